// The command that switches the device off and on (a relay, a switchable USB hub, a lab
// supply): started once through /bin/sh when the power-cycle reset begins. It runs in a
// session and process group of its own, without a controlling terminal; its output goes to
// standard error in a batch run and to /dev/null otherwise, so that it never reaches the full
// screen.
//
// It belongs to the run: End, at the end of every run, ends its whole process group (SIGTERM,
// then SIGKILL once kEndBound has passed) and reaps it, so that no late "relay off" can switch
// the next board's power and nothing it writes comes after the run's outcome line. This
// process is made a child subreaper when the command starts, so that what the command leaves
// behind (a background job of the script) is reaped here too. The third exit signal and a
// crash of flashtx leave no time for End: their emergency restore sends SIGKILL to the group.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace station {

class PowerCycleCommand {
 public:
  // Tells one event of the command: kind "power-cycle-cmd" and its text.
  using Tell = std::function<void(const char* kind, const std::string& text)>;

  // How long End lets the process group take, from its call to SIGKILL. A relay, a hub's port
  // power or a lab supply switches in tens of milliseconds, and a script that traps SIGTERM to
  // leave its relay in a safe state needs well under a second for that; the end of a run, which
  // GNU parallel, systemd or a test executive waits for, stays short.
  static constexpr int kEndBoundMilliseconds = 2000;
  // Of that bound, how long a command still running after the device answered is left to
  // finish by itself before SIGTERM.
  static constexpr int kLeftToFinishMilliseconds = 1000;
  // After SIGKILL, how long End waits for the group to be gone (a process stuck in the kernel
  // does not die at once) before it gives up and says so.
  static constexpr int kAfterKillMilliseconds = 1000;

  PowerCycleCommand(std::string command, bool output_to_stderr, Tell tell);
  // Ends it as End(false) does when it still runs.
  ~PowerCycleCommand();
  PowerCycleCommand(const PowerCycleCommand&) = delete;
  PowerCycleCommand& operator=(const PowerCycleCommand&) = delete;

  // Starts it, once.
  void Start();
  // Reaps it, and what it left in its group, once ended, without waiting.
  void Poll();
  // The run ends: ends its process group within kEndBoundMilliseconds (plus the wait after
  // SIGKILL) and reaps it. `device_answered`: the device answered the power-cycle reset and
  // the run was not ended by a signal, so a command still running is left to finish by itself
  // for kLeftToFinishMilliseconds first. Returns at once when nothing of it runs. Safe on the
  // path by which a signal ends the run: that path runs outside any signal handler, an exit
  // signal arriving meanwhile only interrupts a wait that then goes on to its deadline, and the
  // third one ends the program at once, its emergency restore killing the group.
  void End(bool device_answered);

  const std::string& command() const { return command_; }
  bool started() const { return started_; }
  // The shell's exit status once it exited by itself; empty otherwise.
  std::optional<int> status() const { return status_; }
  // The signal that ended the shell; empty otherwise.
  std::optional<int> signal() const { return signal_; }

 private:
  void ReapGroup();
  bool GroupGone() const;
  void SignalGroup(int signal_number, const char* why);

  std::string command_;
  bool output_to_stderr_;
  Tell tell_;
  bool started_ = false;
  pid_t pid_ = -1;    // the shell, until reaped
  pid_t group_ = -1;  // its process group, until nothing of it is left
  std::optional<int> status_;
  std::optional<int> signal_;
};

}  // namespace station
