// The names of the station's files on Linux: lstat for what a name is, stat for the file it
// leads to (device and inode; st_rdev for a device node), readlink for a link.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "files/host_file_ops.h"

namespace station {

bool LookAtName(const std::string& path, NameEntry& entry) {
  entry = NameEntry{};
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    entry.missing = errno == ENOENT;
    entry.error = std::strerror(errno);
    return false;
  }
  entry.mode = status.st_mode & 07777;
  if (S_ISLNK(status.st_mode)) {
    entry.kind = NameKind::kSymbolicLink;
  } else if (S_ISDIR(status.st_mode)) {
    entry.kind = NameKind::kFolder;
  } else if (S_ISFIFO(status.st_mode)) {
    entry.kind = NameKind::kFifo;
  } else if (S_ISSOCK(status.st_mode)) {
    entry.kind = NameKind::kSocket;
  } else if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
    entry.kind = NameKind::kDevice;
  } else if (S_ISREG(status.st_mode)) {
    entry.kind = NameKind::kPlainFile;
  }
  return true;
}

FileIdentity IdentityOf(const std::string& path) {
  FileIdentity identity;
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    identity.exists = true;
    identity.volume = status.st_dev;
    identity.index = status.st_ino;
    identity.character_device = S_ISCHR(status.st_mode);
    identity.device = std::to_string(status.st_rdev);
  }
  return identity;
}

std::string SymbolicLinkTarget(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return "";
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return "";
  return std::string(target, static_cast<std::size_t>(length));
}

bool SameEntryName(const std::string& a, const std::string& b) {
  return a == b;
}

const char* SignalAbbreviation(int signal_number) {
  return sigabbrev_np(signal_number);
}

}  // namespace station
