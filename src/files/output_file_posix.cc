// --convert's output on Linux: an unnamed file (O_TMPFILE) linked in when whole, or a named
// temporary one beside the name where the file system has none, renamed over an old output
// with every signal blocked.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/output_file.h"
#include "files/output_file_parts.h"
#include "host/signals.h"
#include "pc/unnamed_file.h"

namespace station {
namespace {

// The temporary name of the moment (a file system without unnamed files, or the step that
// replaces an existing output), for the emergency restore that removes it (read in a signal
// handler).
char g_temporary[4096];
volatile sig_atomic_t g_temporary_set = 0;

void RemoveTemporary() {
  if (g_temporary_set) unlink(g_temporary);
}

bool SetTemporary(const std::string& name) {
  if (name.size() >= sizeof g_temporary) return false;
  g_temporary_set = 0;
  std::memcpy(g_temporary, name.c_str(), name.size() + 1);
  g_temporary_set = 1;
  host::RegisterEmergencyRestore(&RemoveTemporary);
  return true;
}

void ClearTemporary() {
  g_temporary_set = 0;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A name beside `path` that nothing stands under.
std::string FreeNameBeside(const std::string& path, int attempt) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + "." + std::to_string(getpid()) + "-" + std::to_string(attempt) +
         ".tmp";
}

// Why an existing output may not be replaced, or empty.
std::string ReasonNotToReplace(const std::string& path, const NameEntry& entry) {
  if (std::string reason = ReasonNotToReplaceKind(entry.kind); !reason.empty()) return reason;
  // Not writable for the user, or without any write permission (which root could override,
  // as the file's owner did not mean).
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::string("is read-only: ") + std::strerror(errno);
  }
  if ((entry.mode & 0222) == 0) return "is read-only: it has no write permission";
  return "";
}

}  // namespace

OutputWritten WriteOutputFile(const std::string& path, const std::string& bytes,
                              const std::function<std::string(const std::string&)>& check) {
  OutputWritten written;
  const auto fail = [&](int error) {
    written.status = 74;
    written.reason = std::strerror(error);
    return written;
  };
  NameEntry existing;
  const bool replaces = LookAtName(path, existing);
  if (replaces) {
    written.reason = ReasonNotToReplace(path, existing);
    if (!written.reason.empty()) {
      written.status = 74;
      return written;
    }
  } else if (!existing.missing) {
    written.status = 74;
    written.reason = existing.error;
    return written;
  }

  int fd = pc::OpenUnnamedBeside(path.c_str());
  std::string named;  // the temporary name, where the file system has no unnamed files
  if (fd < 0) {
    if (!pc::UnnamedFilesUnsupported(errno)) return fail(errno);
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      named = FreeNameBeside(path, attempt);
      if (!SetTemporary(named)) return fail(ENAMETOOLONG);
      fd = open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      const int error = errno;
      ClearTemporary();
      return fail(error);
    }
  }
  const auto discard = [&] {
    close(fd);
    if (!named.empty()) unlink(named.c_str());
    ClearTemporary();
  };
  const mode_t mask = umask(0);
  umask(mask);
  const mode_t mode = replaces ? static_cast<mode_t>(existing.mode) : 0666 & ~mask;
  // A file size limit (ulimit -f) fails the write with EFBIG: SIGXFSZ is ignored.
  if (fchmod(fd, mode) != 0 || !WriteAll(fd, bytes) || fsync(fd) != 0) {
    const int error = errno;
    discard();
    return fail(error);
  }
  if (EndedBySignal(written)) {
    discard();
    return written;
  }
  const std::string readable = "/proc/self/fd/" + std::to_string(fd);
  if (std::string refused = check(readable); !refused.empty()) {
    discard();
    written.status = 74;
    written.reason = refused;
    written.refused_by_check = true;
    return written;
  }
  // From here on the name changes in one step: no signal but SIGKILL comes between it and
  // the next, and an unnamed file
  // gets a temporary name only to replace an existing output.
  sigset_t all, saved;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &saved);
  if (EndedBySignal(written)) {
    discard();
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return written;
  }
  bool placed = false;
  int error = 0;
  if (named.empty() && !replaces) {
    placed = pc::LinkUnnamed(fd, path.c_str());
    error = errno;
  } else {
    if (named.empty()) {
      for (int attempt = 0; attempt < 100 && named.empty(); ++attempt) {
        std::string candidate = FreeNameBeside(path, attempt);
        if (!SetTemporary(candidate)) break;
        if (pc::LinkUnnamed(fd, candidate.c_str())) {
          named = candidate;
        } else if (errno != EEXIST) {
          break;
        }
      }
      error = errno;
    }
    if (!named.empty()) {
      // Without an output before, the name is taken only when still free.
      placed = replaces ? rename(named.c_str(), path.c_str()) == 0
                        : renameat2(AT_FDCWD, named.c_str(), AT_FDCWD, path.c_str(),
                                    RENAME_NOREPLACE) == 0;
      error = errno;
      if (!placed) unlink(named.c_str());
    }
  }
  ClearTemporary();
  close(fd);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  if (!placed) {
    written.status = 74;
    written.reason = NotPlacedReason(error == EEXIST, std::strerror(error));
  }
  return written;
}

}  // namespace station
