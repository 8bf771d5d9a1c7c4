#include "tools/unit_counter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "files/run_log.h"
#include "files/shown_text.h"
#include "run/run_driver.h"

namespace station {
namespace {

constexpr const char* kTakenMark = "\ttaken";

// The file, opened and locked, closed (and so unlocked) when this goes.
class LockedFile {
 public:
  ~LockedFile() {
    if (fd_ >= 0) close(fd_);
  }
  // Opens the file under `path` and takes the lock (shared to look, exclusive to take). A
  // station that took the lock before may have renamed a new file over the name meanwhile:
  // the lock then holds on a file no one reads any more, and the new one is opened again.
  bool Lock(const std::string& path, bool exclusive, std::string& reason) {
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
  bool Read(std::string& content, std::string& reason) {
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
  mode_t mode() const { return mode_; }

 private:
  static bool Fail(std::string& reason, const char* before = "") {
    reason = std::string(before) + std::strerror(errno);
    return false;
  }
  int fd_ = -1;
  mode_t mode_ = 0644;
};

// Puts `content` in place of the file under `path`, durably: a new file beside it, synced,
// renamed over it, and the folder synced, so that a crash leaves either the old file or the
// new one, never a part of either.
bool Replace(const std::string& path, const std::string& content, mode_t mode,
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

bool ParseCount(std::string_view text, unsigned long long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != text.npos) return false;
  errno = 0;
  value = std::strtoull(std::string(text).c_str(), nullptr, 10);
  return errno == 0;
}

// The counter's next value and the file that holds it taken; 0, or 64 with the problem.
int NextOfCounter(const std::string& content, std::string& value, std::string& next_content,
                  std::string& problem) {
  unsigned long long start = 0;
  unsigned long long step = 1;
  unsigned long long last = 0;
  bool has_start = false;
  bool has_last = false;
  std::string kept;
  std::size_t number = 0;
  for (std::size_t at = 0; at < content.size();) {
    const std::size_t end = std::min(content.find('\n', at), content.size());
    const std::string_view line = std::string_view(content).substr(at, end - at);
    at = end + 1;
    ++number;
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == line.npos || line[first] == '#') {
      kept.append(line).append("\n");
      continue;
    }
    const std::size_t blank = line.find_first_of(" \t", first);
    const std::string_view key = line.substr(first, blank - first);
    std::string_view rest = blank == line.npos ? std::string_view() : line.substr(blank);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    rest = rest.substr(0, rest.find_last_not_of(" \t\r") + 1);
    unsigned long long number_value = 0;
    if (!ParseCount(rest, number_value) || (key != "start" && key != "step" && key != "last")) {
      problem = "line " + std::to_string(number) +
                " is not \"start N\", \"step N\" or \"last N\" (whole numbers)";
      return kExitUsage;
    }
    if (key == "start") {
      start = number_value;
      has_start = true;
    } else if (key == "step") {
      step = number_value;
    } else {
      last = number_value;
      has_last = true;
      continue;  // written anew below
    }
    kept.append(line).append("\n");
  }
  if (!has_start) {
    problem = "has no \"start N\" line";
    return kExitUsage;
  }
  if (step == 0) {
    problem = "has a step of 0";
    return kExitUsage;
  }
  if (has_last && last > UINT64_MAX - step) {
    problem = "has run out: the value after " + std::to_string(last) + " is too large";
    return kExitUsage;
  }
  const unsigned long long next = has_last ? last + step : start;
  value = std::to_string(next);
  next_content = kept + "last " + value + "\n";
  return 0;
}

// The list's first value not taken yet and the file with it marked; 0, or 64 with the problem.
int NextOfList(const std::string& content, std::string& value, std::string& next_content,
               std::string& problem) {
  for (std::size_t at = 0; at < content.size();) {
    const std::size_t end = std::min(content.find('\n', at), content.size());
    std::string_view line = std::string_view(content).substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] != '#' && line.find_first_not_of(" \t") != line.npos &&
        line.find('\t') == line.npos) {
      value = std::string(line);
      next_content = content.substr(0, at) + value + kTakenMark + " " + Rfc3339Now() +
                     content.substr(at + line.size());
      return 0;
    }
    at = end + 1;
  }
  problem = "has no value left that was not taken";
  return kExitUsage;
}

}  // namespace

int NextUnit(UnitSource source, const std::string& path, bool take, const UnitJudge& judge,
             TakenUnit& unit, std::string& error) {
  const std::string named =
      std::string(source == UnitSource::kCounter ? "counter " : "unit list ") +
      EscapeForTerminal(path) + ": ";
  LockedFile file;
  std::string reason;
  std::string content;
  if (!file.Lock(path, take, reason) || !file.Read(content, reason)) {
    error = named + reason;
    return kExitDeviceUnavailable;
  }
  std::string next_content;
  const int status = source == UnitSource::kCounter
                         ? NextOfCounter(content, unit.value, next_content, reason)
                         : NextOfList(content, unit.value, next_content, reason);
  if (status != 0) {
    error = named + reason;
    return status;
  }
  if (!judge(unit.value, reason)) {
    error = named + reason;
    return kExitUsage;
  }
  if (take && !Replace(path, next_content, file.mode(), reason)) {
    error = named + reason;
    return kExitDeviceUnavailable;
  }
  unit.taken = take;
  return 0;
}

}  // namespace station
