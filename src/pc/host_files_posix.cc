// The host's files on Linux: pread and pwrite at offsets, O_TMPFILE and linkat for a new file,
// renameat2 without replacing where there are no unnamed files, memfd for a file in memory.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pc/host_files.h"
#include "pc/unnamed_file.h"

namespace pc {
namespace {

constexpr std::size_t kNameCapacity = sizeof NewHostFile{}.temporary;

// Gives a named temporary file the name, unless something stands there by then.
bool RenameWithoutReplacing(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a link fails the same way on a taken name.
  if (link(from, to) != 0) return false;
  unlink(from);
  return true;
}

// Refuses what is no plain file, and lets a plain file block as usual.
HostFile PlainFileOnly(int fd) {
  struct stat status {};
  const bool known = fstat(fd, &status) == 0;
  if (!known || !S_ISREG(status.st_mode)) {
    const int error = !known ? errno : S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = error;
    return kNoHostFile;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

HostEntry LookUpHostName(const char* name) {
  struct stat status {};
  // A name that leads nowhere is missing; one that cannot be looked at (a folder on its way
  // that may not be searched) may well stand for a file.
  if (lstat(name, &status) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? HostEntry::kMissing : HostEntry::kUnreachable;
  }
  return S_ISREG(status.st_mode) ? HostEntry::kPlainFile : HostEntry::kOther;
}

HostFile OpenExistingHostFile(const char* name, bool for_update) {
  // Opening does not wait: a FIFO or a device under the name must not block the program.
  const int flags = O_NONBLOCK | O_CLOEXEC | (for_update ? O_RDWR | O_NOFOLLOW : O_RDONLY);
  const int fd = open(name, flags, 0666);
  if (fd < 0) return kNoHostFile;
  return PlainFileOnly(fd);
}

bool CreateNewHostFile(const char* name, NewHostFile& created) {
  created = NewHostFile{};
  if (std::strlen(name) + 32 >= kNameCapacity) {
    errno = ENAMETOOLONG;
    return false;
  }
  struct stat status {};
  if (lstat(name, &status) == 0) {
    errno = EEXIST;
    return false;
  }
  int fd = OpenUnnamedBeside(name);
  if (fd >= 0) {
    created.unnamed = true;
  } else {
    if (!UnnamedFilesUnsupported(errno)) return false;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      std::snprintf(created.temporary, kNameCapacity, "%s.%d-%d.tmp", name,
                    static_cast<int>(getpid()), attempt);
      fd = open(created.temporary, O_RDWR | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      created.temporary[0] = '\0';
      return false;
    }
  }
  created.file = PlainFileOnly(fd);
  if (created.file == kNoHostFile) {
    const int error = errno;
    DiscardNewHostFile(created);
    errno = error;
    return false;
  }
  return true;
}

bool NameNewHostFile(NewHostFile& created, const char* name) {
  const bool named = fsync(created.file) == 0 &&
                     (created.unnamed ? LinkUnnamed(created.file, name)
                                      : RenameWithoutReplacing(created.temporary, name));
  if (named) created.temporary[0] = '\0';
  return named;
}

void DiscardNewHostFile(NewHostFile& created) {
  // An unnamed file goes with its last handle.
  if (created.temporary[0] != '\0') unlink(created.temporary);
  created.temporary[0] = '\0';
}

HostFile InMemoryHostFile(const char* content, std::size_t length) {
  const int fd = memfd_create("flashtx-provided", MFD_CLOEXEC);
  if (fd < 0) return kNoHostFile;
  std::size_t written = 0;
  if (!WriteHostFile(fd, content, length, 0, written)) {
    close(fd);
    return kNoHostFile;
  }
  return fd;
}

HostFile DuplicateHostFile(HostFile file) {
  return fcntl(file, F_DUPFD_CLOEXEC, 0);
}

std::int64_t ReadHostFile(HostFile file, void* data, std::size_t length, std::int64_t offset) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t total = 0;
  while (total < length) {
    const ssize_t result = pread(file, bytes + total, length - total,
                                 static_cast<off_t>(offset) + static_cast<off_t>(total));
    if (result < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (result == 0) break;
    total += static_cast<std::size_t>(result);
  }
  return static_cast<std::int64_t>(total);
}

bool WriteHostFile(HostFile file, const void* data, std::size_t length, std::int64_t offset,
                   std::size_t& written) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  written = 0;
  while (written < length) {
    const ssize_t result = pwrite(file, bytes + written, length - written,
                                  static_cast<off_t>(offset) + static_cast<off_t>(written));
    if (result < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (result == 0) {
      errno = ENOSPC;
      return false;
    }
    written += static_cast<std::size_t>(result);
  }
  return true;
}

std::int64_t HostFileSize(HostFile file) {
  struct stat status {};
  if (fstat(file, &status) != 0) return -1;
  return status.st_size;
}

bool TruncateHostFile(HostFile file, std::int64_t length) {
  return ftruncate(file, static_cast<off_t>(length)) == 0;
}

bool CloseHostFile(HostFile file) {
  return close(file) == 0;
}

bool FindHostNameOfExtensionCase(const char* name, char* found, std::size_t capacity) {
  const std::size_t length = std::strlen(name);
  if (length < 3 || length >= kNameCapacity) return false;
  const char* slash = std::strrchr(name, '/');
  const std::size_t base = slash == nullptr ? 0 : static_cast<std::size_t>(slash - name) + 1;
  if (length - base < 3) return false;
  char folder[kNameCapacity];
  if (base == 0) {
    std::snprintf(folder, sizeof folder, ".");
  } else {
    std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(base), name);
  }
  DIR* directory = opendir(folder);
  if (directory == nullptr) return false;
  const char* wanted = name + base;
  const std::size_t wanted_length = length - base;
  int matches = 0;
  char match[kNameCapacity] = {};
  while (const dirent* entry = readdir(directory)) {
    if (std::strlen(entry->d_name) != wanted_length) continue;
    if (std::strncmp(entry->d_name, wanted, wanted_length - 3) != 0) continue;
    if (strcasecmp(entry->d_name + wanted_length - 3, wanted + wanted_length - 3) != 0) continue;
    if (std::strcmp(entry->d_name, wanted) == 0) continue;
    std::snprintf(match, sizeof match, "%.*s%s", static_cast<int>(base), name, entry->d_name);
    ++matches;
  }
  closedir(directory);
  if (matches != 1 || std::strlen(match) >= capacity) return false;
  std::snprintf(found, capacity, "%s", match);
  return true;
}

}  // namespace pc
