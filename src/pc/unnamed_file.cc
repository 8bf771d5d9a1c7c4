#include "pc/unnamed_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pc {

int OpenUnnamedBeside(const char* name) {
  char folder[4096];
  const char* slash = std::strrchr(name, '/');
  if (slash == nullptr) {
    std::snprintf(folder, sizeof folder, ".");
  } else if (slash == name) {
    std::snprintf(folder, sizeof folder, "/");
  } else if (static_cast<std::size_t>(slash - name) < sizeof folder) {
    std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - name), name);
  } else {
    errno = ENAMETOOLONG;
    return -1;
  }
  return open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

bool UnnamedFilesUnsupported(int error) {
  // Kernels and file systems without unnamed files say so in one of these ways.
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Without CAP_DAC_READ_SEARCH the kernel may refuse AT_EMPTY_PATH; the descriptor's /proc
// entry does the same for anyone.
bool LinkUnnamed(int fd, const char* name) {
  if (linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace pc
