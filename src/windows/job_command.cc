/*
 * Runs a shell command inside a Job Object and tracks it by two handles: the job, which covers its
 * descendants, and the command's own process, which supplies the exit code. Start creates both,
 * Finished polls the process without blocking, and End combines a wait on the process with a count
 * of the job's processes. The destructor goes through End before it closes the handles.
 */
#include "windows/job_command.h"

#include <vector>

#include "windows/system_text.h"

namespace windows {
namespace {

// How long End waits for the processes of a terminated job to be gone.
constexpr DWORD kAfterTerminateMilliseconds = 1000;
constexpr UINT kTerminatedStatus = 1;

}  // namespace

JobCommand::~JobCommand() {
  End(0);
  if (process_) CloseHandle(process_);
  if (job_) CloseHandle(job_);
}

bool JobCommand::Start(HANDLE output, std::string& error) {
  if (job_) return true;
  job_ = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job_ ||
      !SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    error = "cannot start the power-cycle command: " + SystemMessage(GetLastError());
    return false;
  }
  // The child receives its standard handles by inheritance: TRUE makes the NUL handles opened
  // below inheritable, and an output passed in by the caller must be so already.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null_device = nullptr;
  if (!output) {
    null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    output = null_device;
  }
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  std::wstring line = L"cmd.exe /d /c " + Widen(command_);
  // CreateProcessW may write into its command line, so it gets a mutable, null-terminated copy.
  std::vector<wchar_t> writable(line.begin(), line.end());
  writable.push_back(L'\0');
  PROCESS_INFORMATION started{};
  // Suspended until it is in the job, so that nothing it starts can get out before.
  const BOOL ok =
      CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE,
                     CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started);
  // Read before the CloseHandle calls, which could replace the thread's last error.
  const DWORD failure = GetLastError();
  if (null_device) CloseHandle(null_device);
  CloseHandle(input);
  if (!ok) {
    error = "cannot start the power-cycle command: " + SystemMessage(failure);
    return false;
  }
  if (!AssignProcessToJobObject(job_, started.hProcess)) {
    error = "cannot start the power-cycle command: " + SystemMessage(GetLastError());
    TerminateProcess(started.hProcess, kTerminatedStatus);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return false;
  }
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  process_ = started.hProcess;
  return true;
}

bool JobCommand::Finished() {
  if (!process_) return true;
  // A timeout of 0 only polls; until the process has ended, exit_code_ stays STILL_ACTIVE.
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return false;
  GetExitCodeProcess(process_, &exit_code_);
  return true;
}

DWORD JobCommand::ProcessesLeft() const {
  if (!job_) return 0;
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &accounting,
                                 sizeof accounting, nullptr)) {
    return 0;
  }
  return accounting.ActiveProcesses;
}

bool JobCommand::End(DWORD grace_ms) {
  if (!job_) return true;
  // The grace covers the command's own process only: if cmd.exe ends after 200 ms of a 5000 ms
  // grace, children that outlive it are terminated right away.
  if (process_ && WaitForSingleObject(process_, grace_ms) == WAIT_OBJECT_0) Finished();
  if (ProcessesLeft() == 0) return true;
  TerminateJobObject(job_, kTerminatedStatus);
  // Termination is asynchronous, so the count is polled every 10 ms, at most 100 times for the
  // 1000 ms limit.
  for (DWORD waited = 0; ProcessesLeft() > 0 && waited < kAfterTerminateMilliseconds;
       waited += 10) {
    Sleep(10);
  }
  Finished();
  return ProcessesLeft() == 0;
}

}  // namespace windows
