// The power-cycle command on Windows, over the host's job: "cmd.exe /d /c COMMAND" in a Job
// Object, its output to standard error in a batch run and to the null device otherwise. The
// command's own exit code is its status; what End ends is the job, the command and everything
// it started alike.
#include <windows.h>

#include <cstdio>

#include "files/shown_text.h"
#include "station/power_cycle_command.h"
#include "windows/job_command.h"

namespace station {
namespace {

// How often End looks whether the job has emptied while it lets the command finish.
constexpr DWORD kLookEveryMilliseconds = 10;
// The console host the system starts for a console program belongs to its job, and leaves
// it a moment after the last program attached to it has ended: a command that ended by
// itself is given that moment before what is left of its job counts as still running.
constexpr int kConsoleHostMilliseconds = 250;

// A process that ended by an exception (an access violation, say) ends with its NTSTATUS code,
// which is no status of the command's own.
bool ExceptionCode(DWORD code) {
  return (code & 0xC0000000u) == 0xC0000000u;
}

std::string ExceptionText(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

}  // namespace

struct PowerCycleCommand::Host {
  explicit Host(const std::string& command) : job(command) {}
  windows::JobCommand job;
  bool running = false;  // started, and not yet let go of
};

PowerCycleCommand::PowerCycleCommand(std::string command, bool output_to_stderr, Tell tell)
    : command_(std::move(command)),
      output_to_stderr_(output_to_stderr),
      tell_(std::move(tell)),
      host_(std::make_unique<Host>(command_)) {}

PowerCycleCommand::~PowerCycleCommand() {
  End(false);
}

void PowerCycleCommand::Start() {
  if (started_) return;
  started_ = true;
  // The child's standard handles must be inheritable: standard error is given as a copy that
  // is, and closed here once the child holds its own.
  HANDLE output = nullptr;
  const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
  if (output_to_stderr_ && errors != nullptr && errors != INVALID_HANDLE_VALUE) {
    DuplicateHandle(GetCurrentProcess(), errors, GetCurrentProcess(), &output, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  }
  std::fflush(nullptr);  // what this program wrote comes before what the command writes
  std::string error;
  const bool started = host_->job.Start(output, error);
  if (output) CloseHandle(output);
  if (!started) {
    // The job tells "cannot start the power-cycle command: REASON".
    const std::size_t reason = error.find(": ");
    tell_("power-cycle-cmd",
          "cannot start: " + (reason == std::string::npos ? error : error.substr(reason + 2)));
    all_gone_ = true;
    return;
  }
  host_->running = true;
  tell_("power-cycle-cmd", "started: " + EscapeForTerminal(command_));
}

void PowerCycleCommand::Poll() {
  TakeReports(0);
  if (all_gone_ && host_->running) Finished();
}

void PowerCycleCommand::TakeReports(int wait_ms) {
  if (!host_->running) return;
  const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(wait_ms);
  for (;;) {
    if (!command_ended_ && host_->job.Finished()) {
      command_ended_ = true;
      const DWORD code = host_->job.ExitCode();
      if (ExceptionCode(code)) {
        tell_("power-cycle-cmd", "ended by exception " + ExceptionText(code));
      } else {
        status_ = static_cast<int>(code);
        tell_("power-cycle-cmd", "exited with status " + std::to_string(code));
      }
    }
    if (command_ended_ && host_->job.ProcessesLeft() == 0) all_gone_ = true;
    if (all_gone_ || GetTickCount64() >= until) return;
    Sleep(kLookEveryMilliseconds);
  }
}

void PowerCycleCommand::Order(char /*order*/, const char* how, const std::string& why) {
  // Windows has no signal to ask a console program to end: the job is terminated at once.
  // The exit code that gives the command is the job's end, no status of its own.
  TakeReports(0);
  if (all_gone_) return;
  tell_("power-cycle-cmd", why + ": " + how + " for all its processes");
  command_ended_ = true;
  const bool ended = host_->job.End(0);
  if (!ended) {
    tell_("power-cycle-cmd",
          "some of its processes are still there after they were ended: "
          "left behind");
  }
  all_gone_ = true;
}

void PowerCycleCommand::Finished() {
  host_->running = false;
}

void PowerCycleCommand::End(bool device_answered) {
  if (!host_->running) return;
  TakeReports(0);
  if (command_ended_ && !all_gone_) TakeReports(kConsoleHostMilliseconds);
  if (!all_gone_ && device_answered) {
    tell_("power-cycle-cmd", "still running at the end of the run: left " +
                                 std::to_string(kLeftToFinishMilliseconds / 1000) + " s to finish");
    TakeReports(kLeftToFinishMilliseconds);
    if (!all_gone_) Order('K', "TerminateJobObject", "still running");
  } else if (!all_gone_) {
    Order('K', "TerminateJobObject", "still running at the end of the run");
  }
  Finished();
}

}  // namespace station
