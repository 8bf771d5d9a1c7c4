// The power-cycle command belongs to the run. First the command by itself, with real shells:
// what it tells, its status or signal, its whole process group ended and reaped within the
// bound, a command left to finish once the device answered. Then the real program in a batch
// run, detached and with standard input closed, in every ending (complete, exit 8, SIGTERM,
// SIGINT, SIGHUP, a crash of the command, a command that traps or ignores SIGTERM): nothing of
// the command is left when flashtx has exited, nothing it writes comes after the outcome line,
// and the log tells how it ended.
#include "station/power_cycle_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/detached_run.h"
#include "support/folder_test.h"
#include "support/json_lines.h"
#include "support/srecord_image.h"

namespace {

// Whether the process is still there after up to `seconds`: the run's keeper ends what the command
// left behind as soon as the run is gone, which under load takes a moment.
bool AliveAfter(pid_t pid, double seconds) {
  for (int waited = 0; support::ProcessAlive(pid) && waited < seconds * 100; ++waited) {
    usleep(10000);
  }
  return support::ProcessAlive(pid);
}

using station::PowerCycleCommand;

double Seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class PowerCycleCommandTest : public support::FolderTest {
 protected:
  PowerCycleCommandTest() : FolderTest("flashtx_power_cycle") {}

  // The command, telling its events into events_; it writes the ids of its processes to
  // PIDS (see Pids).
  std::unique_ptr<PowerCycleCommand> Command(const std::string& text) {
    return std::make_unique<PowerCycleCommand>(
        "cd '" + folder_.string() + "' || exit 99; " + text, false,
        [this](const char* kind, const std::string& event) {
          events_.push_back(std::string(kind) + ": " + event);
        });
  }

  // Waits (bounded) until the command has written `count` process ids.
  std::vector<pid_t> Pids(std::size_t count) const {
    std::vector<pid_t> pids;
    for (int tries = 0; tries < 500 && pids.size() < count; ++tries) {
      pids.clear();
      std::istringstream in(ReadFile("PIDS"));
      for (pid_t pid; in >> pid;) pids.push_back(pid);
      if (pids.size() < count) usleep(10000);
    }
    EXPECT_EQ(pids.size(), count) << "the command did not write its process ids";
    return pids;
  }

  bool Told(const std::string& event) const {
    for (const std::string& told : events_) {
      if (told.find(event) != std::string::npos) return true;
    }
    return false;
  }
  std::string Events() const {
    std::string text;
    for (const std::string& told : events_) text += told + "\n";
    return text;
  }

  std::vector<std::string> events_;
};

TEST_F(PowerCycleCommandTest, ACommandThatEndedByItselfKeepsItsStatusAndEndReturnsAtOnce) {
  auto command = Command("exit 3");
  command->Start();
  for (int tries = 0; tries < 500 && !command->status(); ++tries) {
    usleep(10000);
    command->Poll();
  }
  EXPECT_EQ(command->status(), 3) << Events();
  EXPECT_FALSE(command->signal());
  const double before = Seconds();
  command->End(false);
  EXPECT_LT(Seconds() - before, 0.5);
  EXPECT_EQ(events_.size(), 2u) << Events();
  EXPECT_TRUE(Told("power-cycle-cmd: started (pid ")) << Events();
  EXPECT_TRUE(Told("power-cycle-cmd: exited with status 3")) << Events();
}

// Each case: the command, whether the device answered, and how End leaves it.
TEST_F(PowerCycleCommandTest, EndEndsAndReapsTheWholeProcessGroupWithinTheBound) {
  struct Case {
    const char* name;
    std::string command;
    std::size_t pids;
    bool device_answered;
    std::optional<int> status;
    std::optional<int> signal;
    std::vector<std::string> told;
    double at_least;  // seconds End takes at least
  };
  const double bound = PowerCycleCommand::kEndBoundMilliseconds / 1000.0;
  const double after_kill = PowerCycleCommand::kAfterKillMilliseconds / 1000.0;
  const double left = PowerCycleCommand::kLeftToFinishMilliseconds / 1000.0;
  const Case cases[] = {
      {"still running: SIGTERM at once",
       "echo $$ > PIDS; sleep 30 & echo $! >> PIDS; wait",
       2,
       false,
       std::nullopt,
       SIGTERM,
       {"still running at the end of the run: SIGTERM to all its processes",
        "ended by signal 15 (SIGTERM)"},
       0},
      {"ignores SIGTERM: SIGKILL after the bound",
       "trap '' TERM; echo $$ > PIDS; sleep 30 & echo $! >> PIDS; wait",
       2,
       false,
       std::nullopt,
       SIGKILL,
       {"SIGTERM to all its processes", "still running 2 s after the end of the run: SIGKILL",
        "ended by signal 9 (SIGKILL)"},
       bound},
      {"the shell ended, its background job is ended too",
       "sleep 30 & echo $! > PIDS; exit 0",
       1,
       false,
       0,
       std::nullopt,
       {"exited with status 0", "SIGTERM to all its processes"},
       0},
      {"the shell crashed, its background job is ended too",
       "echo $$ > PIDS; sleep 30 & echo $! >> PIDS; kill -SEGV $$",
       2,
       false,
       std::nullopt,
       SIGSEGV,
       {"ended by signal 11 (SIGSEGV)", "SIGTERM to all its processes"},
       0},
      {"the device answered: left to finish, and it does",
       "echo $$ > PIDS; sleep 0.3; exit 5",
       1,
       true,
       5,
       std::nullopt,
       {"left 1 s to finish", "exited with status 5"},
       0},
      {"the device answered: left to finish, then SIGTERM",
       "echo $$ > PIDS; sleep 30 & echo $! >> PIDS; wait",
       2,
       true,
       std::nullopt,
       SIGTERM,
       {"left 1 s to finish", "still running: SIGTERM to all its processes"},
       left},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    std::filesystem::remove(folder_ / "PIDS");
    auto command = Command(c.command);
    command->Start();
    const std::vector<pid_t> pids = Pids(c.pids);
    usleep(100000);  // the shell reaches its wait, or its end
    const double before = Seconds();
    command->End(c.device_answered);
    const double took = Seconds() - before;
    // The grace is timed by the kernel's clock, ours a moment apart: a millisecond of slack.
    EXPECT_GE(took, c.at_least - 0.001) << Events();
    EXPECT_LT(took, bound + after_kill) << Events();
    for (pid_t pid : pids)
      EXPECT_FALSE(support::ProcessAlive(pid)) << "pid " << pid << "\n" << Events();
    EXPECT_EQ(command->status(), c.status) << Events();
    EXPECT_EQ(command->signal(), c.signal) << Events();
    for (const std::string& event : c.told) EXPECT_TRUE(Told(event)) << event << "\n" << Events();
    // Once ended, ending again tells nothing more.
    const std::size_t told = events_.size();
    command->End(false);
    EXPECT_EQ(events_.size(), told);
  }
}

// A simple command is exec'ed, so that its own status and signal are told; anything the
// shell must stay for is run as it is.
TEST(PowerCycleShellTextTest, OnlyASimpleCommandIsExeced) {
  const struct {
    const char* command;
    bool execed;
  } cases[] = {
      {"./relay.sh", true},
      {"relay-ctl 3 off", true},
      {"/usr/bin/uhubctl -a cycle -p 2 2>&1", true},
      {"relay-ctl >&2 off", true},
      {"relay-ctl off; sleep 1; relay-ctl on", false},
      {"relay-ctl off && relay-ctl on", false},
      {"relay-ctl off | logger", false},
      {"relay-ctl off &", false},
      {"(relay-ctl off)", false},
      {"echo `date`", false},
      {"echo $(date)", false},
      {"cd /tmp", false},
      {"exit 3", false},
      {"trap '' TERM", false},
      {"if true; then relay-ctl; fi", false},
      {"RELAY=3 relay-ctl off", false},
      {"\"$HOME/relay\" off", false},
      {"relay-ctl off\nrelay-ctl on", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(PowerCycleCommand::ShellText(c.command),
              c.execed ? std::string("exec ") + c.command : std::string(c.command));
  }
}

TEST_F(PowerCycleCommandTest, ACommandNeverStartedHasNothingToEnd) {
  auto command = Command("exit 0");
  command->End(false);
  EXPECT_FALSE(command->started());
  EXPECT_FALSE(command->status());
  EXPECT_TRUE(events_.empty()) << Events();
}

// The real program, in batch mode, against the built-in simulated device.
class PowerCycleCommandRunTest : public support::FolderTest {
 protected:
  PowerCycleCommandRunTest() : FolderTest("flashtx_power_cycle_run") {}

  std::vector<nlohmann::json> LogLines() const {
    return support::JsonLines(ReadFile("runs.jsonl"));
  }
};

TEST_F(PowerCycleCommandRunTest, NothingOfTheCommandOutlivesTheRunInAnyEnding) {
  // The command writes its own id and its background job's, then waits; were it left, it
  // would write "late-relay" twenty seconds on, and hold standard error open till then.
  const std::string waits = "echo $$ > PIDS; sleep 20 & echo $! >> PIDS; wait; echo late-relay";
  struct Case {
    const char* name;
    std::string sim;
    int signal_number;  // sent to flashtx once the command has started; 0: none
    std::string command;
    int exit_status;
    std::optional<int> status;
    std::optional<int> signal;
    std::string told;            // an event of the command
    std::string before_outcome;  // what the command wrote, before the outcome line
  };
  const std::string never = "sim:peripheral=none,power-cycle-after=1000000000";
  const Case cases[] = {
      {"complete", "sim:peripheral=none,power-cycle-after=4", 0, waits, 0, std::nullopt, SIGTERM,
       "flashtx: power-cycle-cmd: still running at the end of the run: left 1 s to finish", ""},
      {"exit 8", never, 0, waits, 8, std::nullopt, SIGTERM,
       "flashtx: power-cycle-cmd: still running at the end of the run: SIGTERM to all its "
       "processes",
       ""},
      {"SIGTERM", never, SIGTERM, waits, 128 + SIGTERM, std::nullopt, SIGTERM,
       "flashtx: power-cycle-cmd: ended by signal 15 (SIGTERM)", ""},
      {"SIGINT", never, SIGINT, waits, 128 + SIGINT, std::nullopt, SIGTERM,
       "flashtx: power-cycle-cmd: ended by signal 15 (SIGTERM)", ""},
      {"SIGHUP", never, SIGHUP, waits, 128 + SIGHUP, std::nullopt, SIGTERM,
       "flashtx: power-cycle-cmd: ended by signal 15 (SIGTERM)", ""},
      {"the command crashes", never, 0, "echo $$ > PIDS; sleep 20 & echo $! >> PIDS; kill -SEGV $$",
       8, std::nullopt, SIGSEGV, "flashtx: power-cycle-cmd: ended by signal 11 (SIGSEGV)", ""},
      {"the command traps SIGTERM and says so", never, SIGTERM,
       "trap 'echo relay-safe >&2; exit 0' TERM; " + waits, 128 + SIGTERM, 0, std::nullopt,
       "flashtx: power-cycle-cmd: exited with status 0", "relay-safe\n"},
      {"the command ignores SIGTERM", never, 0, "trap '' TERM; " + waits, 8, std::nullopt, SIGKILL,
       "flashtx: power-cycle-cmd: ended by signal 9 (SIGKILL)", ""},
  };
  WriteFile("BOOT.PPR", srecord_image::FourByteImage(3));
  WriteFile("BOOT.cfg", "AA 03 00 00 00 0\r\n\x1a");  // no peripheral: the power cycle at once
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_ / "PIDS");
    std::filesystem::remove(folder_ / "runs.jsonl");
    support::DetachedRun run(
        {FLASHTX_BINARY, "--batch", "--power-cycle-wait", "1", "--log", "runs.jsonl",
         "--power-cycle-cmd", c.command, "--com1", c.sim, "BOOT.PPR"},
        folder_.string());
    ASSERT_TRUE(run.ReadErrUntil("flashtx: power-cycle-cmd: started", 10000)) << run.err_so_far();
    std::vector<pid_t> pids;
    for (int tries = 0; tries < 500 && pids.size() < 2; ++tries) {
      pids.clear();
      std::istringstream in(ReadFile("PIDS"));
      for (pid_t pid; in >> pid;) pids.push_back(pid);
      if (pids.size() < 2) usleep(10000);
    }
    ASSERT_EQ(pids.size(), 2u) << run.err_so_far();
    if (c.signal_number) kill(run.pid(), c.signal_number);
    const support::DetachedEnding ending = run.Finish(15000);
    ASSERT_EQ(ending.status, c.exit_status) << ending.err;
    EXPECT_TRUE(ending.streams_ended_at_exit)
        << "standard error was still held when flashtx had exited\n"
        << ending.err;
    for (pid_t pid : pids) EXPECT_FALSE(AliveAfter(pid, 2.0)) << "pid " << pid;
    EXPECT_FALSE(ending.ErrHas("\nlate-relay\n")) << ending.err;
    EXPECT_TRUE(ending.ErrHas(c.told + "\n")) << ending.err;
    EXPECT_EQ(ending.LastErrLine().rfind("flashtx: BOOT.PPR: ", 0), 0u) << ending.err;
    if (!c.before_outcome.empty()) {
      EXPECT_NE(ending.err.find(c.before_outcome), std::string::npos) << ending.err;
    }
    const auto log = LogLines();
    ASSERT_EQ(log.size(), 1u);
    const nlohmann::json& command = log[0]["power_cycle_command"];
    EXPECT_EQ(command["started"], true);
    EXPECT_EQ(command["status"].is_null() ? std::nullopt : std::optional<int>(command["status"]),
              c.status);
    EXPECT_EQ(command["signal"].is_null() ? std::nullopt : std::optional<int>(command["signal"]),
              c.signal);
  }
}

// Where flashtx cannot wait for the command (the third exit signal while it waits, a crash of
// flashtx itself), its emergency restore kills the command's process group.
TEST_F(PowerCycleCommandRunTest, AnEndWithoutTimeToWaitStillKillsTheCommand) {
  struct Case {
    const char* name;
    std::vector<int> signals;  // sent to flashtx once the command ignores its SIGTERM
    int exit_status;
  };
  const Case cases[] = {
      {"the third SIGTERM", {SIGTERM, SIGTERM}, 128 + SIGTERM},
      {"flashtx crashes", {SIGSEGV}, 128 + SIGSEGV},
  };
  WriteFile("BOOT.PPR", srecord_image::FourByteImage(3));
  WriteFile("BOOT.cfg", "AA 03 00 00 00 0\r\n\x1a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_ / "PIDS");
    support::DetachedRun run(
        {FLASHTX_BINARY, "--batch", "--power-cycle-cmd",
         "trap '' TERM; echo $$ > PIDS; sleep 20 & echo $! >> PIDS; wait; echo late-relay",
         "--com1", "sim:peripheral=none,power-cycle-after=1000000000", "BOOT.PPR"},
        folder_.string());
    ASSERT_TRUE(run.ReadErrUntil("flashtx: power-cycle-cmd: started", 10000)) << run.err_so_far();
    std::vector<pid_t> pids;
    for (int tries = 0; tries < 500 && pids.size() < 2; ++tries) {
      pids.clear();
      std::istringstream in(ReadFile("PIDS"));
      for (pid_t pid; in >> pid;) pids.push_back(pid);
      if (pids.size() < 2) usleep(10000);
    }
    ASSERT_EQ(pids.size(), 2u) << run.err_so_far();
    // The first SIGTERM ends the run, whose end now waits for the command.
    kill(run.pid(), SIGTERM);
    ASSERT_TRUE(run.ReadErrUntil("SIGTERM to all its processes\n", 10000)) << run.err_so_far();
    for (int signal_number : c.signals) kill(run.pid(), signal_number);
    const support::DetachedEnding ending = run.Finish(10000);
    EXPECT_EQ(ending.status, c.exit_status) << ending.err;
    EXPECT_TRUE(ending.streams_ended) << "standard error still held\n" << ending.err;
    EXPECT_LT(ending.streams_seconds - ending.exit_seconds, 1.0) << ending.err;
    for (pid_t pid : pids) EXPECT_FALSE(AliveAfter(pid, 2.0)) << "pid " << pid;
    EXPECT_FALSE(ending.ErrHas("\nlate-relay\n")) << ending.err;
  }
}

}  // namespace
