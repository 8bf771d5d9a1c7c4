#include "station/image_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pc/dos_stream.h"
#include "protocol/protocol.h"
#include "run/platform_options.h"
#include "run/run_driver.h"
#include "station/run_record.h"

namespace station {
namespace {

// The transfer's line: 38400 baud, 7 data bits, even parity, 1 stop bit.
constexpr int kWireBaud = 38400;
// One start bit, 7 data bits, the parity bit and one stop bit.
constexpr int kBitsPerCharacter = 10;

constexpr char kLineFeed = '\n';
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A device error as the system shows it: "device error 2, "FORMAT ERROR   (S1, S9)"".
std::string DeviceError(int code) {
  return "device error " + std::to_string(code) + ", \"" + Trimmed(DeviceErrorTexts[code - 1]) +
         "\"";
}
// What the device answers to a line that is no S1 or S9 record: error 1 on the first line of
// the transfer, error 2 on any other; to an S1 record whose checksum is wrong, error 3.
const std::string kFirstCommandErroneous = DeviceError(1);
const std::string kFormatError = DeviceError(2);
const std::string kCommandChecksum = DeviceError(3);

// A refusal text of the transfer's, as a quoted text without its padding.
std::string Quoted(const char* text) {
  return "\"" + Trimmed(text) + "\"";
}

// The bytes that a Ctrl-Z hides from the text stream: how many follow the first one, or none.
std::size_t BytesAfterCtrlZ(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t total = 0;
  std::size_t first = std::string::npos;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (first == std::string::npos) {
      const void* found = std::memchr(chunk, pc::kCtrlZ, static_cast<std::size_t>(n));
      if (found) first = total + static_cast<std::size_t>(static_cast<const char*>(found) - chunk);
    }
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return first == std::string::npos ? 0 : total - first - 1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Shown(char c) {
  // The unsigned value keeps a byte such as 0xE9 from being widened to a negative number and
  // printed as FFFFFFE9. A space falls below 0x21 and is shown as 0x20, since it would be hard to
  // see between quotes.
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

// One line of the file, without its line feed, as the device would judge it: `length`
// characters, of which `line` holds them all, or the first 200 of a longer one.
void JudgeLine(std::size_t number, std::string_view line, std::size_t length, Report& report) {
  if (length >= kLineBufferSize) {
    report.Problem(number, std::to_string(length) +
                               " characters, a line may have at most 199 before its line feed: "
                               "the image is refused before anything is sent, " +
                               Quoted(kLineTooLongText));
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
  const std::string& refusal = number == 1 ? kFirstCommandErroneous : kFormatError;
  if (line.empty()) {
    ++report.records["other"];
    report.Problem(number, "empty line, not a record: " + refusal);
    return;
  }
  if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9') {
    ++report.records["other"];
    report.Problem(number, "not an S-record: " + refusal);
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
                               Hex(expected, 2) + (type == "S1" ? ": " + kCommandChecksum : ""));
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
  // The image as the transfer opens it: through the DOS text stream, which opens plain files
  // only and does not wait for a FIFO or a device, and with the run driver's own test of its
  // lines.
  pc::DosStream* stream = pc::DosOpen(path, "r");
  const bool lines_fit = stream != nullptr && ImageLinesFit(stream);
  if (stream == nullptr || !pc::DosRewind(stream)) {
    const int error = errno;
    if (stream != nullptr) pc::DosClose(stream);
    const bool not_plain = error == EISDIR || error == EINVAL;
    std::fprintf(errors, "flashtx: %s: %s\n", EscapeForTerminal(path).c_str(),
                 not_plain ? "not a regular file" : std::strerror(error));
    return kExitImageMissing;
  }
  const bool has_end = RunDriver.image_has_end;
  const int lines_sent = RunDriver.image_lines;

  // The file line by line, as the text stream delivers it, every line judged up to the end
  // record (the first line whose second character is '9'), where the transfer stops reading.
  // Only the first characters of a line are kept: one too long to be sent is judged by its
  // length, and a file of any size is read in little memory.
  Report report;
  std::size_t end_line = 0;
  std::size_t first_unsent = 0;
  std::size_t characters = 0;  // sent, each line with its line feed
  std::size_t line_feeds = 0;
  std::string line;
  std::size_t length = 0;
  const auto line_ends = [&] {
    const std::size_t number = ++report.lines;
    if (end_line == 0) {
      JudgeLine(number, line, length, report);
      characters += length + 1;
      if (length >= 2 && line[1] == '9') end_line = number;
    } else if (first_unsent == 0) {
      first_unsent = number;
    }
    line.clear();
    length = 0;
  };
  for (int c = pc::DosGetc(stream); c != pc::kEndOfFile; c = pc::DosGetc(stream)) {
    if (c == kLineFeed) {
      ++line_feeds;
      line_ends();
      continue;
    }
    if (line.size() < kLineBufferSize) line.push_back(static_cast<char>(c));
    ++length;
  }
  if (length > 0) line_ends();
  pc::DosClose(stream);

  // The image is refused when it is opened, as the run driver refuses it.
  const char* refusal = nullptr;
  if (!lines_fit) {
    refusal = "a line too long";
  } else if (!has_end) {
    refusal = "no end record";
    report.problems.push_back("line " + std::to_string(std::max<std::size_t>(report.lines, 1)) +
                              ": no end record (S9) in the file: the image is refused before "
                              "anything is sent, " +
                              Quoted(kNoEndRecordText));
  }
  if (first_unsent != 0) {
    report.problems.push_back("line " + std::to_string(first_unsent) +
                              ": after the end record of line " + std::to_string(end_line) +
                              "; lines " + std::to_string(first_unsent) + " to " +
                              std::to_string(report.lines) + " are not sent");
  }

  std::fprintf(out, "image: %s\n", EscapeForTerminal(path).c_str());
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
  if (end_line != 0) {
    std::fprintf(out, "end record: line %zu\n", end_line);
  } else {
    std::fprintf(out, "end record: none\n");
  }
  if (refusal == nullptr) {
    std::fprintf(out, "lines sent: %d\n", lines_sent);
    const double seconds =
        static_cast<double>(characters) * kBitsPerCharacter / static_cast<double>(kWireBaud);
    std::fprintf(out, "wire time: %.2f s (%zu characters at %d baud 7E1, %d bits each)\n", seconds,
                 characters, kWireBaud, kBitsPerCharacter);
  } else {
    std::fprintf(out, "lines sent: 0 (refused: %s)\n", refusal);
    std::fprintf(out, "wire time: none\n");
  }
  if (const std::size_t hidden = BytesAfterCtrlZ(path)) {
    std::fprintf(out,
                 "note: line %zu: a Ctrl-Z ends the data; the %zu bytes after it are not read\n",
                 line_feeds + 1, hidden);
  }
  if (!HasAcceptedExtension(path)) {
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
  return report.problems.empty() ? kExitComplete : kExitImageRefused;
}

}  // namespace station
