// The run log's file on Linux: O_APPEND, flock between the stations, a FIFO written without
// blocking so that its reader cannot hold the end of a run, and the serial device's name under
// /dev/serial/by-id/.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "files/run_log.h"
#include "files/run_log_host.h"
#include "host/signals.h"

namespace station {

RunLog::~RunLog() {
  if (fd_ >= 0) close(fd_);
  if (read_fd_ >= 0) close(read_fd_);
}

bool RunLog::Open(const std::string& path, std::string& error) {
  // Without blocking: a FIFO without a reader is a log that cannot be used.
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) {
    // The same file for reading, where it may be read: it tells whether the log ends inside a
    // line. (Opened for reading and writing at once, a FIFO would be its own reader.)
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    read_fd_ = open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    plain_file_ = true;
  }
  // A plain file is written blocking; anything else stays non-blocking, so that a FIFO whose
  // reader has stopped holds the end of the run no longer than Append's bound.
  if (plain_file_) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  return true;
}

bool RunLog::EndsInsideALine() const {
  struct stat status {};
  if (read_fd_ < 0 || fstat(read_fd_, &status) != 0 || status.st_size == 0) return false;
  char last = '\n';
  return pread(read_fd_, &last, 1, status.st_size - 1) == 1 && last != '\n';
}

namespace {

long long MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Sleeps a moment, or less when a signal comes.
void Pause(long long milliseconds) {
  poll(nullptr, 0, static_cast<int>(std::min(milliseconds, 10LL)));
}

}  // namespace

bool RunLog::Append(const std::string& line, int timeout_ms, std::string& error) {
  if (host::EndingBySignal()) host::StopWaitingForReaders(fd_);
  const long long deadline = MonotonicMilliseconds() + timeout_ms;
  const auto time_left = [&] { return deadline - MonotonicMilliseconds(); };
  // Stations that share the log take turns, so that one's line end, its line and the rest of
  // a write that stopped part-way stay together. Advisory: a log on a file system without
  // locks is written all the same; a station that holds the lock for longer than the bound
  // does not hold this run.
  bool locked = false;
  if (plain_file_) {
    for (;;) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        locked = true;
        break;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (host::EndingBySignal() || time_left() <= 0) break;
      Pause(time_left());
    }
  }
  // A line that an earlier run could not finish is ended first: it costs that one line, never
  // the one that follows it.
  const std::string text = EndsInsideALine() ? "\n" + line : line;
  std::size_t done = 0;
  std::string reason;
  while (done < text.size()) {
    const ssize_t written = write(fd_, text.data() + done, text.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    const int code = written < 0 ? errno : ENOSPC;
    if (code == EINTR || code == EAGAIN) {
      if (host::EndingBySignal()) {
        reason =
            "could not be written: the run was ended by a signal while the line waited "
            "for the log's reader";
        break;
      }
      if (time_left() <= 0) {
        reason = "could not be written: its reader took nothing for " +
                 std::to_string(timeout_ms / 1000) + " s (--log-timeout)";
        break;
      }
      if (code == EAGAIN) {
        pollfd room{fd_, POLLOUT, 0};
        poll(&room, 1, static_cast<int>(time_left()));
      }
      continue;
    }
    reason = std::strerror(code);
    break;
  }
  if (locked) flock(fd_, LOCK_UN);
  if (done == text.size()) return true;
  error = PartlyWrittenLine(reason, done, text.size());
  return false;
}

long LocalTime(std::time_t seconds, std::tm& local) {
  localtime_r(&seconds, &local);
  return local.tm_gmtoff / 60;
}

std::string SerialByIdName(const std::string& device) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path target = fs::canonical(device, error);
  if (error) return "";
  for (const auto& entry : fs::directory_iterator("/dev/serial/by-id", error)) {
    std::error_code entry_error;
    if (fs::canonical(entry.path(), entry_error) == target && !entry_error) {
      return entry.path().string();
    }
  }
  return "";
}

}  // namespace station
