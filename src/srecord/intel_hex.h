// The Intel HEX record, as toolchains write it: ":", the count, the 16-bit offset, the type,
// the data and a checksum that makes every byte of the record add up to zero. Types 00 (data),
// 01 (end of file), 02 (extended segment address), 03 (start segment address), 04 (extended
// linear address) and 05 (start linear address).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace srecord {

enum class HexFlaw {
  kNone,
  kNoColon,      // the line does not begin with ':'
  kBadHexDigit,  // at `flaw_at`
  kOddDigits,
  kTooShort,     // fewer than count, offset, type and checksum
  kCountWrong,   // the count byte does not count the data
  kChecksum,     // the bytes do not add up to zero
  kUnknownType,  // a type above 05
  kSizeWrong,    // a type 01-05 record with the wrong number of data bytes
};

struct HexRecord {
  HexFlaw flaw = HexFlaw::kNoColon;
  std::size_t flaw_at = 0;
  unsigned type = 0;
  unsigned offset = 0;
  std::size_t data_size = 0;
  std::array<std::uint8_t, 255> data{};
  unsigned checksum = 0;  // as written
  unsigned sum = 0;       // what it should be

  // The big-endian value of the data (the address of types 02-05).
  std::uint32_t Value() const;
};

// The record of one line, without its line end.
HexRecord ReadIntelHex(std::string_view line);
// What the flaw is, in words ("checksum 0x12 wrong, the record's bytes give 0x34").
std::string HexFlawText(const HexRecord& record, std::string_view line);

}  // namespace srecord
