// The README's station recipes, run as written: each is a fenced block whose info string is
// "sh station-recipe=NAME", read from README.md itself, so that an edit of the README cannot
// leave this test behind. Only what stands for the station's hardware is replaced, and the
// replacement is named where it is made: the /dev/serial/by-id/ folder by one of links to
// flashtx-sim pseudo-terminals, the adapter's path by the built-in simulated device, the
// system's log by one in the test's folder. The log queries run against a log of complete and
// failed runs made by real batch runs; the systemd unit passes systemd-analyze verify.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/detached_run.h"
#include "support/folder_test.h"
#include "support/shell_command.h"
#include "support/sim_process.h"
#include "support/srecord_image.h"

namespace {

namespace fs = std::filesystem;

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(FLASHTX_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The body of the README's block "```sh station-recipe=NAME", or empty.
std::string Recipe(const std::string& name) {
  std::istringstream in(ReadSource("README.md"));
  std::string body;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      inside = line == "```sh station-recipe=" + name;
      continue;
    }
    if (line == "```") return body;
    body += line + "\n";
  }
  return "";
}

// Every occurrence of `from` in `text` replaced by `to`; the test fails when there is none.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "the recipe no longer holds " << from << ":\n" << text;
  for (; at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ReadmeRecipesTest : public support::FolderTest {
 protected:
  ReadmeRecipesTest() : FolderTest("flashtx_recipes") {}

  void SetUp() override {
    FolderTest::SetUp();
    // `flashtx` on the PATH is the build's, as an installed one would be.
    fs::create_directory(folder_ / "bin");
    fs::create_symlink(FLASHTX_BINARY, folder_ / "bin" / "flashtx");
    path_ = "PATH=" + (folder_ / "bin").string() + ":" + std::getenv("PATH");
    // The demo image: the README's queries name its SHA-256.
    fs::copy_file(fs::path(FLASHTX_SOURCE_DIR) / "examples" / "DEMO.PPR", folder_ / "DEMO.PPR");
    fs::copy_file(fs::path(FLASHTX_SOURCE_DIR) / "examples" / "DEMO.cfg", folder_ / "DEMO.cfg");
  }

  // Runs the script with bash in the folder, within `milliseconds`.
  support::DetachedEnding Shell(const std::string& script, int milliseconds) const {
    support::DetachedRun run({"/bin/bash", "-c", script}, folder_.string(), {path_});
    return run.Finish(milliseconds);
  }

  std::vector<nlohmann::json> LogLines(const std::string& name) const {
    std::vector<nlohmann::json> lines;
    for (const std::string& line : Lines(ReadFile(name))) {
      lines.push_back(nlohmann::json::parse(line, nullptr, false));
      EXPECT_TRUE(lines.back().is_object()) << "not a whole JSON object: " << line;
    }
    return lines;
  }

  std::string path_;
};

TEST_F(ReadmeRecipesTest, TheLogQueriesAnswerForALogOfCompleteAndFailedRuns) {
  const std::string recipe = Recipe("log-queries");
  ASSERT_FALSE(recipe.empty()) << "README.md has no block station-recipe=log-queries";

  // The log the queries read, of real batch runs: the demo image complete on two devices and
  // refused with a device error on a third, another image complete on a fourth.
  WriteFile("OTHER.PPR", srecord_image::FourByteImage(5));
  WriteFile("OTHER.cfg", ReadFile("DEMO.cfg"));
  struct Run {
    std::string device;
    std::string image;
    int status;
    std::string unit;
  };
  // SN-2 is flashed twice: refused, then complete.
  const Run runs[] = {{"sim:seed=1", "DEMO.PPR", 0, "SN-1"},
                      {"sim:error=4@3", "DEMO.PPR", 2, "SN-2"},
                      {"sim:seed=2", "DEMO.PPR", 0, "SN-2"},
                      {"sim:seed=3", "OTHER.PPR", 0, "SN-3"}};
  {
    // All at once, as stations sharing the log run.
    std::vector<std::unique_ptr<support::DetachedRun>> started;
    for (const Run& r : runs) {
      started.push_back(std::make_unique<support::DetachedRun>(
          std::vector<std::string>{FLASHTX_BINARY, "--batch", "--log", "flashtx.jsonl", "--unit",
                                   r.unit, "--com1", r.device, r.image},
          folder_.string()));
    }
    for (std::size_t i = 0; i < started.size(); ++i) {
      const support::DetachedEnding ending = started[i]->Finish(30000);
      ASSERT_EQ(ending.status, runs[i].status) << ending.err;
    }
  }
  const auto log = LogLines("flashtx.jsonl");
  ASSERT_EQ(log.size(), 4u);
  const auto failed = std::find_if(
      log.begin(), log.end(), [](const nlohmann::json& run) { return run["exit_status"] != 0; });
  ASSERT_NE(failed, log.end());

  // Each query, found by the comment above it, and what it must answer for this log.
  const std::map<std::string, std::function<void(const std::string&)>> checks = {
      {"# the runs that failed",
       [&](const std::string& out) {
         const auto lines = Lines(out);
         ASSERT_EQ(lines.size(), 1u) << out;
         EXPECT_EQ(lines[0], (*failed)["end"].get<std::string>() + "\tsim:error=4@3\t" +
                                 (*failed)["outcome"].get<std::string>());
       }},
      {"# how many runs ended with each exit status",
       [&](const std::string& out) {
         EXPECT_EQ(nlohmann::json::parse(out, nullptr, false),
                   nlohmann::json::parse(R"([{"status":0,"runs":3},{"status":2,"runs":1}])"))
             << out;
       }},
      {"# who got this image",
       [&](const std::string& out) {
         // The complete runs of the demo image only: not the one refused, not another image.
         auto ports = Lines(out);
         std::sort(ports.begin(), ports.end());
         EXPECT_EQ(ports, (std::vector<std::string>{"sim:seed=1", "sim:seed=2"})) << out;
       }},
      {"# which boards got this image",
       [&](const std::string& out) {
         // The units, not the runs: SN-2 once, though it was flashed twice.
         EXPECT_EQ(Lines(out), (std::vector<std::string>{"SN-1", "SN-2"})) << out;
       }},
  };
  std::set<std::string> checked;
  std::string comment;
  std::string command;
  for (const std::string& line : Lines(recipe)) {
    if (line.rfind("#", 0) == 0) {
      comment = line;
      continue;
    }
    command += line + "\n";
    if (!line.empty() && line.back() == '\\') continue;
    SCOPED_TRACE(comment + "\n" + command);
    const auto check = std::find_if(checks.begin(), checks.end(), [&](const auto& entry) {
      return comment.rfind(entry.first, 0) == 0;
    });
    ASSERT_NE(check, checks.end()) << "a query this test does not know; say what it answers";
    const support::DetachedEnding ending = Shell(command, 10000);
    EXPECT_EQ(ending.status, 0) << ending.err;
    check->second(ending.out);
    checked.insert(check->first);
    command.clear();
  }
  EXPECT_EQ(checked.size(), checks.size()) << "a query of this test is gone from the README";
}

TEST_F(ReadmeRecipesTest, TheParallelRecipeRunsOneStationPerPortAndCountsTheFailedOnes) {
  const std::string recipe = Recipe("parallel");
  ASSERT_FALSE(recipe.empty()) << "README.md has no block station-recipe=parallel";
  if (access("/usr/bin/parallel", X_OK) != 0) GTEST_SKIP() << "GNU parallel is not installed";
  fs::copy_file(folder_ / "DEMO.PPR", folder_ / "BOOT.PPR");
  fs::copy_file(folder_ / "DEMO.cfg", folder_ / "BOOT.cfg");

  // Three adapters, as /dev/serial/by-id/ names them; the second device refuses line 3.
  const std::vector<std::string> names = {"usb-FTDI_FT232R_USB_UART_A0000001-if00-port0",
                                          "usb-FTDI_FT232R_USB_UART_A0000002-if00-port0",
                                          "usb-FTDI_FT232R_USB_UART_A0000003-if00-port0"};
  support::SimProcess devices[3];
  fs::create_directory(folder_ / "by-id");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(devices[i].Start(i == 1 ? std::vector<std::string>{"--error", "4@3"}
                                        : std::vector<std::string>{}));
    fs::create_symlink(devices[i].path(), folder_ / "by-id" / names[i]);
  }
  const std::string script = Replaced(recipe, "/dev/serial/by-id/", "by-id/");
  const support::DetachedEnding ending = Shell(script, 60000);
  ASSERT_EQ(ending.status, 0) << ending.out << ending.err;
  EXPECT_NE(ending.out.find("stations that failed: 1\n"), std::string::npos)
      << "parallel's exit status is the number of failed jobs\n"
      << ending.out << ending.err;

  // Each station's outcome line, tagged with its port.
  for (int i = 0; i < 3; ++i) {
    const std::string outcome = "by-id/" + names[i] + "\tflashtx: stations/" + names[i] +
                                "/BOOT.PPR: " +
                                (i == 1 ? "FLASH PROGRAMMING ERROR (device error 4) at line 3"
                                        : "FILE TRANSFER COMPLETE, 20 lines in ");
    EXPECT_NE(ending.err.find(outcome), std::string::npos) << outcome << "\n" << ending.err;
  }
  // The job log: a header and one line per station with its exit value (the seventh column).
  const auto joblog = Lines(ReadFile("stations.joblog"));
  ASSERT_EQ(joblog.size(), 4u) << ReadFile("stations.joblog");
  std::multiset<std::string> exit_values;
  for (std::size_t i = 1; i < joblog.size(); ++i) {
    std::vector<std::string> columns;
    std::istringstream fields(joblog[i]);
    for (std::string field; std::getline(fields, field, '\t');) columns.push_back(field);
    ASSERT_GE(columns.size(), 7u) << joblog[i];
    exit_values.insert(columns[6]);
  }
  EXPECT_EQ(exit_values, (std::multiset<std::string>{"0", "0", "2"}));
  // One shared log, a whole line for each station.
  const auto log = LogLines("flashtx.jsonl");
  ASSERT_EQ(log.size(), 3u);
  std::multiset<int> statuses;
  for (const auto& run : log) statuses.insert(run["exit_status"].get<int>());
  EXPECT_EQ(statuses, (std::multiset<int>{0, 0, 2}));
}

TEST_F(ReadmeRecipesTest, TheCounterRecipeGivesTwoStationsNumbersOfTheirOwn) {
  const std::string recipe = Recipe("counter");
  ASSERT_FALSE(recipe.empty()) << "README.md has no block station-recipe=counter";
  if (access("/usr/bin/parallel", X_OK) != 0) GTEST_SKIP() << "GNU parallel is not installed";
  if (access("/usr/bin/jq", X_OK) != 0) GTEST_SKIP() << "jq is not installed";
  // Two adapters, as /dev/serial/by-id/ names them, each station with its copy of the demo
  // image (the digest the recipe pins); each device writes its flash out.
  const std::vector<std::string> names = {"usb-FTDI_FT232R_USB_UART_A0000001-if00-port0",
                                          "usb-FTDI_FT232R_USB_UART_A0000002-if00-port0"};
  support::SimProcess devices[2];
  fs::create_directory(folder_ / "by-id");
  for (int i = 0; i < 2; ++i) {
    const fs::path station = folder_ / "stations" / names[i];
    fs::create_directories(station);
    fs::copy_file(folder_ / "DEMO.PPR", station / "BOOT.PPR");
    fs::copy_file(folder_ / "DEMO.cfg", station / "BOOT.cfg");
    ASSERT_TRUE(
        devices[i].Start({"--flash-out", (folder_ / ("flash" + std::to_string(i))).string()}));
    fs::create_symlink(devices[i].path(), folder_ / "by-id" / names[i]);
  }
  const support::DetachedEnding ending =
      Shell(Replaced(recipe, "/dev/serial/by-id/", "by-id/"), 60000);
  ASSERT_EQ(ending.status, 0) << ending.out << ending.err;
  EXPECT_EQ(ReadFile("serials.counter"), "start 100000\nstep 1\nlast 100001\n");
  // One line a board: its own number, its station, spent, complete.
  std::vector<std::string> boards = Lines(ending.out);
  std::sort(boards.begin(), boards.end());
  ASSERT_EQ(boards.size(), 2u) << ending.out;
  std::set<std::string> units;
  for (const std::string& board : boards) {
    units.insert(board.substr(0, board.find('\t')));
    EXPECT_NE(board.find("\ttrue\t0"), std::string::npos) << board;
  }
  EXPECT_EQ(units, (std::set<std::string>{"100000", "100001"}));
  // Each device's flash holds the number its log line names, big endian at 0x7FF0.
  std::set<long> flashed;
  for (int i = 0; i < 2; ++i) {
    devices[i].Stop();
    const std::string flash = ReadFile("flash" + std::to_string(i));
    ASSERT_GE(flash.size(), 0x7FF4u);
    long number = 0;
    for (int b = 0; b < 4; ++b)
      number = number << 8 | static_cast<unsigned char>(flash[0x7FF0 + b]);
    flashed.insert(number);
  }
  EXPECT_EQ(flashed, (std::set<long>{100000, 100001}));
}

TEST_F(ReadmeRecipesTest, TheReportRecipeCountsBoardsNotRuns) {
  const std::string recipe = Recipe("report");
  ASSERT_FALSE(recipe.empty()) << "README.md has no block station-recipe=report";
  if (access("/usr/bin/jq", X_OK) != 0) GTEST_SKIP() << "jq is not installed";
  // Real batch runs: SN-1 complete; SN-2 refused by its device, then complete on another.
  const struct {
    const char* device;
    const char* unit;
    int status;
  } runs[] = {{"sim:seed=1", "SN-1", 0}, {"sim:error=4@3", "SN-2", 2}, {"sim:seed=2", "SN-2", 0}};
  for (const auto& r : runs) {
    support::DetachedRun run({FLASHTX_BINARY, "--batch", "--log", "runs.jsonl", "--unit", r.unit,
                              "--com1", r.device, "DEMO.PPR"},
                             folder_.string());
    ASSERT_EQ(run.Finish(30000).status, r.status);
  }
  const support::DetachedEnding ending =
      Shell(Replaced(recipe, "/var/log/flashtx/runs.jsonl", "runs.jsonl"), 30000);
  ASSERT_EQ(ending.status, 0) << ending.out << ending.err;
  EXPECT_EQ(ending.out.rfind("runs 3, boards 2, first-pass yield 50.0%, final yield 100.0%", 0), 0u)
      << ending.out;
  EXPECT_NE(ending.out.find("failures by cause: device error 4 1\n"), std::string::npos)
      << ending.out;
  const std::vector<std::string> lines = Lines(ending.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(lines.back().find('\t')), "\t0.5") << ending.out;
  const std::string page = ReadFile("yield.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  std::size_t pictures = 0;
  for (std::size_t at = page.find("<svg "); at != std::string::npos;
       at = page.find("<svg ", at + 1)) {
    ++pictures;
  }
  EXPECT_EQ(pictures, 2u);
}

TEST_F(ReadmeRecipesTest, TheToolchainRecipeTakesAnElfToTheDevicesFlash) {
  const std::string recipe = Recipe("toolchain");
  ASSERT_FALSE(recipe.empty()) << "README.md has no block station-recipe=toolchain";
  for (const char* tool : {"gcc", "ld", "objcopy", "srec_cat"}) {
    if (!support::Installed(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // The linker's ELF, placed at 0x0400 as a small target's firmware is.
  WriteFile("unit.c",
            "const char banner[] = \"flashtx\";\nint counter = 3;\n"
            "int step(int x) { return x * counter + banner[x & 7]; }\n");
  const support::DetachedEnding made = Shell(
      "gcc -c -O2 -fno-asynchronous-unwind-tables -o unit.o unit.c && "
      "ld -N -Ttext=0x0400 -e step -o firmware.elf unit.o 2>/dev/null",
      30000);
  ASSERT_EQ(made.status, 0) << made.err;
  // Every line as written, each one to succeed; the adapter is the simulated device.
  const std::string script =
      "set -e\n" + Replaced(recipe, "/dev/ttyUSB0", "sim:flash-out=flash.bin");
  const support::DetachedEnding ending = Shell(script, 60000);
  ASSERT_EQ(ending.status, 0) << ending.out << ending.err;
  EXPECT_NE(ending.out.find("result: ok"), std::string::npos) << ending.out;
  EXPECT_NE(ending.err.find("flashtx: BOOT.PPR: FILE TRANSFER COMPLETE"), std::string::npos)
      << ending.err;
  // The binary went to 0x0400: the device's flash, from there, is the binary.
  EXPECT_FALSE(ReadFile("firmware.bin").empty());
  EXPECT_TRUE(ReadFile("flash.bin") == ReadFile("firmware.bin"));
}

TEST_F(ReadmeRecipesTest, TheProductionLoopFlashesBoardAfterBoardAndTellsTheYield) {
  const std::string recipe = Recipe("loop");
  ASSERT_FALSE(recipe.empty()) << "README.md has no block station-recipe=loop";
  {
    support::DetachedRun help({FLASHTX_BINARY, "--help"}, folder_.string());
    const support::DetachedEnding ending = help.Finish(10000);
    if (ending.out.find("--unit") == std::string::npos ||
        ending.out.find("--tag") == std::string::npos) {
      GTEST_SKIP() << "this flashtx has no --unit and --tag yet, which the loop uses";
    }
  }
  fs::copy_file(folder_ / "DEMO.cfg", folder_ / "BOOT.cfg");
  // The fixture clamps three boards, then the shift ends; the second board gets an image
  // without an end record (refused, exit status 7). The scanner reads SN-1, SN-2, SN-3.
  WriteFile("bin/fixture-wait",
            "#!/bin/sh\n"
            "n=$(($(cat boards 2>/dev/null || echo 0) + 1)); echo $n > boards\n"
            "[ $n -le 3 ] || exit 1\n"
            "if [ $n -eq 2 ]; then printf 'S0030000FC\\n' > BOOT.PPR; else cp DEMO.PPR BOOT.PPR; "
            "fi\n");
  WriteFile("bin/scan-unit", "#!/bin/sh\necho \"SN-$(cat boards)\"\n");
  chmod((folder_ / "bin/fixture-wait").c_str(), 0755);
  chmod((folder_ / "bin/scan-unit").c_str(), 0755);
  std::string script =
      Replaced(recipe, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0", "sim");
  script = Replaced(script, "/var/log/flashtx/runs.jsonl", "runs.jsonl");
  const support::DetachedEnding ending = Shell(script, 60000);
  ASSERT_EQ(ending.status, 0) << ending.out << ending.err;
  EXPECT_EQ(ending.out,
            "SN-1: exit status 0\nSN-2: exit status 7\nSN-3: exit status 0\n"
            "2 of 3 boards complete\n")
      << ending.err;
  EXPECT_EQ(LogLines("runs.jsonl").size(), 3u);
}

TEST_F(ReadmeRecipesTest, TheSystemdUnitVerifiesAndLogsWhereTheReadmeSays) {
  const std::string unit = ReadSource("contrib/flashtx@.service");
  ASSERT_FALSE(unit.empty());
  // One log path in the unit, the README and the man page.
  std::smatch log;
  ASSERT_TRUE(std::regex_search(unit, log, std::regex("--log (/\\S+)"))) << unit;
  EXPECT_EQ(log[1], "/var/log/flashtx/runs.jsonl");
  EXPECT_NE(unit.find("LogsDirectory=flashtx\n"), std::string::npos);
  for (const char* document : {"README.md", "doc/flashtx.1.scd"}) {
    const std::string text = ReadSource(document);
    EXPECT_NE(text.find(log[1].str()), std::string::npos) << document;
    EXPECT_EQ(text.find("/var/log/flashtx.jsonl"), std::string::npos) << document;
  }

  if (access("/usr/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  }
  // An instance of the template, as systemctl would load it; the man page its Documentation=
  // names is the build's.
  fs::create_directories(folder_ / "units");
  fs::copy_file(fs::path(FLASHTX_SOURCE_DIR) / "contrib" / "flashtx@.service",
                folder_ / "units" / "flashtx@station3.service");
  std::vector<std::string> environment = {path_};
  const fs::path man = fs::path(FLASHTX_BINARY).parent_path() / "man" / "flashtx.1";
  std::vector<std::string> command = {"/usr/bin/systemd-analyze", "verify"};
  if (fs::exists(man)) {
    fs::create_directories(folder_ / "man" / "man1");
    fs::copy_file(man, folder_ / "man" / "man1" / "flashtx.1");
    environment.push_back("MANPATH=" + (folder_ / "man").string());
  } else {
    command.push_back("--man=no");  // the build made no man page (no scdoc)
  }
  command.push_back((folder_ / "units" / "flashtx@station3.service").string());
  support::DetachedRun verify(command, folder_.string(), environment);
  const support::DetachedEnding ending = verify.Finish(60000);
  if (ending.status != 0 && (ending.ErrHas("Failed to initialize manager") ||
                             ending.ErrHas("Failed to connect to bus"))) {
    GTEST_SKIP() << "systemd-analyze cannot run in this container:\n" << ending.err;
  }
  EXPECT_EQ(ending.status, 0) << ending.out << ending.err;
  EXPECT_EQ(ending.err, "");
}

}  // namespace
