// The command that switches the device off and on (a relay, a switchable USB hub, a lab
// supply): started once through /bin/sh when the power-cycle reset begins. Its output goes to
// standard error in a batch run and to /dev/null otherwise, so that it never reaches the full
// screen. A simple command (a program and its arguments) is exec'ed by the shell, so that its
// own exit status or signal is what the run tells, not the wrapper shell's.
//
// It belongs to the run, to its last descendant. It is started by a keeper: a small process of
// this program in a session of its own, made a child subreaper, so that every process the
// command starts (through setsid, setpgid or a double fork alike) stays a descendant of the
// keeper or is handed to it when its parent ends. End, at the end of every run, has the keeper
// send SIGTERM to every one of them, then SIGKILL once kEndBound has passed, and reap them, so
// that no late "relay off" can switch the next board's power and nothing it writes comes after
// the run's outcome line. When this program dies without an End (SIGKILL, a crash, the third
// exit signal), the keeper sees its pipe end and kills them all at once; the shell itself gets
// SIGKILL should the keeper die (PR_SET_PDEATHSIG). What survives is only what the command has
// another service manager start for it (systemctl start, at, a D-Bus activated service): that
// is no longer the command's to end.
//
// On Windows the command runs as "cmd.exe /d /c COMMAND" in a Job Object of its own, which
// holds every process it starts; End lets it finish as on Linux and then terminates the job
// (Windows has no SIGTERM for it), and should this program die, the system's closing of the
// job's handle ends them all.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace station {

class PowerCycleCommand {
 public:
  // Tells one event of the command: kind "power-cycle-cmd" and its text.
  using Tell = std::function<void(const char* kind, const std::string& text)>;

  // How long End lets the command take, from its call to SIGKILL. A relay, a hub's port
  // power or a lab supply switches in tens of milliseconds, and a script that traps SIGTERM to
  // leave its relay in a safe state needs well under a second for that; the end of a run, which
  // GNU parallel, systemd or a test executive waits for, stays short.
  static constexpr int kEndBoundMilliseconds = 2000;
  // Of that bound, how long a command still running after the device answered is left to
  // finish by itself before SIGTERM.
  static constexpr int kLeftToFinishMilliseconds = 1000;
  // After SIGKILL, how long End waits for the processes to be gone (a process stuck in the
  // kernel does not die at once) before it gives up and says so.
  static constexpr int kAfterKillMilliseconds = 1000;

  PowerCycleCommand(std::string command, bool output_to_stderr, Tell tell);
  // Ends it as End(false) does when it still runs.
  ~PowerCycleCommand();
  PowerCycleCommand(const PowerCycleCommand&) = delete;
  PowerCycleCommand& operator=(const PowerCycleCommand&) = delete;

  // Starts it, once.
  void Start();
  // Takes in what the keeper told (the command's end, the last of its processes gone), without
  // waiting.
  void Poll();
  // The run ends: ends the command and all it started within kEndBoundMilliseconds (plus the
  // wait after SIGKILL) and reaps them. `device_answered`: the device answered the power-cycle
  // reset and the run was not ended by a signal, so a command still running is left to finish
  // by itself for kLeftToFinishMilliseconds first. Returns at once when nothing of it runs.
  // Safe on the path by which a signal ends the run: that path runs outside any signal
  // handler, an exit signal arriving meanwhile only interrupts a wait that then goes on to its
  // deadline, and the third one ends the program at once, its emergency restore having the
  // keeper kill them all.
  void End(bool device_answered);

  const std::string& command() const { return command_; }
  bool started() const { return started_; }
  // The command's exit status once it exited by itself (its exit code on Windows); empty
  // otherwise.
  std::optional<int> status() const { return status_; }
  // The signal that ended it; empty otherwise (always on Windows).
  std::optional<int> signal() const { return signal_; }

  // The text /bin/sh -c runs for `command` on Linux: "exec COMMAND" for a simple command, the
  // command as it is for anything the shell must stay for (a list, a pipeline, a builtin, a
  // compound command, an assignment).
  static std::string ShellText(const std::string& command);

 private:
  // What the host runs the command with: on Linux the keeper, the pipes to and from it and
  // what it told so far; on Windows the job.
  struct Host;

  // Takes in what became of the command (its end, the last of its processes gone); `wait_ms`
  // bounds the wait for it (0: none).
  void TakeReports(int wait_ms);
  // Tells why, and has all its processes ended: on Linux by `order` ('T' SIGTERM, 'K'
  // SIGKILL, named `signal_name`), on Windows by terminating the job.
  void Order(char order, const char* signal_name, const std::string& why);
  // Lets go of what the host held for the command, once nothing of it is left.
  void Finished();

  std::string command_;
  bool output_to_stderr_;
  Tell tell_;
  bool started_ = false;
  std::unique_ptr<Host> host_;
  bool command_ended_ = false;
  bool all_gone_ = false;
  std::optional<int> status_;
  std::optional<int> signal_;
};

}  // namespace station
