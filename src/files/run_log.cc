/*
 * Turns a run's report into the one JSON line for the run log, with the text and time helpers
 * around it. RunLogLine builds the nested objects first and then sets them into the line in the
 * order a reader sees, because ordered_json keeps the order of insertion. Names go through
 * PutText, which escapes what is not UTF-8; absent values become null through OrNull.
 */
#include "files/run_log.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "files/json_text.h"
#include "files/run_log_host.h"
#include "pc/utf8.h"
#include "version.h"

namespace station {
namespace {

// An empty text becomes null; any other goes in without the escaping that PutText gives.
nlohmann::ordered_json OrNull(const std::string& text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& value) {
  // Only a missing value is null: a status of 0 is written as 0.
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
    // A length of 0 marks a malformed byte; going on with it would leave `at` in place and loop
    // forever. An empty text passes.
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
      // Unsigned, because a plain char may be negative from 0x80 up. Only this one byte is passed
      // over, so a good character right after it is still decoded whole.
      const auto byte = static_cast<unsigned char>(text[at]);
      pc::AppendHexEscape(out, byte);
      ++at;
    } else if (text[at] == '\\') {
      // Doubled so that a backslash in the text is not taken for an escape: the byte 0x80 becomes
      // \x80, while those four characters as text become \\x80.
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
  // Left out altogether, not null, in a run without unit data.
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
    // Position ties the two arrays together: setup[1] is written as baud_rate, so a new order in
    // one needs the same in the other.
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
  // Rounded to whole milliseconds: 1.23456 becomes 1234.56, then 1235, and is written as 1.235.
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

std::string PartlyWrittenLine(std::string reason, std::size_t done, std::size_t length) {
  // With nothing written the reason stands alone. The length includes the line end that Append may
  // put before the line.
  if (done > 0) {
    reason += " (" + std::to_string(done) + " of " + std::to_string(length) +
              " bytes of the line written)";
  }
  return reason;
}

std::string Rfc3339Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so both belong to one moment.
  const long long millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  const long offset_minutes = LocalTime(seconds, local);
  // The sign is split off first, as / and % would carry it into both parts: -210 minutes gives
  // '-', 3 and 30, so -03:30. An offset of 0 gives +00:00.
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03lld%c%02ld:%02ld", date, millis,
                offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

}  // namespace station
