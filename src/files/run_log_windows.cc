// The run log's file on Windows: opened to append only (FILE_APPEND_DATA without
// FILE_WRITE_DATA, so that every write lands at the end), and to read the last byte; the
// stations take turns under LockFileEx on the whole file, waited for at most the log's bound.
// The lock is the system's own and binds every program: one that reads the log while a
// station writes its line is refused for that moment, and a write through another station's
// lock would be refused too: a line that waited longer than the bound is not written and the
// run says so, never mixed in. (A file system without locks is written all the same.)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "files/run_log.h"
#include "files/run_log_host.h"
#include "files/win32_file.h"
#include "host/signals.h"

namespace station {

RunLog::~RunLog() {
  if (fd_ >= 0) _close(fd_);
}

bool RunLog::Open(const std::string& path, std::string& error) {
  OwnedHandle file(
      CreateFileW(WideName(path).c_str(),
                  FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    error = LastFailure();
    return false;
  }
  plain_file_ = GetFileType(file.get()) == FILE_TYPE_DISK;
  fd_ = _open_osfhandle(reinterpret_cast<std::intptr_t>(file.get()), _O_BINARY);
  if (fd_ < 0) {
    error = "too many open files";
    return false;
  }
  file.release();
  return true;
}

bool RunLog::EndsInsideALine() const {
  const HANDLE file = HandleOf(fd_);
  LARGE_INTEGER size{};
  if (!plain_file_ || !GetFileSizeEx(file, &size) || size.QuadPart == 0) return false;
  char last = '\n';
  return ReadAt(file, size.QuadPart - 1, &last, 1) == 1 && last != '\n';
}

bool RunLog::Append(const std::string& line, int timeout_ms, std::string& error) {
  const HANDLE file = HandleOf(fd_);
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max(timeout_ms, 0));
  const auto time_left = [&] {
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0LL : static_cast<long long>(deadline - now);
  };
  // The whole file, from its start to as far as a file may reach.
  OVERLAPPED whole{};
  bool locked = false;
  if (plain_file_) {
    for (;;) {
      if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &whole)) {
        locked = true;
        break;
      }
      if (GetLastError() != ERROR_LOCK_VIOLATION) break;
      if (host::EndingBySignal()) {
        error = "could not be written: the run was ended while the line waited for the log's lock";
        return false;
      }
      if (time_left() <= 0) {
        error = "could not be written: another station held the log locked for " +
                std::to_string(timeout_ms / 1000) + " s (--log-timeout)";
        return false;
      }
      Sleep(static_cast<DWORD>(std::min(time_left(), 10LL)));
    }
  }
  // A line that an earlier run could not finish is ended first: it costs that one line, never
  // the one that follows it.
  const std::string text = EndsInsideALine() ? "\n" + line : line;
  std::size_t done = 0;
  std::string reason;
  if (!WriteWhole(file, text.data(), text.size(), done)) reason = LastFailure();
  if (locked) UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  if (done == text.size()) return true;
  error = PartlyWrittenLine(reason, done, text.size());
  return false;
}

long LocalTime(std::time_t seconds, std::tm& local) {
  localtime_s(&local, &seconds);
  // The C library has no offset of its own here: it is the local time read as UTC less the
  // time itself.
  std::tm as_utc = local;
  return static_cast<long>((static_cast<long long>(_mkgmtime(&as_utc)) - seconds) / 60);
}

std::string SerialByIdName(const std::string&) {
  // Windows names a port by its COM number only; what the adapter is, --list-ports tells.
  return "";
}

}  // namespace station
