// The power-cycle command on Windows: "cmd.exe /d /c COMMAND" in a Job Object of its own, so
// that it belongs to the run down to the last process it starts. End gives it a time to finish
// by itself and then ends whatever of the job still runs (TerminateJobObject: Windows has no
// SIGTERM for a console program without a console of its own); should this program die first,
// the job's kill-on-close ends them all when the system closes its handle.
#pragma once

#include <windows.h>

#include <string>

namespace windows {

class JobCommand {
 public:
  explicit JobCommand(std::string command) : command_(std::move(command)) {}
  // Ends what still runs of it at once.
  ~JobCommand();
  JobCommand(const JobCommand&) = delete;
  JobCommand& operator=(const JobCommand&) = delete;

  // Starts it once, its output to `output` (the null device when nullptr). False with the
  // reason in error ("cannot start the power-cycle command: ...").
  bool Start(HANDLE output, std::string& error);
  // The command's own process has ended; its status in ExitCode().
  bool Finished();
  DWORD ExitCode() const { return exit_code_; }
  // The processes of the job still running, the command's own among them.
  DWORD ProcessesLeft() const;
  // Waits up to `grace_ms` for the command to end by itself, then ends every process of the
  // job that still runs and waits for them to go. True when none is left.
  bool End(DWORD grace_ms);

 private:
  std::string command_;
  HANDLE job_ = nullptr;
  HANDLE process_ = nullptr;
  DWORD exit_code_ = STILL_ACTIVE;
};

}  // namespace windows
