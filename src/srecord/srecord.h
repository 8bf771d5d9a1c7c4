// The Motorola S-record as every part of the program reads it: the transfer (which line ends the
// image, which line is too long to send), the image check, the converter and the simulated
// device's loader. Plain functions over text, below every layer, so that one rule is written
// once and each caller reaches it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace srecord {

// The end record: a line whose second character is '9'. The transfer sends it as the last
// line and reads no further; what comes after it in the file is never sent.
bool IsEndRecord(std::string_view line);

// The transfer sends a line whole only when its line buffer of 200 characters holds it with its
// line feed: at most 199 characters before the line feed.
inline constexpr std::size_t kLongestLine = 199;
inline bool LineFits(std::size_t length) {
  return length <= kLongestLine;
}

// The lines of an image as the transfer reads them when it opens the image: every line up to
// the end record is sent, and the image is refused when a line before it is too long or when
// there is none. A file that does not end with a line feed sends its last characters as a line;
// one that does sends the lone line feed after it. Fed line by line; `start` holds at least the
// first two characters of a line that has them.
class TransferLines {
 public:
  // A line ended by a line feed, of `length` characters without it. A caller that stops
  // reading a line once it is longer than kLongestLine passes the length read so far.
  void Line(std::string_view start, std::size_t length);
  // The end of the data, with the characters after the last line feed (maybe none).
  void End(std::string_view start, std::size_t length);

  // No more lines matter: the end record or a line too long was read, or the data ended.
  bool done() const { return done_; }
  bool fits() const { return fits_; }
  bool has_end() const { return has_end_; }
  int lines() const { return lines_; }  // the lines the transfer sends, when it sends any

 private:
  bool done_ = false;
  bool fits_ = true;
  bool has_end_ = false;
  int lines_ = 0;
};

// What keeps a line from being read as a record, in the order they are looked for.
enum class Flaw {
  kNone,
  kNotARecord,    // not "S" and a digit (an empty line too)
  kBadHexDigit,   // at `flaw_at`
  kOddDigits,     // an odd number of hex digits after the type
  kNoCount,       // fewer than two bytes: no count and checksum
  kCountWrong,    // the count byte does not count the bytes after it
  kShortAddress,  // fewer bytes than the record type's address and a checksum
};

inline constexpr std::size_t kMostBytes = 255;  // what a count byte can count

// One line read as an S-record: type, count, address, data and checksum.
struct Record {
  char type = 0;  // the digit after the 'S' ('0' .. '9'), or 0 for no S-record
  Flaw flaw = Flaw::kNotARecord;
  std::size_t flaw_at = 0;  // the index in the line of a bad hex digit
  std::size_t bytes = 0;    // the bytes after the type, as read (at most kMostBytes + 1 kept)
  unsigned count = 0;       // the count byte as written
  int address_size = 0;     // bytes of address for the type: 2, 3 or 4 (0 for S4)
  std::uint32_t address = 0;
  std::size_t data_size = 0;
  std::array<std::uint8_t, kMostBytes> data;  // the first data_size bytes hold the data
  unsigned checksum = 0;                      // as written
  unsigned sum = 0;                           // what the record's bytes give

  bool read() const { return flaw == Flaw::kNone; }
  bool checksum_good() const { return read() && checksum == sum; }
  bool is_data() const { return type == '1' || type == '2' || type == '3'; }
  bool is_count() const { return type == '5' || type == '6'; }
  bool is_start() const { return type == '7' || type == '8' || type == '9'; }
};

// The record of one line, without its line end.
Record Read(std::string_view line);
// The address bytes an S-record type carries (S0, S1, S5, S9: 2; S2, S6, S8: 3; S3, S7: 4).
int AddressSize(char type);

// The device's loader takes S1 data records and the S9 end record only. Its answer to a line,
// flash aside: 0 when it takes it; 1 ("first command erroneous") for anything else as the
// first line of the transfer; 2 ("format error") for any other record type later, for a line
// it cannot read, and for an S9 record that is not of three bytes with a good checksum; 3 for
// an S1 record whose checksum is wrong.
inline constexpr int kFirstCommandErroneous = 1;
inline constexpr int kFormatError = 2;
inline constexpr int kCommandChecksum = 3;
// Beyond the record itself: data that the device cannot program where the record puts it
// (outside its flash; S1 data that runs past 0xFFFF is outside any).
inline constexpr int kFlashProgrammingError = 4;
int LoaderError(const Record& record, bool first_line);

// The value of a hex digit (either case), or -1.
int HexValue(char c);
// The index of the first character from `from` on that is no hex digit, or the text's size.
std::size_t FirstNonHexDigit(std::string_view text, std::size_t from);
// The byte of the two hex digits at text[at], text[at + 1], both known to be hex digits.
inline unsigned HexByte(std::string_view text, std::size_t at) {
  return static_cast<unsigned>(HexValue(text[at]) * 16 + HexValue(text[at + 1]));
}

// An S1 record of `size` bytes at `address` and an S9 record with `start`, without a line end.
std::string S1Record(std::uint16_t address, const std::uint8_t* data, std::size_t size);
std::string S9Record(std::uint16_t start);

// The most data an S1 record carries in a line the transfer sends whole: "S1", the count, the
// address, the data and the checksum in 199 characters.
inline constexpr std::size_t kMostS1Data = (kLongestLine - 2 - 2 - 4 - 2) / 2;

}  // namespace srecord
