// Image files on Linux: O_NONBLOCK opens (a FIFO or a device never holds the open up), read and
// pread, fstat and stat, a memfd for a file in memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/image_file.h"

namespace station {
namespace {

FileTime TimeOf(const timespec& time) {
  return FileTime{static_cast<std::int64_t>(time.tv_sec), static_cast<long>(time.tv_nsec)};
}

void Describe(const struct stat& from, FileStatus& status) {
  status.kind = S_ISREG(from.st_mode)   ? FileStatus::Kind::kPlain
                : S_ISDIR(from.st_mode) ? FileStatus::Kind::kFolder
                                        : FileStatus::Kind::kOther;
  status.size = static_cast<std::int64_t>(from.st_size);
  status.volume = static_cast<std::uint64_t>(from.st_dev);
  status.index = static_cast<std::uint64_t>(from.st_ino);
  status.written = TimeOf(from.st_mtim);
  status.changed = TimeOf(from.st_ctim);
}

}  // namespace

int OpenToRead(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int DuplicateToRead(int fd) {
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void CloseFile(int fd) {
  close(fd);
}

std::int64_t ReadSome(int fd, void* data, std::size_t length) {
  return read(fd, data, length);
}

std::int64_t ReadAt(int fd, void* data, std::size_t length, std::int64_t offset) {
  return pread(fd, data, length, static_cast<off_t>(offset));
}

bool StatusOf(int fd, FileStatus& status) {
  struct stat from {};
  if (fstat(fd, &from) != 0) return false;
  Describe(from, status);
  return true;
}

bool StatusOfName(const std::string& path, FileStatus& status) {
  struct stat from {};
  if (stat(path.c_str(), &from) != 0) return false;
  Describe(from, status);
  return true;
}

int InMemoryCopy(const std::string& text) {
  int fd = memfd_create("flashtx-image", MFD_CLOEXEC);
  if (fd < 0) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n =
        pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A copy cut short must not be read: it reads as empty instead.
      [[maybe_unused]] const int emptied = ftruncate(fd, 0);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace station
