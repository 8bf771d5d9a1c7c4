#include "files/run_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "files/json_text.h"
#include "host/signals.h"
#include "pc/utf8.h"
#include "version.h"

namespace station {
namespace {

nlohmann::ordered_json OrNull(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The shape of a log line: 2 added the host, tag, unit, the image's absolute path and its
// change, the bytes received early, the port that went away, the box dismissed by a signal,
// the power-cycle command's signal, and the escaped form of texts that are not UTF-8; 3 the
// board's own data ("unit_data", the image's "sent_sha256"), in runs that write it.
constexpr int kLogVersion = 3;

}  // namespace

bool IsUtf8(const std::string& text) {
  char32_t code = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = pc::DecodeUtf8(text, at, code);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string EscapeNonUtf8(const std::string& text) {
  std::string out;
  char32_t code = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = pc::DecodeUtf8(text, at, code);
    if (length == 0) {
      const auto byte = static_cast<unsigned char>(text[at]);
      pc::AppendHexEscape(out, byte);
      ++at;
    } else if (text[at] == '\\') {
      out += "\\\\";
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

std::string RunLogLine(const RunReport& r) {
  using Json = nlohmann::ordered_json;
  Json image = Json::object();
  PutText(image, "path", r.image_path);
  PutText(image, "absolute_path", r.image_absolute_path, true);
  image["size"] = OrNull(r.image_size);
  image["sha256"] = OrNull(r.image_sha256);
  image["changed"] = OrNull(r.image_change);
  if (!r.unit_data.empty()) image["sent_sha256"] = OrNull(r.sent_sha256);
  image["start_address"] = OrNull(r.start_address);
  Json port = nullptr;
  if (!r.port_label.empty()) {
    port = Json{{"label", r.port_label}};
    PutText(port, "device", r.port_device);
    PutText(port, "by_id", r.port_by_id, true);
  }
  Json setup = nullptr;
  if (!r.setup_file.empty()) {
    setup = Json::object();
    PutText(setup, "file", r.setup_file);
    static constexpr const char* kFields[] = {"peripheral",  "baud_rate", "parity",
                                              "word_length", "stop_bits", "port"};
    for (int field = 0; field < 6; ++field) PutText(setup, kFields[field], r.setup[field]);
    setup["line"] = OrNull(r.setup_line);
  }
  Json command = nullptr;
  if (!r.power_cycle_command.empty()) {
    command = Json::object();
    PutText(command, "command", r.power_cycle_command);
    command["started"] = r.power_cycle_command_started;
    command["status"] = OrNull(r.power_cycle_command_status);
    command["signal"] = OrNull(r.power_cycle_command_signal);
  }
  Json gone = nullptr;
  if (!r.port_gone.empty()) gone = Json{{"port", r.port_gone}, {"line", r.port_gone_line}};
  Json line = {
      {"log_version", kLogVersion},
      {"version", FLASHTX_VERSION},
      {"mode", r.mode},
  };
  PutText(line, "host", r.host, true);
  PutText(line, "tag", r.tag, true);
  PutText(line, "unit", r.unit, true);
  if (!r.unit_data.empty()) {
    Json unit_data = {{"at", r.unit_data}, {"source", r.unit_source}};
    PutText(unit_data, "file", r.unit_file, true);
    unit_data["spent"] = r.unit_spent;
    line["unit_data"] = unit_data;
  }
  line["start"] = r.start;
  line["end"] = r.end;
  line["duration_s"] = std::round(r.duration_seconds * 1000) / 1000;
  line["image"] = image;
  line["lines_sent"] = r.lines_sent;
  line["lines_total"] = r.lines_total;
  line["port"] = port;
  line["setup"] = setup;
  PutText(line, "outcome", r.outcome);
  line["exit_status"] = r.exit_status;
  line["device_error"] = OrNull(r.device_error);
  line["line"] = r.line;
  line["counts"] = {{"reset_tries", r.reset_tries},   {"tries", r.tries},
                    {"no_reply", r.no_reply},         {"checksum_errors", r.checksum_errors},
                    {"erase_pauses", r.erase_pauses}, {"received_early", r.received_early},
                    {"owed_waits", r.owed_waits}};
  line["port_gone"] = gone;
  line["dismissed_by_signal"] = OrNull(r.dismissed_by_signal);
  line["power_cycle_command"] = command;
  line["trace_error"] = OrNull(r.trace_error);
  line["image_problems"] = r.image_problems;
  return JsonLine(line);
}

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
  error = reason;
  if (done > 0) {
    error += " (" + std::to_string(done) + " of " + std::to_string(text.size()) +
             " bytes of the line written)";
  }
  return false;
}

std::string Rfc3339Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long long millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);  // +0100
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03lld%.3s:%.2s", date, millis, zone, zone + 3);
  return text;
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
