/*
 * Turns a finished run's report into one line of JSON, appends it to the log file, and gathers
 * facts that such a report needs. RunLogLine only builds text and touches no file. RunLog owns the
 * descriptor and writes that text, so Open must succeed before Append is called. The remaining
 * functions stand alone: they tell the time, measure and hash an image, and look up a serial
 * port's stable name. Failures come back as false, with a reason where the caller can use one, or
 * as an empty string.
 */
#include "station/run_log.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "version.h"

namespace station {
namespace {

nlohmann::ordered_json OrNull(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

// Only a missing value gives null: an exit status of 0 is logged as 0, so the two stay distinct.
template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string RunLogLine(const RunReport& r) {
  using Json = nlohmann::ordered_json;
  // The whole port object stays null without a label, and setup and command below work the same
  // way with their file and command text.
  Json port = nullptr;
  if (!r.port_label.empty()) {
    port =
        Json{{"label", r.port_label}, {"device", r.port_device}, {"by_id", OrNull(r.port_by_id)}};
  }
  Json setup = nullptr;
  if (!r.setup_file.empty()) {
    setup = Json{{"file", r.setup_file}, {"peripheral", r.setup[0]},    {"baud_rate", r.setup[1]},
                 {"parity", r.setup[2]}, {"word_length", r.setup[3]},   {"stop_bits", r.setup[4]},
                 {"port", r.setup[5]},   {"line", OrNull(r.setup_line)}};
  }
  Json command = nullptr;
  if (!r.power_cycle_command.empty()) {
    command = Json{{"command", r.power_cycle_command},
                   {"started", r.power_cycle_command_started},
                   {"exit_status", OrNull(r.power_cycle_command_status)}};
  }
  // An ordered_json keeps its keys in the order written here. The duration is rounded to
  // milliseconds: 12.34567 becomes 12345.67, then 12346, then 12.346.
  const Json line = {
      {"version", FLASHTX_VERSION},
      {"mode", r.mode},
      {"start", r.start},
      {"end", r.end},
      {"duration_s", std::round(r.duration_seconds * 1000) / 1000},
      {"image",
       {{"path", r.image_path},
        {"size", OrNull(r.image_size)},
        {"sha256", OrNull(r.image_sha256)}}},
      {"lines_sent", r.lines_sent},
      {"lines_total", r.lines_total},
      {"port", port},
      {"setup", setup},
      {"outcome", r.outcome},
      {"exit_status", r.exit_status},
      {"device_error", OrNull(r.device_error)},
      {"line", r.line},
      {"counts",
       {{"reset_tries", r.reset_tries},
        {"tries", r.tries},
        {"no_reply", r.no_reply},
        {"checksum_errors", r.checksum_errors},
        {"erase_pauses", r.erase_pauses}}},
      {"power_cycle_command", command},
      {"trace_error", OrNull(r.trace_error)},
      {"image_problems", r.image_problems},
  };
  // Invalid UTF-8 in a path is replaced rather than ending the program.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

RunLog::~RunLog() {
  if (fd_ >= 0) close(fd_);
}

bool RunLog::Open(const std::string& path, std::string& error) {
  // O_NONBLOCK makes a FIFO without a reader fail at once instead of hanging the run, O_NOCTTY
  // keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
  // programs the process executes.
  fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

// Repeats the write only when a signal stopped it before any byte went out. A short write is
// reported and not continued, because the rest could land behind another station's line.
bool RunLog::Append(const std::string& line, std::string& error) {
  ssize_t written;
  do {
    written = write(fd_, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(line.size())) return true;
  error = written < 0 ? std::strerror(errno) : "only part of the line was written";
  return false;
}

std::string Rfc3339Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so both parts belong to one moment; 1234567
  // ms leaves 567.
  const long long millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);  // +0100
  char text[64];
  // The zone "+0100" is split to gain its colon: the first three characters give "+01", and those
  // from index 3 give "00".
  std::snprintf(text, sizeof text, "%s.%03lld%.3s:%.2s", date, millis, zone, zone + 3);
  return text;
}

// Both results are set only after the whole file was read, so a failure leaves the caller's values
// as they were.
bool FileDigest(const std::string& path, long long& size, std::string& sha256) {
  // Without blocking: the image may be a FIFO, which is no image.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat status {};
  // Asks about the open descriptor, not the path, so the file checked is the file read.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return false;
  }
  sha256_ctx context;
  sha256_init(&context);
  unsigned char buffer[65536];
  long long total = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    sha256_update(&context, static_cast<std::size_t>(n), buffer);
    // The size is the sum of the bytes hashed, so size and digest describe the same content.
    total += n;
  }
  close(fd);
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  sha256.clear();
  for (unsigned char byte : digest) {
    // High half first: the byte 0xA7 becomes "a7".
    sha256 += kHex[byte >> 4];
    sha256 += kHex[byte & 0x0F];
  }
  size = total;
  return true;
}

// Resolves the device and each entry's link to their final paths and compares those. When the
// folder is missing, the iterator starts at its end and the result is empty.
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
