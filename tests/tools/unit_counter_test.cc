// The value of each board from a counter file or a list: taken once under the lock and durable
// before anything is sent, refused (64 or 74) with the file left as it was, and the promise
// kept by many real stations at once that are killed at random moments.
#include "tools/unit_counter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/default_setup.h"
#include "support/detached_run.h"
#include "support/folder_test.h"
#include "support/json_lines.h"
#include "support/shell_command.h"
#include "support/srecord_image.h"

namespace {

using station::NextUnit;
using station::TakenUnit;
using station::UnitSource;

const station::UnitJudge kAnyValue = [](const std::string&, std::string&) { return true; };

class UnitCounterTest : public support::FolderTest {
 protected:
  UnitCounterTest() : FolderTest("flashtx-unit-counter") {}
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }
};

TEST_F(UnitCounterTest, ACounterGivesEachValueOnceAndALookTakesNone) {
  WriteFile("counter", "# line 3\nstart 0x10\n");
  TakenUnit unit;
  std::string error;
  EXPECT_EQ(NextUnit(UnitSource::kCounter, Path("counter"), true, kAnyValue, unit, error), 64);
  EXPECT_NE(error.find("line 2 is not \"start N\""), std::string::npos) << error;

  WriteFile("counter", "# line 3\nstart 7\nstep 5\n");
  for (const char* expected : {"7", "12", "17"}) {
    TakenUnit looked;
    ASSERT_EQ(NextUnit(UnitSource::kCounter, Path("counter"), false, kAnyValue, looked, error), 0);
    EXPECT_EQ(looked.value, expected);
    EXPECT_FALSE(looked.taken);
    ASSERT_EQ(NextUnit(UnitSource::kCounter, Path("counter"), true, kAnyValue, unit, error), 0)
        << error;
    EXPECT_EQ(unit.value, expected);
    EXPECT_TRUE(unit.taken);
  }
  EXPECT_EQ(ReadFile("counter"), "# line 3\nstart 7\nstep 5\nlast 17\n");
}

TEST_F(UnitCounterTest, AListGivesItsLinesInTurnAndMarksThemTaken) {
  WriteFile("units", "# MACs\n\n00:1B:44:11:3A:B7\r\n00:1B:44:11:3A:B8\n");
  TakenUnit unit;
  std::string error;
  ASSERT_EQ(NextUnit(UnitSource::kList, Path("units"), true, kAnyValue, unit, error), 0) << error;
  EXPECT_EQ(unit.value, "00:1B:44:11:3A:B7");
  ASSERT_EQ(NextUnit(UnitSource::kList, Path("units"), true, kAnyValue, unit, error), 0) << error;
  EXPECT_EQ(unit.value, "00:1B:44:11:3A:B8");
  const std::string list = ReadFile("units");
  EXPECT_EQ(list.rfind("# MACs\n\n00:1B:44:11:3A:B7\ttaken 20", 0), 0u) << list;
  EXPECT_NE(list.find("\r\n00:1B:44:11:3A:B8\ttaken 20"), std::string::npos) << list;
  EXPECT_EQ(NextUnit(UnitSource::kList, Path("units"), true, kAnyValue, unit, error), 64);
  EXPECT_NE(error.find("has no value left"), std::string::npos) << error;
}

TEST_F(UnitCounterTest, WhatCannotBeTakenLeavesTheFileAsItWas) {
  const struct {
    const char* content;  // nullptr: no such file; "/": a folder
    int status;
    const char* reason;
  } cases[] = {
      {nullptr, 74, "No such file or directory"},
      {"/", 74, "Is a directory"},
      {"step 2\n", 64, "has no \"start N\" line"},
      {"start 1\nstep 0\n", 64, "has a step of 0"},
      {"start 1\nlast 18446744073709551615\n", 64, "has run out"},
      {"start 300\n", 64, "does not fit"},  // the judge refuses it
  };
  const station::UnitJudge below_256 = [](const std::string& value, std::string& reason) {
    reason = "does not fit";
    return std::stoull(value) < 256;
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder_ / "counter");
    if (c.content && std::string(c.content) == "/") {
      std::filesystem::create_directory(folder_ / "counter");
    } else if (c.content) {
      WriteFile("counter", c.content);
    }
    TakenUnit unit;
    std::string error;
    EXPECT_EQ(NextUnit(UnitSource::kCounter, Path("counter"), true, below_256, unit, error),
              c.status)
        << (c.content ? c.content : "(none)");
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.rfind("counter " + Path("counter") + ": ", 0), 0u) << error;
    EXPECT_FALSE(unit.taken);
    if (c.content && std::string(c.content) != "/") {
      EXPECT_EQ(ReadFile("counter"), c.content);
    }
    // Nothing left beside it: the new file is made only once the value is known to fit.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_)) {
      ++entries;
    }
    EXPECT_EQ(entries, c.content ? 1 : 0);
  }
}

// A batch run refuses a value source it cannot use before it opens a port: nothing reaches the
// line, no number is spent, and the log says why.
TEST_F(UnitCounterTest, ABatchRunThatCannotTakeItsValueSendsNothing) {
  WriteFile("BOOT.PPR", srecord_image::FourByteImage(2));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const struct {
    const char* counter;
    const char* options;
    int status;
    const char* said;
  } cases[] = {
      {"start 255\nlast 255\n", "--unit-data 0x10:le1 --unit-next counter", 64,
       "flashtx: counter counter: the unit \"256\" is no number that fits le1 (0 to 255), "
       "nothing sent\n"},
      {nullptr, "--unit-data 0x10:le1 --unit-next counter", 74,
       "flashtx: counter counter: No such file or directory, nothing sent\n"},
      {"start 1\n", "--unit-data 0x10:le1 --unit 256", 64,
       "flashtx: option --unit: the unit \"256\" is no number that fits le1"},
      {"start 1\n", "--unit-data 0xFFFF:le2 --unit 1", 64, "reaches past 0xFFFF"},
      {"start 1\n", "--unit-next counter", 64, "option --unit-next needs --unit-data"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(folder_ / "counter");
    std::filesystem::remove(folder_ / "trace.txt");
    if (c.counter) WriteFile("counter", c.counter);
    const support::Outcome run =
        support::RunCommand("cd '" + folder_.string() + "' && timeout 60 setsid '" +
                            FLASHTX_BINARY + "' --batch --com1 sim --trace trace.txt " +
                            "--log log.jsonl " + c.options + " BOOT.PPR </dev/null");
    EXPECT_EQ(run.status, c.status) << c.options << "\n" << run.output;
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile("trace.txt"), "") << "something reached the line";
    if (c.counter) {
      EXPECT_EQ(ReadFile("counter"), c.counter);
    }
  }
}

// 32 stations on one counter file, each run of them killed (SIGKILL) at a random moment or
// left to end: before the number is taken, between taking it and sending, during the
// transfer. No number is given twice; every number given is in the log with its outcome or was
// taken by a run that left no log line; the flash of every completed board holds its own
// number and, apart from it, the image.
TEST_F(UnitCounterTest, ThirtyTwoStationsKilledAtRandomNeverShareANumber) {
  constexpr int kStations = 32;
  constexpr int kRuns = 1000;
  constexpr std::uint32_t kAddress = 0x0100;
  const std::string image = srecord_image::FourByteImage(2);
  WriteFile("BOOT.PPR", image);
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  WriteFile("counter", "start 5000\nstep 1\n");
  const std::string binary = FLASHTX_BINARY;

  std::atomic<int> next_run{0};
  std::atomic<int> killed{0};
  std::vector<std::thread> stations;
  const auto started = std::chrono::steady_clock::now();
  for (int station = 0; station < kStations; ++station) {
    stations.emplace_back([&, station] {
      std::mt19937 random(static_cast<unsigned>(station) * 7919u + 17u);
      for (int run; (run = next_run++) < kRuns;) {
        const std::string flash = (folder_ / ("flash-" + std::to_string(run) + ".bin")).string();
        const std::string tag = "station-" + std::to_string(station);
        const std::string com1 = "sim:erase=0,flash-out=" + flash;
        const std::string log = (folder_ / "log.jsonl").string();
        const std::string counter = (folder_ / "counter").string();
        const std::string image_path = (folder_ / "BOOT.PPR").string();
        std::vector<std::string> args = {
            binary, "--batch",     "--com1",     com1,          "--tag", tag,       "--log",
            log,    "--unit-data", "0x0100:be4", "--unit-next", counter, image_path};
        support::DetachedRun process(args, folder_.string(), {.input_path = "/dev/null"});
        ASSERT_TRUE(process.started());
        // A third of the runs is killed: half of them in the first 50 ms, around the taking of
        // the number, the others anywhere in the first four seconds, which hold the
        // connection's pause and the transfer.
        if (random() % 3 == 0) {
          const unsigned most = random() % 2 == 0 ? 50 : 4000;
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % most));
          kill(process.pid(), SIGKILL);
        }
        const support::DetachedEnding ending = process.Finish(120000);
        EXPECT_GE(ending.status, 0) << "a run did not end in its bound: " << ending.LastErrLine();
        if (ending.status == 128 + SIGKILL) ++killed;
      }
    });
  }
  for (std::thread& thread : stations) thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d runs on %d stations in %.1f s, %d killed\n", kRuns, kStations, seconds,
              killed.load());

  // The numbers given: from the start to the counter's last.
  const std::string counter = ReadFile("counter");
  const std::size_t last_at = counter.find("last ");
  ASSERT_NE(last_at, std::string::npos) << counter;
  const long last = std::stol(counter.substr(last_at + 5));
  ASSERT_GE(last, 5000);
  const long given = last - 5000 + 1;

  std::map<long, int> logged;  // number -> log lines
  int complete = 0;
  int lines = 0;
  for (const nlohmann::json& line : support::JsonLines(ReadFile("log.jsonl"))) {
    const std::string text = line.dump();
    ++lines;
    ASSERT_TRUE(line["unit"].is_string()) << text;
    const long unit = std::stol(line["unit"].get<std::string>());
    EXPECT_TRUE(unit >= 5000 && unit <= last) << text;
    ++logged[unit];
    if (line["exit_status"] != 0) continue;
    ++complete;
    EXPECT_TRUE(line["unit_data"]["spent"].get<bool>()) << text;
    // The board's flash: the image's bytes with its own number at 0x0100 (be4).
    const std::string device = line["port"]["device"];
    const std::string flash_path = device.substr(device.find("flash-out=") + 10);
    std::ifstream in(flash_path, std::ios::binary);
    const std::string flash((std::istreambuf_iterator<char>(in)), {});
    std::string expected(kAddress + 4, '\xFF');
    for (int i = 0; i < 8; ++i) expected[i] = static_cast<char>(1 + i % 4);
    for (int i = 0; i < 4; ++i) {
      expected[kAddress + i] = static_cast<char>((unit >> (8 * (3 - i))) & 0xFF);
    }
    EXPECT_TRUE(flash == expected) << "the flash of unit " << unit << " (" << flash_path << ")";
  }
  for (const auto& [unit, count] : logged) EXPECT_EQ(count, 1) << "unit " << unit << " twice";
  // Every number without a log line was taken by a run killed before it could write one.
  const long unlogged = given - static_cast<long>(logged.size());
  EXPECT_GE(unlogged, 0);
  EXPECT_LE(unlogged, killed.load());
  EXPECT_GE(lines, kRuns - killed.load()) << "a run that was not killed left no log line";
  EXPECT_GT(complete, kRuns / 2);
  std::printf("%ld numbers given, %zu in the log, %d boards complete\n", given, logged.size(),
              complete);
}

}  // namespace
