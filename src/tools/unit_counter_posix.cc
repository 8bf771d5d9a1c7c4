// The counter or list file on Linux: flock on the open file, pread, and a new file from
// mkostemp renamed over the old one, with the file and its folder synced.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/unit_counter_file.h"

namespace station {
namespace {

bool Fail(std::string& reason, const char* before = "") {
  reason = std::string(before) + std::strerror(errno);
  return false;
}

// Puts `content` in place of the file under `path`, durably: a new file beside it, synced,
// renamed over it, and the folder synced, so that a crash leaves either the old file or the
// new one, never a part of either.
bool ReplaceDurably(const std::string& path, const std::string& content, mode_t mode,
                    std::string& reason) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = folder + (slash == std::string::npos ? "/" : "") + "." + name + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    reason = std::string("cannot be written: ") + std::strerror(errno);
    return false;
  }
  bool ok = fchmod(fd, mode) == 0;
  for (std::size_t written = 0; ok && written < content.size();) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  const int error = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    reason = std::string("cannot be written: ") + std::strerror(ok ? error : errno);
    unlink(temporary.c_str());
    return false;
  }
  // The rename is durable once the folder is.
  const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0 || fsync(folder_fd) != 0) {
    reason = std::string("cannot be made durable: ") + std::strerror(errno);
    if (folder_fd >= 0) close(folder_fd);
    return false;
  }
  close(folder_fd);
  return true;
}

}  // namespace

LockedUnitFile::~LockedUnitFile() {
  if (fd_ >= 0) close(fd_);
}

bool LockedUnitFile::Lock(const std::string& path, bool exclusive, std::string& reason) {
  for (;;) {
    fd_ = open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return Fail(reason);
    struct stat locked {};
    if (fstat(fd_, &locked) != 0) return Fail(reason);
    if (!S_ISREG(locked.st_mode)) {
      reason = "not a regular file";
      return false;
    }
    int result = 0;
    do {
      result = flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return Fail(reason, "cannot be locked: ");
    struct stat named {};
    if (stat(path.c_str(), &named) == 0 && named.st_dev == locked.st_dev &&
        named.st_ino == locked.st_ino) {
      mode_ = locked.st_mode & 07777;
      return true;
    }
    close(fd_);
    fd_ = -1;
  }
}

bool LockedUnitFile::Read(std::string& content, std::string& reason) {
  char buffer[65536];
  for (off_t offset = 0;;) {
    const ssize_t n = pread(fd_, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(reason);
    if (n == 0) return true;
    content.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

bool LockedUnitFile::Replace(const std::string& path, const std::string& content,
                             std::string& reason) {
  return ReplaceDurably(path, content, static_cast<mode_t>(mode_), reason);
}

}  // namespace station
