// The trace's file on Linux: a stream of fopencookie's whose writes go to the descriptor and
// keep the first failure's reason.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/trace_file.h"
#include "host/signals.h"

namespace station {

bool TraceFile::Open(const std::string& path, std::string& error) {
  // Without blocking, as the log: a FIFO without a reader is a trace that cannot be used, not
  // a run that waits for one.
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  // Written blocking from here on: a FIFO that is full for a moment takes the trace a moment
  // later (a run that ends by a signal does not wait for it).
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  cookie_io_functions_t functions{};
  functions.write = &TraceFile::Write;
  functions.close = &TraceFile::CloseCookie;
  stream_ = fopencookie(this, "w", functions);
  if (!stream_) {
    error = std::strerror(errno);
    close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

ssize_t TraceFile::Write(void* cookie, const char* data, std::size_t size) {
  auto* file = static_cast<TraceFile*>(cookie);
  // A trace on a FIFO whose reader has stopped must not hold up a run that a signal ends.
  if (host::EndingBySignal()) host::StopWaitingForReaders(file->fd_);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(file->fd_, data + done, size - done);
    if (n < 0 && errno == EINTR && !host::EndingBySignal()) continue;
    if (n <= 0) {
      if (file->first_error_ == 0) file->first_error_ = n < 0 ? errno : ENOSPC;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int TraceFile::CloseCookie(void* cookie) {
  auto* file = static_cast<TraceFile*>(cookie);
  int result = 0;
  if (file->fd_ >= 0 && close(file->fd_) != 0 && file->first_error_ == 0) {
    file->first_error_ = errno;
    result = -1;
  }
  file->fd_ = -1;
  return result;
}

bool TraceFile::Close(std::string& error) {
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  error = WriteError();
  return error.empty();
}

}  // namespace station
