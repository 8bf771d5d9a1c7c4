/*
 * Turns an option text such as 0x0100:be4 into a format, a value into that format's bytes, and
 * writes bytes into the text of an S-record image. ParseUnitData keeps the width within its
 * encoding's limit and the last byte within 0xFFFF; the later steps don't check this again, so a
 * format has to come through it first. The bytes from EncodeUnitValue then go to PatchImage with
 * the format's address. No state is kept between calls, and a refused text or value comes back as
 * false with the reason in `error`.
 */
#include "files/unit_data.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/shown_text.h"
#include "srecord/srecord.h"

namespace station {
namespace {

constexpr std::uint32_t kHighestAddress = 0xFFFF;
constexpr int kMostAscii = 64;

struct EncodingName {
  const char* prefix;
  UnitEncoding encoding;
  int most;
};
// ParseUnitData takes the first prefix that matches, so no prefix may be the beginning of another.
constexpr EncodingName kEncodings[] = {
    {"le", UnitEncoding::kLittleEndian, 8},
    {"be", UnitEncoding::kBigEndian, 8},
    {"ascii", UnitEncoding::kAscii, kMostAscii},
    {"bcd", UnitEncoding::kBcd, 8},
};

// A whole number in decimal, or in hex after 0x; false for anything else or above `most`.
bool ParseWhole(const std::string& text, std::uint64_t most, std::uint64_t& value) {
  // strtoull would also take leading blanks and a sign, and would wrap "-1" to a huge number; a
  // digit in front rules these out.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  // Base 10 is given outright, so "010" is ten and not octal. A bare "0x" is read as decimal,
  // stops at the x and is refused.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || *end != 0 || parsed > most) return false;
  value = parsed;
  return true;
}

// A number as a unit's value may be written: as ParseWhole takes it, or as hex bytes between
// colons or dashes, the most significant first (a MAC: 00:1B:44:11:3A:B7).
bool ParseUnitNumber(const std::string& text, std::uint64_t most, std::uint64_t& value) {
  if (text.find_first_of(":-") == std::string::npos) return ParseWhole(text, most, value);
  std::uint64_t number = 0;
  std::size_t bytes = 0;
  // Each step covers two digits and a separator. Running up to text.size() itself makes a trailing
  // separator fail, since "00:" has no digits at 3. Every separator must equal the first, and a
  // ninth byte is refused before the shift could push the first one out. "01:1B" gives 0x01, then
  // 0x011B, which is 283.
  for (std::size_t at = 0; at <= text.size(); at += 3, ++bytes) {
    if (at + 2 > text.size() || srecord::HexValue(text[at]) < 0 ||
        srecord::HexValue(text[at + 1]) < 0 || bytes == 8 ||
        (at + 2 < text.size() && text[at + 2] != text[2])) {
      return false;
    }
    number = number << 8 | srecord::HexByte(text, at);
  }
  // The value counts, not how many bytes were written: 00:00:05 is 5 and fits a width of 1.
  if (number > most) return false;
  value = number;
  return true;
}

std::string Hex4(std::uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
  return text;
}

const char* PrefixOf(UnitEncoding encoding) {
  for (const EncodingName& name : kEncodings) {
    if (name.encoding == encoding) return name.prefix;
  }
  return "";
}

// The line of the file from `at` on: its characters up to the line feed, a CR before it not
// counted, and where the next line begins.
struct FileLine {
  std::string_view text;
  std::string_view ending;  // "\r\n", "\n" or empty at the end of the data
  std::size_t next = 0;
};

FileLine LineAt(std::string_view data, std::size_t at) {
  FileLine line;
  const std::size_t feed = data.find('\n', at);
  const std::size_t end = feed == std::string_view::npos ? data.size() : feed;
  std::size_t text_end = end;
  // A CR is dropped only right before a line feed; on a last line without one it stays in the
  // text. For "ab\r\n" the text is "ab", the ending "\r\n" and next is 4. Text and ending together
  // always span everything from `at` to next, which lets PatchImage copy lines without loss.
  if (feed != std::string_view::npos && end > at && data[end - 1] == '\r') --text_end;
  line.text = data.substr(at, text_end - at);
  line.ending = data.substr(text_end, feed == std::string_view::npos ? 0 : end + 1 - text_end);
  line.next = feed == std::string_view::npos ? data.size() : feed + 1;
  return line;
}

// Overwrites two characters that must already exist, so a line never changes its length.
void PutHexByte(std::string& line, std::size_t at, unsigned value, bool lower) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = lower ? kLower : kUpper;
  line[at] = digits[(value >> 4) & 0x0F];
  line[at + 1] = digits[value & 0x0F];
}

}  // namespace

bool ParseUnitData(const std::string& text, UnitDataFormat& format, std::string& error) {
  const std::size_t colon = text.find(':');
  const std::string quoted = "\"" + EscapeForTerminal(text) + "\"";
  if (colon == std::string::npos) {
    error = "option --unit-data takes ADDRESS:FORMAT (0x0100:be4), not " + quoted;
    return false;
  }
  std::uint64_t address = 0;
  if (!ParseWhole(text.substr(0, colon), kHighestAddress, address)) {
    error = "option --unit-data: the address of " + quoted + " is not one from 0x0000 to 0xFFFF";
    return false;
  }
  const std::string name = text.substr(colon + 1);
  for (const EncodingName& encoding : kEncodings) {
    const std::size_t length = std::strlen(encoding.prefix);
    std::uint64_t width = 0;
    if (name.compare(0, length, encoding.prefix) != 0) continue;
    const std::string digits = name.substr(length);
    // ParseWhole would accept 0 and hex such as 0x4; refusing a leading zero excludes both, and
    // "be04" with them.
    if (digits.empty() || digits[0] == '0' ||
        !ParseWhole(digits, static_cast<std::uint64_t>(encoding.most), width)) {
      error = "option --unit-data: " + std::string(encoding.prefix) + " takes a width from 1 to " +
              std::to_string(encoding.most) + " bytes, not " + quoted;
      return false;
    }
    // The last byte counts, not the one after it: 0xFFFC:be4 ends at 0xFFFF and passes, 0xFFFE:le4
    // would end at 0x10001. `format` is written only after this check, so a refused text leaves it
    // as it was.
    if (address + width - 1 > kHighestAddress) {
      error = "option --unit-data: " + quoted + " reaches past 0xFFFF";
      return false;
    }
    format.address = static_cast<std::uint32_t>(address);
    format.encoding = encoding.encoding;
    format.width = static_cast<int>(width);
    return true;
  }
  error = "option --unit-data: the format of " + quoted +
          " is none of leN, beN (N bytes, 1 to 8), asciiN (1 to 64), bcdN (1 to 8)";
  return false;
}

std::string DescribeUnitData(const UnitDataFormat& format) {
  return Hex4(format.address) + "-" + Hex4(format.address + format.width - 1) + " " +
         PrefixOf(format.encoding) + std::to_string(format.width);
}

bool EncodeUnitValue(const UnitDataFormat& format, const std::string& value,
                     std::vector<std::uint8_t>& bytes, std::string& error) {
  const std::string quoted = "\"" + EscapeForTerminal(value) + "\"";
  const std::string name = PrefixOf(format.encoding) + std::to_string(format.width);
  const auto width = static_cast<std::size_t>(format.width);
  // Sized and zeroed before the value is checked: after a failure `bytes` holds zeros, so the
  // result must be tested before they are used.
  bytes.assign(width, 0);
  switch (format.encoding) {
    case UnitEncoding::kLittleEndian:
    case UnitEncoding::kBigEndian: {
      // Shifting a 64-bit number by 64 is undefined, so width 8 has its own limit. Width 2 gives
      // 65535.
      const std::uint64_t most = width == 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * width)) - 1;
      std::uint64_t number = 0;
      if (!ParseUnitNumber(value, most, number)) {
        error = "the unit " + quoted + " is no number that fits " + name + " (0 to " +
                std::to_string(most) + ")";
        return false;
      }
      for (std::size_t i = 0; i < width; ++i) {
        // Step i takes the i-th byte from the least significant end. For 0x0102 in be2, step 0
        // puts 0x02 at index 1 and step 1 puts 0x01 at index 0.
        const std::size_t at = format.encoding == UnitEncoding::kLittleEndian ? i : width - 1 - i;
        bytes[at] = static_cast<std::uint8_t>(number >> (8 * i));
      }
      return true;
    }
    case UnitEncoding::kAscii:
      for (const char c : value) {
        // Bytes from 0x80 up are refused whether char is signed (they are negative) or not (they
        // exceed 0x7E).
        if (c < 0x20 || c > 0x7E) {
          error = "the unit " + quoted + " holds a character that is not printable ASCII";
          return false;
        }
      }
      if (value.size() > width) {
        error = "the unit " + quoted + " is longer than " + name + " (" + std::to_string(width) +
                " characters)";
        return false;
      }
      // What the value doesn't fill stays NUL from the assign above; an empty value is accepted
      // and gives NULs only.
      std::memcpy(bytes.data(), value.data(), value.size());
      return true;
    case UnitEncoding::kBcd: {
      const bool digits = !value.empty() && value.find_first_not_of("0123456789") == value.npos;
      if (!digits || value.size() > 2 * width) {
        error = "the unit " + quoted + " is not " + std::to_string(2 * width) +
                " decimal digits or fewer, as " + name + " holds";
        return false;
      }
      // Padding to the full digit count lets the loop take pairs: "123" in bcd2 becomes "0123" and
      // then 0x01 0x23.
      const std::string padded = std::string(2 * width - value.size(), '0') + value;
      for (std::size_t i = 0; i < width; ++i) {
        bytes[i] =
            static_cast<std::uint8_t>((padded[2 * i] - '0') << 4 | (padded[2 * i + 1] - '0'));
      }
      return true;
    }
  }
  return false;
}

// Copies the image line by line, overwriting the data bytes that fall in the range and noting them
// in `covered`; addresses no record covered get records of their own at the end. An address that
// occurs in two records is changed in both.
ImagePatch PatchImage(std::string_view file, std::uint32_t address,
                      const std::vector<std::uint8_t>& bytes) {
  ImagePatch patch;
  const std::size_t ctrl_z = file.find('\x1a');
  // `data` is a prefix of `file`, so one offset serves both, and the rest can be copied from
  // `file` at the end.
  const std::string_view data = file.substr(0, ctrl_z);
  std::vector<bool> covered(bytes.size(), false);
  const auto change = [&](long number, const std::string& line, bool added) {
    patch.lines.push_back(number);
    patch.changes.push_back("line " + std::to_string(number) + ": " + line +
                            (added ? " (added)" : ""));
  };

  long number = 0;
  // Where the image has no data at an address, a record of its own carries it: before the end
  // record, with the end record's line end.
  const auto add_missing = [&](std::string_view ending) {
    // Each unbroken run of uncovered bytes becomes one record. With four bytes of which the middle
    // two are covered, bytes 0 and 3 get a record each. A run of 64 bytes, the widest format,
    // still fits one S1 record.
    for (std::size_t first = 0; first < bytes.size();) {
      std::size_t last = first;
      if (!covered[first]) {
        while (last + 1 < bytes.size() && !covered[last + 1]) ++last;
        const std::string record = srecord::S1Record(static_cast<std::uint16_t>(address + first),
                                                     bytes.data() + first, last - first + 1);
        patch.text += record;
        patch.text += ending;
        change(++number, record, true);
      }
      first = last + 1;
    }
  };

  std::size_t at = 0;
  bool ended = false;
  while (at < data.size() && !ended) {
    const FileLine line = LineAt(data, at);
    if (srecord::IsEndRecord(line.text)) {
      add_missing(line.ending.empty() ? std::string_view("\n") : line.ending);
      ended = true;
    }
    ++number;
    std::string text(line.text);
    const srecord::Record record = srecord::Read(line.text);
    bool changed = false;
    // A record with a bad checksum is copied untouched, as a new checksum would hide its damage.
    // Its addresses don't count as covered.
    if (!ended && record.checksum_good() && record.is_data()) {
      // Type and count take four characters, then two for each address byte: with a two-byte
      // address the data starts at 8.
      const std::size_t data_at = 4 + 2 * static_cast<std::size_t>(record.address_size);
      // New digits follow the line's own case; a line without lower-case hex letters gets
      // capitals.
      const bool lower = text.find_first_of("abcdef", 2) != std::string::npos;
      for (std::size_t i = 0; i < record.data_size; ++i) {
        const std::uint64_t byte_address = record.address + i;
        if (byte_address < address || byte_address >= address + bytes.size()) continue;
        const std::size_t index = static_cast<std::size_t>(byte_address - address);
        PutHexByte(text, data_at + 2 * i, bytes[index], lower);
        covered[index] = true;
        changed = true;
      }
      if (changed) {
        // The sum runs over count, address and new data, stopping before the old checksum, whose
        // complement is then stored. In S10501000102 the bytes 05, 01, 00, 01 and 02 add up to 09,
        // so the checksum is F6.
        unsigned sum = 0;
        for (std::size_t i = 2; i + 2 < 4 + 2 * record.count; i += 2) {
          sum += srecord::HexByte(text, i);
        }
        PutHexByte(text, 2 + 2 * record.count, ~sum & 0xFF, lower);
        change(number, text, false);
      }
    }
    patch.text += text;
    patch.text += line.ending;
    at = line.next;
  }
  // No end record (an image the check refuses): what it lacks goes after its last line.
  if (!ended) {
    // Without this, an added record would run on from an unfinished last line.
    if (!patch.text.empty() && patch.text.back() != '\n') patch.text += '\n';
    add_missing("\n");
    at = data.size();
  }
  // Whatever follows the end record, and a Ctrl-Z with all behind it, is kept unchanged.
  patch.text.append(file.substr(at));
  return patch;
}

}  // namespace station
