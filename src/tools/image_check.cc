#include "tools/image_check.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>

#include "files/image_tap.h"
#include "files/shown_text.h"
#include "protocol/protocol.h"
#include "run/run_driver.h"
#include "srecord/image_data.h"
#include "srecord/srecord.h"
#include "srecord/transfer_line.h"
#include "tools/image_text.h"

namespace station {
namespace {

using srecord::kTransferLine;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kLinesShown = 5;
// Addresses an S1 record can reach (srecord::kAddressSpace); data given twice is looked for
// there.
using srecord::kAddressSpace;
using srecord::kFlashProgrammingError;

// A device error as the system shows it: "device error 2, "FORMAT ERROR   (S1, S9)"".
std::string DeviceError(int code) {
  return "device error " + std::to_string(code) + ", \"" + Trimmed(DeviceErrorTexts[code - 1]) +
         "\"";
}

std::string Quoted(const char* text) {
  return "\"" + Trimmed(text) + "\"";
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

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The judging of one image, line by line as its text arrives.
class Examiner {
 public:
  explicit Examiner(ImageFindings& findings) : f_(findings) {}

  // One line of the file: `line` holds it whole when `whole`, else its first characters;
  // `length` is its length without the line feed.
  void OnLine(std::string_view line, std::size_t length, bool whole, bool line_feed) {
    const std::size_t number = ++f_.lines;
    const std::string_view start = line.substr(0, 2);
    if (f_.end_line == 0) {
      Judge(number, line, length, whole);
      f_.characters += length + 1;
      if (srecord::IsEndRecord(start)) f_.end_line = number;
    } else if (first_ignored_ == 0) {
      first_ignored_ = number;
    }
    if (line_feed) transfer_.Line(start, length);
  }

  // The end of the data, after the last line (`start`, `length`: what came after the last line
  // feed).
  void OnEnd(std::string_view start, std::size_t length) {
    transfer_.End(start, length);
    f_.lines_sent = transfer_.lines();
    if (!transfer_.fits()) {
      f_.refusal = "a line too long";
    } else if (!transfer_.has_end()) {
      f_.refusal = "no end record";
      Problem(std::max<std::size_t>(f_.lines, 1), "no-end", 0, [&] {
        return Texts{
            "no end record (S9) in the file: the image is refused before anything is sent, " +
                Quoted(kNoEndRecordText),
            ""};
      });
    }
    if (f_.refusal == nullptr && f_.data_bytes == 0 && f_.problems.empty()) {
      // An end record alone (a build cut short, an empty export): the device would take it and
      // the run would end complete with nothing flashed. An image refused for its lines already
      // says why its data does not count.
      Problem(std::max<std::size_t>(f_.end_line, 1), "no-data", 0, [&] {
        return Texts{
            "no data: no record before the end record holds any, so a transfer "
            "would flash nothing and end complete",
            ""};
      });
    }
    if (first_ignored_ != 0) {
      const std::string lines = first_ignored_ == f_.lines
                                    ? "line " + std::to_string(f_.lines) + " comes"
                                    : "lines " + std::to_string(first_ignored_) + " to " +
                                          std::to_string(f_.lines) + " come";
      f_.notes.push_back(lines + " after the end record of line " + std::to_string(f_.end_line) +
                         ": the transfer does not send " +
                         (first_ignored_ == f_.lines ? "it" : "them"));
    }
  }

 private:
  struct Texts {
    std::string text;
    std::string detail;
  };
  // A line with a problem of `kind`; `texts` makes its words, at the kind's first line only,
  // so that a file of a million bad lines costs no more than counting them.
  // `device_error`: the device's answer to the line, when this problem is the line's verdict.
  template <typename MakeTexts>
  void Problem(std::size_t line, std::string_view kind, int device_error, MakeTexts texts) {
    ++f_.problem_lines;
    ProblemGroup* group = nullptr;
    for (ProblemGroup& known : f_.problems) {
      if (known.kind == kind) {
        group = &known;
        break;
      }
    }
    if (group == nullptr) {
      Texts made = texts();
      f_.problems.push_back(ProblemGroup{
          std::string(kind), std::move(made.text), std::move(made.detail), device_error, 0, {}});
      group = &f_.problems.back();
    }
    ++group->count;
    if (group->lines.size() < kLinesShown) group->lines.push_back(line);
  }

  // The device's answer to a line, as the report names it.
  static std::string Verdict(int code) {
    return code == 0 ? std::string("the device takes it, other tools may not") : DeviceError(code);
  }

  // One line up to the end record. What the device answers is the loader's verdict on the line
  // as it is sent (srecord::LoaderError), named once for the line with its cause; the marks
  // and blanks that keep a record from reading are named as that cause, and the record behind
  // them is judged as well, as it would be once they are gone.
  void Judge(std::size_t number, std::string_view line, std::size_t length, bool whole) {
    const bool first = number == 1;
    if (!srecord::LineFits(length)) {
      Problem(number, "long", 0, [&] {
        return Texts{
            "more than 199 characters before the line feed: the image is refused before "
            "anything is sent, " +
                Quoted(kLineTooLongText),
            std::to_string(length) +
                " characters, a line may have at most 199 before its line feed: the image is "
                "refused before anything is sent, " +
                Quoted(kLineTooLongText)};
      });
    }
    if (!whole) {
      // Longer than the count byte of any record can count: no record, whatever it begins with.
      const srecord::Record cut = srecord::Read(line.substr(0, 2));
      ++f_.records[cut.type ? cut.type - '0' : kOtherRecords];
      const int code = srecord::LoaderError(cut, first);
      Problem(number, first ? "unreadable/1" : "unreadable", code, [&] {
        return Texts{"longer than any S-record (at most 514 characters): " + Verdict(code), ""};
      });
      return;
    }
    const srecord::Record heard = srecord::Read(line);
    const int verdict = srecord::LoaderError(heard, first);

    const char* cause = nullptr;
    const char* cause_kind = nullptr;
    column_shift_ = 0;
    if (number == 1 && line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      cause = "UTF-8 byte-order mark before the record";
      cause_kind = "bom";
      line.remove_prefix(kByteOrderMark.size());
      column_shift_ = kByteOrderMark.size();
    }
    if (!line.empty() && IsBlank(line.front())) {
      if (!cause) {
        cause = "leading blank or tab";
        cause_kind = "leading-blank";
      }
      while (!line.empty() && IsBlank(line.front())) {
        line.remove_prefix(1);
        ++column_shift_;
      }
    }
    if (!line.empty() && IsBlank(line.back())) {
      if (!cause) {
        cause = "trailing blank or tab";
        cause_kind = "trailing-blank";
      }
      while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    }
    if (cause) {
      // The device answers the first line otherwise: a blank there is a kind of its own (a
      // byte-order mark stands only there).
      const bool own_kind = first && std::string_view(cause_kind) != "bom";
      Problem(number, own_kind ? std::string(cause_kind) + "/1" : cause_kind, verdict, [&] {
        return Texts{std::string(cause) + ": " + Verdict(verdict), ""};
      });
    }
    // The record behind a cause, or the line as it is sent.
    const srecord::Record record = cause ? srecord::Read(line) : heard;
    const int code = cause ? srecord::LoaderError(record, first) : verdict;
    // Only a line without a cause of its own carries the device's answer to it.
    const int answer = cause ? 0 : code;
    if (line.empty() || record.type == 0) {
      ++f_.records[kOtherRecords];
      const std::string what = line.empty() ? "empty line, not a record" : "not an S-record";
      const std::string kind = line.empty() ? "empty" : "not-record";
      Problem(number, first ? kind + "/1" : kind, answer, [&] {
        return Texts{what + ": " + Verdict(code), ""};
      });
      return;
    }
    const std::string type = std::string("S") + record.type;
    ++f_.records[record.type - '0'];
    if (record.type != '1' && record.type != '9') {
      Problem(number, first ? type + "/1" : type, answer, [&] {
        return Texts{type + " record, the device takes only S1 and S9 records: " + Verdict(code),
                     ""};
      });
      if (record.is_data() && record.read()) TakeData(number, record);
      return;
    }
    if (!record.read() && !JudgeFlaw(number, line, record, answer, code)) return;
    if (record.type == '9' && record.count != 3) {
      Problem(number, "end-size", answer, [&] {
        return Texts{"end record not of 3 bytes (address and checksum): " + Verdict(code),
                     "end record of " + std::to_string(record.count) +
                         " bytes, an S9 record holds 3 (address and checksum): " + Verdict(code)};
      });
      return;
    }
    if (!record.checksum_good()) {
      Problem(number, "checksum-" + type, answer, [&] {
        const std::string error = ": " + Verdict(code);
        return Texts{type + " checksum wrong" + error, "checksum " + Hex(record.checksum, 2) +
                                                           " wrong, the record's bytes give " +
                                                           Hex(record.sum, 2) + error};
      });
    }
    if (record.type == '9') f_.start_address = record.address;
    if (record.is_data()) TakeData(number, record);
  }

  // A record that cannot be read, with the problem named. True only for an end record too
  // short for its address, which the end record's own size rule names.
  bool JudgeFlaw(std::size_t number, std::string_view line, const srecord::Record& record,
                 int answer, int code) {
    const std::string error = ": " + Verdict(code);
    switch (record.flaw) {
      case srecord::Flaw::kNone:
      case srecord::Flaw::kNotARecord:
        return false;
      case srecord::Flaw::kBadHexDigit:
        Problem(number, "hex", answer, [&] {
          return Texts{"bad hex digit" + error,
                       "bad hex digit " + Shown(line[record.flaw_at]) + " at column " +
                           std::to_string(record.flaw_at + 1 + column_shift_) +
                           CarriageReturnNote(line, record.flaw_at) + error};
        });
        return false;
      case srecord::Flaw::kOddDigits:
        Problem(number, "odd", answer, [&] {
          return Texts{"odd number of hex digits" + error, ""};
        });
        return false;
      case srecord::Flaw::kNoCount:
        Problem(number, "no-count", answer, [&] {
          return Texts{"no byte count and checksum" + error, ""};
        });
        return false;
      case srecord::Flaw::kCountWrong: {
        const std::size_t following = record.bytes - 1;
        Problem(number, "count", answer, [&] {
          return Texts{"byte count wrong" + error,
                       "byte count " + Hex(record.count, 2) + ", but " + std::to_string(following) +
                           (following == 1 ? " byte follows it" : " bytes follow it") + error};
        });
        return false;
      }
      case srecord::Flaw::kShortAddress:
        if (record.type == '9') return true;
        Problem(number, "short", answer, [&] {
          return Texts{"too short for its address" + error, ""};
        });
        return false;
    }
    return false;
  }

  void TakeData(std::size_t number, const srecord::Record& record) {
    const std::size_t size = record.data_size;
    f_.data_bytes += size;
    if (size == 0) return;
    const std::uint64_t address = record.address;
    f_.lowest = std::min(f_.lowest, address);
    f_.highest = std::max<std::uint64_t>(f_.highest, address + size - 1);
    if (record.type == '1' && address + size > kAddressSpace) {
      // Only the whole record shows it: its address is one an S1 record can hold, its data
      // runs on past the last.
      Problem(number, "past-end", kFlashProgrammingError, [&] {
        return Texts{"S1 data runs past 0xFFFF, the last address an S1 record reaches: " +
                         DeviceError(kFlashProgrammingError),
                     "S1 data at " + Hex(address, 4) + "-" + Hex(address + size - 1, 6) +
                         " runs past 0xFFFF, the last address an S1 record reaches: " +
                         DeviceError(kFlashProgrammingError)};
      });
    }
    if (address >= kAddressSpace) return;
    if (!owner_) owner_ = std::make_unique<srecord::GivenPlaces>();
    // Unlike the image data, the check goes on with the later line as the data's owner.
    const std::uint64_t end = std::min<std::uint64_t>(address + size, kAddressSpace);
    srecord::GivenBefore given;
    const bool twice = owner_->Find(address, end, given);
    owner_->Give(address, end, number);
    if (twice) {
      Problem(number, "overlap", 0, [&] {
        return Texts{"data at addresses that an earlier line gave too",
                     "data at " + Hex(given.first, 4) +
                         (given.last > given.first ? "-" + Hex(given.last, 4) : "") +
                         " was given before by line " + std::to_string(given.earlier)};
      });
    }
  }

  ImageFindings& f_;
  srecord::TransferLines transfer_;
  std::unique_ptr<srecord::GivenPlaces> owner_;  // the line that last gave each address's data
  std::size_t first_ignored_ = 0;
  std::size_t column_shift_ = 0;
};

// The longest line that can still be a record: "S", the type, 256 bytes in hex.
constexpr std::size_t kKeptLine = 2 + 2 * (srecord::kMostBytes + 1);

}  // namespace

ImageFindings ExamineImage(const std::string& path, ImageIdentity* identity) {
  ImageFindings findings;
  findings.path = path;
  ImageText text;
  if (!text.Open(path)) {
    findings.open_error = errno;
    findings.status = kExitImageMissing;
    return findings;
  }
  Examiner examiner(findings);
  std::string line;
  std::size_t length = 0;
  std::string_view block;
  while (text.Next(block)) {
    while (!block.empty()) {
      const auto* feed = static_cast<const char*>(std::memchr(block.data(), '\n', block.size()));
      const std::size_t part = feed ? static_cast<std::size_t>(feed - block.data()) : block.size();
      if (line.size() < kKeptLine)
        line.append(block.data(), std::min(part, kKeptLine - line.size()));
      length += part;
      if (!feed) break;
      examiner.OnLine(line, length, length <= kKeptLine, true);
      line.clear();
      length = 0;
      block.remove_prefix(part + 1);
    }
  }
  if (text.failed()) {
    findings.open_error = errno;
    findings.status = kExitImageMissing;
    return findings;
  }
  if (identity) findings.changed = IdentifyImage(text.descriptor(), text.status(), *identity);
  if (length > 0) examiner.OnLine(line, length, length <= kKeptLine, false);
  examiner.OnEnd(std::string_view(line).substr(0, 2), length);
  if (text.ctrl_z() && text.bytes_after_ctrl_z() > 0) {
    const std::size_t line_feeds = findings.lines - (length > 0 ? 1 : 0);
    findings.notes.push_back(
        "line " + std::to_string(line_feeds + 1) + ": a Ctrl-Z ends the data; the " +
        std::to_string(text.bytes_after_ctrl_z()) + " bytes after it are not read");
  }
  if (!HasAcceptedExtension(path.c_str())) {
    findings.notes.push_back(
        "the name does not end in .ppr or .a21; a transfer refuses it (exit 5)");
  }
  findings.status = findings.problems.empty() ? kExitComplete : kExitImageRefused;
  return findings;
}

std::string ProblemText(const ProblemGroup& group) {
  if (group.count == 1) {
    return "line " + std::to_string(group.lines[0]) + ": " +
           (group.detail.empty() ? group.text : group.detail);
  }
  std::string text = "lines ";
  for (std::size_t i = 0; i < group.lines.size(); ++i) {
    if (i > 0) text += i + 1 == group.count ? " and " : ", ";
    text += std::to_string(group.lines[i]);
  }
  if (group.count > group.lines.size()) {
    text += " and " + std::to_string(group.count - group.lines.size()) + " more";
  }
  text += ": " + group.text;
  if (!group.detail.empty()) {
    text += " (line " + std::to_string(group.lines[0]) + ": " + group.detail + ")";
  }
  return text;
}

}  // namespace station
