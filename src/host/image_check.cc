#include "host/image_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace host {
namespace {

constexpr int kCheckPassed = 0;
constexpr int kImageMissing = 4;
constexpr int kImageRefused = 7;

// The transfer's line buffer: 199 characters and the line feed.
constexpr std::size_t kLineBufferSize = 200;
// The transfer's line: 38400 baud, 7 data bits, even parity, 1 stop bit.
constexpr int kWireBaud = 38400;
constexpr int kBitsPerCharacter = 10;

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr char kCtrlZ = 0x1A;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// What the device answers to a line that is no S1 or S9 record: error 1 on the first line of
// the transfer, error 2 on any other.
constexpr const char* kFirstCommandErroneous = "device error 1, \"FIRST COMAND ERRONEOUS\"";
constexpr const char* kFormatError = "device error 2, \"FORMAT ERROR   (S1, S9)\"";
constexpr const char* kCommandChecksum = "device error 3, \"ERRONEOUS (S1) COMMAND CHK\"";

struct ImageText {
  std::string text;              // as the text stream delivers it
  std::size_t ctrl_z_line = 0;   // the line a Ctrl-Z ended the data in, or 0
  std::size_t after_ctrl_z = 0;  // bytes of the file after that Ctrl-Z
};

// Reads the whole file as a DOS text stream. false, with errno, when it cannot be read.
bool ReadImageText(int fd, ImageText& image) {
  std::string raw;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  image.text.reserve(raw.size());
  std::size_t line = 1;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == kCtrlZ) {
      image.ctrl_z_line = line;
      image.after_ctrl_z = raw.size() - i - 1;
      break;
    }
    if (c == kCarriageReturn && i + 1 < raw.size() && raw[i + 1] == kLineFeed) continue;
    if (c == kLineFeed) ++line;
    image.text.push_back(c);
  }
  return true;
}

// How the transfer reads the text: each line up to its line feed, at most 199 characters and a
// line feed (the 200th character of a longer line is lost and reading goes on after it), the
// last line of a file without its line feed given one, and a lone line feed when the end of the
// file is met at once. It stops after a line whose second character is '9'.
struct Sending {
  std::size_t lines = 0;       // lines sent
  std::size_t characters = 0;  // characters sent, line feeds included
  std::size_t consumed = 0;    // characters of the text read
  bool end_record = false;     // stopped at a line whose second character is '9'
  std::size_t end_offset = 0;  // where that line began in the text
};

Sending SimulateSending(const std::string& text) {
  Sending sending;
  std::size_t at = 0;
  for (;;) {
    const std::size_t start = at;
    std::size_t length = 0;  // characters stored, the line feed included
    char second = 0;
    bool end_of_file = false;
    for (;;) {
      if (at >= text.size()) {
        end_of_file = true;
        ++length;  // the read that met the end stores a character, replaced by the line feed
        break;
      }
      const char c = text[at++];
      ++length;
      if (length == 2) second = c;
      if (c == kLineFeed || length == kLineBufferSize) break;
    }
    ++sending.lines;
    sending.characters += length;
    if (length >= 2 && second == '9') {
      sending.end_record = true;
      sending.end_offset = start;
      break;
    }
    if (end_of_file) break;
  }
  sending.consumed = at;
  return sending;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  char text[16];
  if (byte >= 0x21 && byte < 0x7F) {
    std::snprintf(text, sizeof text, "'%c'", c);
  } else {
    std::snprintf(text, sizeof text, "0x%02X", byte);
  }
  return text;
}

std::string Hex(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool HasTransferExtension(const std::string& path) {
  if (path.size() < 4) return false;
  std::string extension = path.substr(path.size() - 4);
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return extension == ".ppr" || extension == ".a21";
}

struct Report {
  std::size_t lines = 0;
  std::map<std::string, std::size_t> records;  // "S0" .. "S9", "other"
  std::uint64_t data_bytes = 0;
  std::uint64_t lowest = UINT64_MAX;
  std::uint64_t highest = 0;
  std::vector<std::string> problems;

  void Problem(std::size_t line, const std::string& text) {
    problems.push_back("line " + std::to_string(line) + ": " + text);
  }
};

// One line of the file, without its line feed, as the device would judge it.
void JudgeLine(std::size_t number, std::string_view line, Report& report) {
  if (line.size() >= kLineBufferSize) {
    report.Problem(number, std::to_string(line.size()) +
                               " characters, a line may have at most 199 before its line feed; "
                               "the transfer would cut it in two");
    ++report.records["other"];
    return;
  }
  std::size_t column = 1;  // of the line's first character left
  if (number == 1 && line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    report.Problem(number, "UTF-8 byte-order mark before the record");
    line.remove_prefix(kByteOrderMark.size());
    column += kByteOrderMark.size();
  }
  if (!line.empty() && IsBlank(line.front())) {
    report.Problem(number, "leading blank or tab");
    while (!line.empty() && IsBlank(line.front())) {
      line.remove_prefix(1);
      ++column;
    }
  }
  if (!line.empty() && IsBlank(line.back())) {
    report.Problem(number, "trailing blank or tab");
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  }
  const char* refusal = number == 1 ? kFirstCommandErroneous : kFormatError;
  if (line.empty()) {
    ++report.records["other"];
    report.Problem(number, std::string("empty line, not a record: ") + refusal);
    return;
  }
  if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9') {
    ++report.records["other"];
    report.Problem(number, std::string("not an S-record: ") + refusal);
    return;
  }
  const std::string type(line.substr(0, 2));
  ++report.records[type];
  if (type != "S1" && type != "S9") {
    report.Problem(number, type + " record, the device takes only S1 and S9 records: " + refusal);
  }

  // The bytes: count, address, data, checksum.
  std::vector<unsigned> bytes;
  for (std::size_t i = 2; i < line.size(); ++i) {
    if (HexValue(line[i]) < 0) {
      report.Problem(
          number, "bad hex digit " + Shown(line[i]) + " at column " + std::to_string(column + i));
      return;
    }
  }
  if ((line.size() - 2) % 2 != 0) {
    report.Problem(number, "odd number of hex digits");
    return;
  }
  for (std::size_t i = 2; i < line.size(); i += 2) {
    bytes.push_back(static_cast<unsigned>(HexValue(line[i]) * 16 + HexValue(line[i + 1])));
  }
  if (bytes.size() < 2) {
    report.Problem(number, "no byte count and checksum");
    return;
  }
  if (bytes[0] != bytes.size() - 1) {
    const std::size_t following = bytes.size() - 1;
    report.Problem(number, "byte count " + Hex(bytes[0], 2) + ", but " + std::to_string(following) +
                               (following == 1 ? " byte follows it" : " bytes follow it"));
    return;
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
  const unsigned expected = ~sum & 0xFF;
  if (bytes.back() != expected) {
    report.Problem(number, "checksum " + Hex(bytes.back(), 2) + " wrong, the record's bytes give " +
                               Hex(expected, 2) +
                               (type == "S1" ? std::string(": ") + kCommandChecksum : ""));
  }
  if (type == "S9" && bytes.size() != 4) {
    report.Problem(number,
                   "end record of " + std::to_string(bytes.size() - 1) +
                       " bytes, an S9 record holds 3 (address and checksum): " + kFormatError);
    return;
  }
  int address_size = 0;
  if (type == "S1") address_size = 2;
  if (type == "S2") address_size = 3;
  if (type == "S3") address_size = 4;
  if (address_size == 0) return;
  if (bytes.size() < static_cast<std::size_t>(address_size) + 2) {
    report.Problem(number, "too short for its address");
    return;
  }
  std::uint64_t address = 0;
  for (int i = 1; i <= address_size; ++i) address = address * 256 + bytes[i];
  const std::size_t data = bytes.size() - address_size - 2;
  report.data_bytes += data;
  if (data > 0) {
    report.lowest = std::min(report.lowest, address);
    report.highest = std::max<std::uint64_t>(report.highest, address + data - 1);
  }
}

}  // namespace

int CheckImage(const char* path, std::FILE* out, std::FILE* errors) {
  // Not blocking: a FIFO or a device given by mistake is refused, not waited on.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(errors, "flashtx: %s: %s\n", path, std::strerror(errno));
    return kImageMissing;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    std::fprintf(errors, "flashtx: %s: not a regular file\n", path);
    ::close(fd);
    return kImageMissing;
  }
  ImageText image;
  const bool read_ok = ReadImageText(fd, image);
  const int read_errno = errno;
  ::close(fd);
  if (!read_ok) {
    std::fprintf(errors, "flashtx: %s: %s\n", path, std::strerror(read_errno));
    return kImageMissing;
  }

  const Sending sending = SimulateSending(image.text);
  Report report;
  std::size_t end_line = 0;
  std::size_t first_unsent = 0;
  std::size_t at = 0;
  while (at < image.text.size()) {
    std::size_t stop = image.text.find(kLineFeed, at);
    if (stop == std::string::npos) stop = image.text.size();
    const std::size_t number = ++report.lines;
    if (!sending.end_record || at < sending.consumed) {
      JudgeLine(number, std::string_view(image.text).substr(at, stop - at), report);
      if (sending.end_record && at <= sending.end_offset && sending.end_offset <= stop) {
        end_line = number;
      }
    } else if (first_unsent == 0) {
      first_unsent = number;
    }
    at = stop + 1;
  }
  if (!sending.end_record) {
    report.problems.push_back("line " + std::to_string(std::max<std::size_t>(report.lines, 1)) +
                              ": no end record (S9) in the file: the image is refused before "
                              "anything is sent, \"NO END RECORD IN IMAGE\"");
  }
  if (first_unsent != 0) {
    report.problems.push_back("line " + std::to_string(first_unsent) +
                              ": after the end record of line " + std::to_string(end_line) +
                              "; lines " + std::to_string(first_unsent) + " to " +
                              std::to_string(report.lines) + " are not sent");
  }

  std::fprintf(out, "image: %s\n", path);
  std::fprintf(out, "lines: %zu\n", report.lines);
  std::string records;
  for (const auto& [type, count] : report.records) {
    if (type == "other") continue;
    records += (records.empty() ? "" : ", ") + type + " " + std::to_string(count);
  }
  if (report.records.count("other")) {
    records += (records.empty() ? "" : ", ") + std::string("other ") +
               std::to_string(report.records["other"]);
  }
  std::fprintf(out, "records: %s\n", records.empty() ? "none" : records.c_str());
  std::fprintf(out, "data bytes: %llu\n", static_cast<unsigned long long>(report.data_bytes));
  if (report.lowest <= report.highest) {
    const int digits = report.highest > 0xFFFFFF ? 8 : report.highest > 0xFFFF ? 6 : 4;
    std::fprintf(out, "address range: %s-%s\n", Hex(report.lowest, digits).c_str(),
                 Hex(report.highest, digits).c_str());
  } else {
    std::fprintf(out, "address range: none\n");
  }
  if (sending.end_record) {
    std::fprintf(out, "end record: line %zu\n", end_line);
  } else {
    std::fprintf(out, "end record: none\n");
  }
  if (sending.end_record) {
    std::fprintf(out, "lines sent: %zu\n", sending.lines);
    const double seconds = static_cast<double>(sending.characters) * kBitsPerCharacter /
                           static_cast<double>(kWireBaud);
    std::fprintf(out, "wire time: %.2f s (%zu characters at %d baud 7E1, %d bits each)\n", seconds,
                 sending.characters, kWireBaud, kBitsPerCharacter);
  } else {
    // Without an end record the transfer refuses the image when it opens it.
    std::fprintf(out, "lines sent: 0 (refused: no end record)\n");
    std::fprintf(out, "wire time: none\n");
  }
  if (image.ctrl_z_line != 0 && image.after_ctrl_z > 0) {
    std::fprintf(out,
                 "note: line %zu: a Ctrl-Z ends the data; the %zu bytes after it are not read\n",
                 image.ctrl_z_line, image.after_ctrl_z);
  }
  if (!HasTransferExtension(path)) {
    std::fprintf(out,
                 "note: the name does not end in .ppr or .a21; a transfer refuses it (exit 5)\n");
  }
  for (const std::string& problem : report.problems) {
    std::fprintf(out, "problem: %s\n", problem.c_str());
  }
  if (report.problems.empty()) {
    std::fprintf(out, "result: ok\n");
  } else {
    std::fprintf(out, "result: refused, %zu problem%s\n", report.problems.size(),
                 report.problems.size() == 1 ? "" : "s");
  }
  std::fflush(out);
  return report.problems.empty() ? kCheckPassed : kImageRefused;
}

}  // namespace host
