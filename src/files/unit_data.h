// A board's own data (its serial number, a MAC, a calibration key) written into the image as
// it is sent: where it goes and in which form (--unit-data ADDRESS:FORMAT), the bytes a value
// gives, and the image text with those bytes in place. The records that cover the addresses
// get the new data bytes and their checksums, every other character of the file stays as it
// is, and where the image has no data at an address a record is added before the end record.
//
// Formats: le1..le8 and be1..be8 (a number of 1 to 8 bytes, little or big endian), ascii1 ..
// ascii64 (printable ASCII, padded with NUL bytes to its width, refused when longer), bcd1 ..
// bcd8 (decimal digits two a byte, the most significant first, padded with leading zeros).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace station {

enum class UnitEncoding { kLittleEndian, kBigEndian, kAscii, kBcd };

struct UnitDataFormat {
  std::uint32_t address = 0;
  UnitEncoding encoding = UnitEncoding::kBigEndian;
  int width = 0;  // bytes
};

// "0x0100:be4"; false with the reason ("0xFFFE:le4 reaches past 0xFFFF").
bool ParseUnitData(const std::string& text, UnitDataFormat& format, std::string& error);
// "0x0100-0x0103 be4".
std::string DescribeUnitData(const UnitDataFormat& format);
// The bytes a value gives: a number (decimal, hex after 0x, or hex bytes between colons or
// dashes, the most significant first, as a MAC is written) for le and be, decimal digits
// for bcd, the text itself for ascii. False with the reason when it does not fit the format.
bool EncodeUnitValue(const UnitDataFormat& format, const std::string& value,
                     std::vector<std::uint8_t>& bytes, std::string& error);

// What patching an image did.
struct ImagePatch {
  std::string text;  // the file's bytes with the value in place
  // The lines (counted from 1, as the transfer counts them) that changed or were added.
  std::vector<long> lines;
  // For the check: "line 5: S1130100...", each line as it is sent, "(added)" after an added one.
  std::vector<std::string> changes;
};

// Writes `bytes` at `address` into the image whose file holds `file` (CR LF or LF line ends,
// maybe a Ctrl-Z after the data). Records are read as the transfer reads lines: up to the end
// record, which the added records come before, and up to a Ctrl-Z.
ImagePatch PatchImage(std::string_view file, std::uint32_t address,
                      const std::vector<std::uint8_t>& bytes);

}  // namespace station
