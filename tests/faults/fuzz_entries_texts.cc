// The fuzz entries of the texts a station writes: the run log's line, and the escapes of every
// text that reaches a terminal, standard error or the log. Each aborts when an invariant does
// not hold: what reaches a terminal holds no control, what reaches the log is one line of JSON,
// and every escape can be read back to the bytes it was made from.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "faults/fuzz_entries.h"
#include "files/run_log.h"
#include "files/shown_text.h"
#include "host/terminal.h"
#include "host/wire_trace.h"
#include "pc/utf8.h"
#include "tools/image_check.h"
#include "tools/image_report.h"

namespace fuzz_entries {
namespace {

// The fuzzed bytes as texts separated by NUL bytes, as many as asked (missing ones empty).
std::vector<std::string> Split(const std::uint8_t* data, std::size_t size, std::size_t count) {
  std::vector<std::string> texts(count);
  std::size_t field = 0;
  for (std::size_t i = 0; i < size && field < count; ++i) {
    if (data[i] == 0) {
      ++field;
    } else {
      texts[field].push_back(static_cast<char>(data[i]));
    }
  }
  return texts;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// No raw bidirectional control: inside a JSON string each is a \\u escape.
bool HoldsNoBidiControl(std::string_view text) {
  char32_t code = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = pc::DecodeUtf8(text, at, code);
    if (length == 0) return true;  // no character at all: not UTF-8, checked elsewhere
    if (code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
        (code >= 0x2066 && code <= 0x2069)) {
      return false;
    }
    at += length;
  }
  return true;
}

// Reads \\ and \xHH back; false where the text holds another backslash sequence.
bool Unescape(std::string_view text, std::string& bytes) {
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes.push_back('\\');
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && HexValue(text[i + 2]) >= 0 &&
               HexValue(text[i + 3]) >= 0) {
      bytes.push_back(static_cast<char>(HexValue(text[i + 2]) * 16 + HexValue(text[i + 3])));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

void CheckLogged(const nlohmann::json& object, const char* key, const std::string& text) {
  FUZZ_CHECK(object.contains(key) && object[key].is_string());
  const std::string logged = object[key].get<std::string>();
  const std::string escaped_key = std::string(key) + "_escaped";
  if (station::IsUtf8(text)) {
    FUZZ_CHECK(logged == text);
    FUZZ_CHECK(!object.contains(escaped_key));
  } else {
    FUZZ_CHECK(object.contains(escaped_key) && object[escaped_key] == true);
    std::string bytes;
    FUZZ_CHECK(Unescape(logged, bytes));
    FUZZ_CHECK(bytes == text);
  }
}

}  // namespace

bool ShowsNoControl(std::string_view text) {
  char32_t code = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = pc::DecodeUtf8(text, at, code);
    if (length == 0 || pc::IsTerminalControl(code)) return false;
    at += length;
  }
  return true;
}

void RunLogLineText(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> texts = Split(data, size, 12);
  station::RunReport report;
  report.mode = "batch";
  report.image_path = texts[0];
  report.port_label = "COM1";
  report.port_device = texts[1];
  report.port_by_id = texts[2];
  report.setup_file = texts[3].empty() ? "B.cfg" : texts[3];
  for (int field = 0; field < 6; ++field) report.setup[field] = texts[4 + field];
  report.power_cycle_command = texts[10];
  report.outcome = EscapeForTerminal(texts[11]);
  if (size > 0) report.exit_status = data[size - 1];
  const std::string line = station::RunLogLine(report);
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  FUZZ_CHECK(station::IsUtf8(line));
  const nlohmann::json run = nlohmann::json::parse(line, nullptr, false);
  FUZZ_CHECK(run.is_object());
  CheckLogged(run["image"], "path", report.image_path);
  CheckLogged(run["port"], "device", report.port_device);
  if (!report.port_by_id.empty()) CheckLogged(run["port"], "by_id", report.port_by_id);
  CheckLogged(run["setup"], "file", report.setup_file);
  static constexpr const char* kFields[] = {"peripheral",  "baud_rate", "parity",
                                            "word_length", "stop_bits", "port"};
  for (int field = 0; field < 6; ++field) {
    CheckLogged(run["setup"], kFields[field], report.setup[field]);
  }
  if (!report.power_cycle_command.empty()) {
    CheckLogged(run["power_cycle_command"], "command", report.power_cycle_command);
  }
  FUZZ_CHECK(run["outcome"] == report.outcome);
  FUZZ_CHECK(run["exit_status"] == report.exit_status);
}

void TextEscapes(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string bytes;

  // The terminal and standard error: no control, and the bytes can be read back.
  const std::string shown = EscapeForTerminal(text);
  FUZZ_CHECK(ShowsNoControl(shown));
  FUZZ_CHECK(Unescape(shown, bytes) && bytes == text);

  // The log: UTF-8 kept, the rest read back.
  const std::string logged = station::EscapeNonUtf8(text);
  FUZZ_CHECK(station::IsUtf8(logged));
  FUZZ_CHECK(Unescape(logged, bytes) && bytes == text);
  if (station::IsUtf8(text) && text.find('\\') == std::string::npos) FUZZ_CHECK(logged == text);

  // The window title, on a UTF-8 terminal and on an 8-bit one.
  const std::string title = host::Terminal::SafeInControlSequence(text, true);
  FUZZ_CHECK(ShowsNoControl(title));
  const std::string title8 = host::Terminal::SafeInControlSequence(text, false);
  FUZZ_CHECK(title8.size() == text.size());
  for (unsigned char byte : title8) FUZZ_CHECK(!pc::IsTerminalControl(byte));

  // The wire trace: printable ASCII only, one escape per byte.
  std::string traced;
  for (std::uint8_t byte : std::string_view(text).substr(0, 256)) {
    const std::string escape = host::EscapeTraceByte(byte);
    for (unsigned char c : escape) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
    traced += escape;
  }
}

void CheckJsonNames(const std::uint8_t* data, std::size_t size) {
  // The name up to the first NUL (a name of one component, as a file system takes it), the
  // image's bytes after it.
  const std::vector<std::string> texts = Split(data, size, 2);
  std::string name = texts[0].substr(0, 200);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "x";
  const char* folder_env = std::getenv("TMPDIR");
  const std::string folder = std::string(folder_env && *folder_env ? folder_env : "/tmp") +
                             "/flashtx_fuzz_json_" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/" + name;
  const bool exists = (size % 7) != 0;  // a missing image has its report too
  if (exists) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    std::fwrite(texts[1].data(), 1, texts[1].size(), file);
    FUZZ_CHECK(std::fclose(file) == 0);
  }
  char* report = nullptr;
  std::size_t report_size = 0;
  std::FILE* out = open_memstream(&report, &report_size);
  std::FILE* errors = std::fopen("/dev/null", "w");
  FUZZ_CHECK(out != nullptr && errors != nullptr);
  const int status = station::CheckImages({path}, true, out, errors);
  std::fclose(out);
  std::fclose(errors);
  const std::string line(report, report_size);
  std::free(report);
  if (exists) std::remove(path.c_str());
  FUZZ_CHECK(status == 0 || status == 4 || status == 7);
  FUZZ_CHECK(!line.empty() && line.find('\n') == line.size() - 1);
  FUZZ_CHECK(station::IsUtf8(line));
  FUZZ_CHECK(HoldsNoBidiControl(line));
  const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
  FUZZ_CHECK(object.is_object());
  CheckLogged(object, "image", path);
  FUZZ_CHECK(object["exit_status"] == status);
}

}  // namespace fuzz_entries
