// The trace's file on Windows: the C library's stream over the file's handle. Windows has no
// stream with writes of the program's own, so the first failure's reason is the one the stream
// reports when it is flushed and closed. A FIFO has no counterpart here, and a run that Ctrl-C
// ends writes what is left of the trace to the file as any other (a disk does not wait for a
// reader).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "files/trace_file.h"
#include "files/win32_file.h"

namespace station {

bool TraceFile::Open(const std::string& path, std::string& error) {
  // Shared with every other opener, so that the trace can be followed while it is written.
  OwnedHandle file(CreateFileW(WideName(path).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Emptied as O_TRUNC does, keeping the file (a device such as NUL has nothing to empty).
  if (!file.valid() || (GetFileType(file.get()) == FILE_TYPE_DISK && !SetEndOfFile(file.get()))) {
    error = LastFailure();
    return false;
  }
  fd_ = _open_osfhandle(reinterpret_cast<std::intptr_t>(file.get()), _O_WRONLY | _O_BINARY);
  if (fd_ < 0) {
    error = "too many open files";
    return false;
  }
  file.release();
  stream_ = _fdopen(fd_, "wb");
  if (!stream_) {
    error = std::strerror(errno);
    _close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool TraceFile::Close(std::string& error) {
  if (stream_) {
    errno = 0;
    const bool flushed = std::fflush(stream_) == 0 && !std::ferror(stream_);
    if (!flushed && first_error_ == 0) first_error_ = errno != 0 ? errno : EIO;
    errno = 0;
    if (std::fclose(stream_) != 0 && first_error_ == 0) first_error_ = errno != 0 ? errno : EIO;
    stream_ = nullptr;
    fd_ = -1;
  }
  error = WriteError();
  return error.empty();
}

}  // namespace station
