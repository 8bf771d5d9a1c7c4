// Nothing outlives a batch run, nothing it writes lands in the wrong place, no output holds it.
// The real program, detached as a station runs it, in three tables: outputs that name each
// other, an input or the port; power-cycle helpers that try to outlive the run; outputs that
// would block. After every ending, no process that carries the case's token on its command
// line is alive (the keeper is a copy of flashtx, whose --tag carries it; the helpers carry it
// as an argument), and standard error has reached its end within 2 s of the exit.
//
// FLASHTX_UNDER_TEST names another binary to run the tables against (an older build).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/detached_run.h"
#include "support/folder_test.h"
#include "support/json_lines.h"
#include "support/pty.h"
#include "support/srecord_image.h"

namespace {

const char* Binary() {
  const char* other = std::getenv("FLASHTX_UNDER_TEST");
  return other && *other ? other : FLASHTX_BINARY;
}

// A text no other process on the machine has on its command line.
std::string UniqueToken() {
  static std::atomic<int> count{0};
  return "tok" + std::to_string(getpid()) + "x" + std::to_string(count++) + "x" +
         std::to_string(time(nullptr));
}

// The processes whose command line holds the token.
std::vector<pid_t> ProcessesWith(const std::string& token) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const pid_t pid = std::stoi(name);
    if (line.find(token) != std::string::npos && pid != getpid() && support::ProcessAlive(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

class RunContainmentTest : public support::FolderTest {
 protected:
  RunContainmentTest() : FolderTest("flashtx_containment") {}

  // Runs flashtx with the token as its tag; `started` (when not empty) is awaited on standard
  // error and then `act` is called with the program's pid.
  support::DetachedEnding Run(std::vector<std::string> arguments, const std::string& token,
                              const std::string& started = "",
                              const std::function<void(pid_t)>& act = {}) {
    arguments.insert(arguments.begin(), {Binary(), "--tag", token});
    support::DetachedRun run(arguments, folder_.string());
    if (!started.empty()) {
      EXPECT_TRUE(run.ReadErrUntil(started, 15000)) << run.err_so_far();
      if (act) act(run.pid());
    }
    return run.Finish(30000);
  }

  // What every ending leaves: nothing of the run alive, standard error at its end soon after
  // the exit.
  void ExpectNothingLeft(const support::DetachedEnding& ending, const std::string& token) {
    EXPECT_TRUE(ending.streams_ended) << ending.err;
    EXPECT_LT(ending.streams_seconds - ending.exit_seconds, 2.0)
        << "standard error was held after the exit\n"
        << ending.err;
    std::vector<pid_t> left = ProcessesWith(token);
    for (int tries = 0; tries < 20 && !left.empty(); ++tries) {
      usleep(100000);
      left = ProcessesWith(token);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the run outlived it, the first "
                              << (left.empty() ? 0 : left[0]) << "\n"
                              << ending.err;
    for (pid_t pid : left) kill(pid, SIGKILL);
  }

  std::vector<nlohmann::json> LogLines(const std::string& name) const {
    return support::JsonLines(ReadFile(name));
  }
};

TEST_F(RunContainmentTest, OutputsThatNameEachOtherAnInputOrThePortAreRefusedBeforeAnyIsOpened) {
  support::Pty port;
  support::Pty other_port;
  const std::string shared = "{\"earlier\":1}\n{\"earlier\":2}\n";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string told;
  } cases[] = {
      {"the trace is the log",
       {"--trace", "shared.jsonl", "--log", "shared.jsonl", "--com1", "sim", "BOOT.PPR"},
       "flashtx: log shared.jsonl is the trace shared.jsonl"},
      {"the trace is the log through a link",
       {"--trace", "to-shared", "--log", "shared.jsonl", "--com1", "sim", "BOOT.PPR"},
       "flashtx: log shared.jsonl is the trace to-shared"},
      {"the trace is the port",
       {"--trace", port.path(), "--com1", port.path(), "BOOT.PPR"},
       "flashtx: trace " + port.path() + " is the serial device of COM1 (" + port.path() + ")"},
      {"the log is the port under another name",
       {"--log", "to-port", "--com1", port.path(), "BOOT.PPR"},
       "flashtx: log to-port is the serial device of COM1 (" + port.path() + ")"},
      {"the log is the other port",
       {"--log", other_port.path(), "--com1", "sim", "--com2", other_port.path(), "BOOT.PPR"},
       "is the serial device of COM2"},
      {"the log is a dangling link to the setup file about to be created",
       {"--create-setup", "--log", "l.jsonl", "--com1", "sim", "DEMO.PPR"},
       "flashtx: log l.jsonl is the setup file DEMO.cfg of the image DEMO.PPR"},
      {"the trace is a dangling link into the image's folder, to its setup file",
       {"--create-setup", "--trace", "sub/up.trace", "--com1", "sim", "DEMO.PPR"},
       "flashtx: trace sub/up.trace is the setup file DEMO.cfg of the image DEMO.PPR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "sub");
    WriteFile("BOOT.PPR", srecord_image::FourByteImage(2));
    WriteFile("BOOT.cfg", "AA 03 00 00 00 0\r\n\x1a");
    WriteFile("DEMO.PPR", srecord_image::FourByteImage(2));
    WriteFile("shared.jsonl", shared);
    std::filesystem::create_symlink("shared.jsonl", folder_ / "to-shared");
    std::filesystem::create_symlink(port.path(), folder_ / "to-port");
    std::filesystem::create_symlink("DEMO.CFG", folder_ / "l.jsonl");
    std::filesystem::create_symlink("../DEMO.CFG", folder_ / "sub/up.trace");
    const std::string token = UniqueToken();
    std::vector<std::string> arguments = {"--batch"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const support::DetachedEnding ending = Run(arguments, token);
    EXPECT_EQ(ending.status, 64) << ending.err;
    EXPECT_TRUE(ending.ErrHas(c.told)) << ending.err;
    EXPECT_EQ(ReadFile("shared.jsonl"), shared);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "DEMO.CFG"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "DEMO.cfg"));
    ExpectNothingLeft(ending, token);
  }
  EXPECT_TRUE(port.ReadAll().empty()) << "a device was sent something";
  EXPECT_TRUE(other_port.ReadAll().empty()) << "a device was sent something";
}

// A device that never answers the power-cycle reset: the run ends with 8 after a second,
// unless the case ends it otherwise, and ends the command then.
TEST_F(RunContainmentTest, APowerCycleHelperThatTriesToOutliveTheRunDoesNot) {
  const struct {
    const char* name;
    std::string script;  // TOKEN stands for the case's token
    bool kill_flashtx;   // SIGKILL to flashtx once the helper runs
    int exit_status;
    std::optional<int> status;  // the command's, in the log
    std::optional<int> signal;
  } cases[] = {
      {"a job in a session of its own",
       "setsid perl -e 'sleep 300; print STDERR \"late\\n\"' TOKEN &\nexit 0\n", false, 8, 0,
       std::nullopt},
      {"a child in a process group of its own",
       "perl -e 'if (!fork) { setpgrp(0, 0); sleep 300; print STDERR \"late\\n\"; } ' TOKEN\n"
       "exit 0\n",
       false, 8, 0, std::nullopt},
      {"a double fork", "(perl -e 'sleep 300; print STDERR \"late\\n\"' TOKEN &)\nexit 0\n", false,
       8, 0, std::nullopt},
      {"a TERM trap that ends the script with its own status",
       "trap 'exit 7' TERM\nperl -e 'sleep 300' TOKEN &\nwait\n", false, 8, 7, std::nullopt},
      {"SIGKILL of flashtx", "setsid perl -e 'sleep 300' TOKEN &\nperl -e 'sleep 300' TOKEN\n",
       true, 128 + SIGKILL, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    WriteFile("BOOT.PPR", srecord_image::FourByteImage(2));
    WriteFile("BOOT.cfg", "AA 03 00 00 00 0\r\n\x1a");  // no peripheral: the power cycle at once
    const std::string token = UniqueToken();
    std::string script = "#!/bin/sh\n" + c.script;
    for (std::size_t at; (at = script.find("TOKEN")) != std::string::npos;) {
      script.replace(at, 5, token);
    }
    WriteFile("relay.sh", script);
    std::filesystem::permissions(folder_ / "relay.sh", std::filesystem::perms::owner_all);
    const support::DetachedEnding ending = Run(
        {"--batch", "--power-cycle-wait", "1", "--log", "runs.jsonl", "--power-cycle-cmd",
         "./relay.sh", "--com1", "sim:peripheral=none,power-cycle-after=1000000000", "BOOT.PPR"},
        token, "flashtx: power-cycle-cmd: started", [&](pid_t pid) {
          if (!c.kill_flashtx) return;
          for (int tries = 0; tries < 100 && ProcessesWith("sleep 300").empty(); ++tries) {
            usleep(20000);
          }
          usleep(200000);  // both helpers run
          kill(pid, SIGKILL);
        });
    EXPECT_EQ(ending.status, c.exit_status) << ending.err;
    EXPECT_FALSE(ending.ErrHas("late\n")) << ending.err;
    ExpectNothingLeft(ending, token);
    if (c.kill_flashtx) continue;
    EXPECT_EQ(ending.LastErrLine().rfind("flashtx: BOOT.PPR: ", 0), 0u) << ending.err;
    const auto log = LogLines("runs.jsonl");
    ASSERT_EQ(log.size(), 1u);
    const nlohmann::json& command = log[0]["power_cycle_command"];
    EXPECT_EQ(command["status"].is_null() ? std::nullopt : std::optional<int>(command["status"]),
              c.status)
        << log[0].dump();
    EXPECT_EQ(command["signal"].is_null() ? std::nullopt : std::optional<int>(command["signal"]),
              c.signal)
        << log[0].dump();
  }
}

// The FIFO's buffer filled and nobody reading on: a writer waits from the first byte on.
void FillFifo(const std::string& path, int& reader, int& filler) {
  reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  filler = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  const std::string chunk(4096, 'x');
  while (write(filler, chunk.data(), chunk.size()) > 0) {
  }
  for (int byte = 0; write(filler, "x", 1) == 1; ++byte) {
  }
}

TEST_F(RunContainmentTest, AnOutputThatWouldBlockHoldsTheRunNoLongerThanItsBound) {
  const std::string complete = "sim:peripheral=none,power-cycle-after=2";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool stalled_log;  // runs.fifo exists with a reader that stopped reading
    bool term_at_end;  // SIGTERM once the transfer is complete and the log line waits
    int exit_status;
    double at_most;    // seconds from the start
    const char* last;  // part of the last line of standard error
  } cases[] = {
      {"a trace FIFO without a reader",
       {"--trace", "tr.fifo", "--com1", complete, "BOOT.PPR"},
       false,
       false,
       74,
       2.0,
       "flashtx: trace tr.fifo: No such device or address"},
      {"a log FIFO without a reader",
       {"--log", "tr.fifo", "--com1", complete, "BOOT.PPR"},
       false,
       false,
       74,
       2.0,
       "flashtx: log tr.fifo: No such device or address"},
      {"a log FIFO whose reader stopped: bounded by --log-timeout",
       {"--log-timeout", "1", "--log", "runs.fifo", "--com1", complete, "BOOT.PPR"},
       true,
       false,
       74,
       8.0,
       "s (--log-timeout)"},
      {"SIGTERM while the log line waits",
       {"--log-timeout", "60", "--log", "runs.fifo", "--com1", complete, "BOOT.PPR"},
       true,
       true,
       128 + SIGTERM,
       8.0,
       "; log runs.fifo: could not be written: the run was ended by a signal"},
      {"a device that never answers, bounded by --max-time",
       {"--power-cycle-wait", "60", "--max-time", "2", "--com1",
        "sim:peripheral=none,power-cycle-after=1000000000", "BOOT.PPR"},
       false,
       false,
       11,
       6.0,
       "flashtx: BOOT.PPR: RUN TOOK LONGER THAN --max-time 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    WriteFile("BOOT.PPR", srecord_image::FourByteImage(2));
    WriteFile("BOOT.cfg", "AA 03 00 00 00 0\r\n\x1a");
    ASSERT_EQ(mkfifo((folder_ / "tr.fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((folder_ / "runs.fifo").c_str(), 0644), 0);
    int reader = -1;
    int filler = -1;
    if (c.stalled_log) FillFifo((folder_ / "runs.fifo").string(), reader, filler);
    const std::string token = UniqueToken();
    std::vector<std::string> arguments = {"--batch", "--power-cycle-wait", "5"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const support::DetachedEnding ending =
        Run(arguments, token, c.term_at_end ? "flashtx: box: FILE TRANSFER COMPLETE" : "",
            [](pid_t pid) {
              usleep(300000);  // the log line waits for room by now
              kill(pid, SIGTERM);
            });
    if (reader >= 0) close(reader);
    if (filler >= 0) close(filler);
    EXPECT_EQ(ending.status, c.exit_status) << ending.err;
    EXPECT_LT(ending.exit_seconds, c.at_most) << ending.err;
    EXPECT_NE(ending.LastErrLine().find(c.last), std::string::npos) << ending.err;
    ExpectNothingLeft(ending, token);
  }
}

// A report into a pipe whose reader has gone (| head -1) ends with 74 and the reason, as the
// README says, not by SIGPIPE.
TEST_F(RunContainmentTest, ACheckReportIntoAClosedPipeEndsWith74) {
  for (int image = 0; image < 300; ++image) {
    WriteFile("n" + std::to_string(image) + ".PPR", srecord_image::FourByteImage(2));
  }
  std::FILE* report = popen(
      ("cd '" + folder_.string() + "' && '" + Binary() + "' --check n*.PPR 2>err.txt").c_str(),
      "r");
  ASSERT_NE(report, nullptr);
  char first[256];
  ASSERT_NE(std::fgets(first, sizeof first, report), nullptr);
  const int status = pclose(report);  // closes the pipe on the rest of the report
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 74);
  EXPECT_NE(ReadFile("err.txt").find("flashtx: the report cannot be written: Broken pipe"),
            std::string::npos)
      << ReadFile("err.txt");
}

}  // namespace
