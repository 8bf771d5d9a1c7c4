/*
 * Reads one line of Intel HEX text into a HexRecord and puts a flaw found there into words.
 * ReadIntelHex stops at the first flaw, so the fields after that point keep their defaults.
 * HexFlawText needs the same line the record was read from, because it fetches the bad character
 * by its index.
 */
#include "srecord/intel_hex.h"

#include <cstdio>

#include "srecord/srecord.h"

namespace srecord {
namespace {

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
  return text;
}

// The data bytes each type of record holds (-1: any number).
int DataSizeOfType(unsigned type) {
  switch (type) {
    case 0x00:
      return -1;
    case 0x01:
      return 0;
    case 0x02:
    case 0x04:
      return 2;
    default:
      return 4;
  }
}

}  // namespace

std::uint32_t HexRecord::Value() const {
  std::uint32_t value = 0;
  // Data 12 34 gives 0x1234; bytes past the fourth are left out, as the result holds 32 bits.
  for (std::size_t i = 0; i < data_size && i < 4; ++i) value = (value << 8) | data[i];
  return value;
}

HexRecord ReadIntelHex(std::string_view line) {
  HexRecord record;
  if (line.empty() || line[0] != ':') return record;
  if (const std::size_t bad = FirstNonHexDigit(line, 1); bad < line.size()) {
    record.flaw = HexFlaw::kBadHexDigit;
    record.flaw_at = bad;
    return record;
  }
  if ((line.size() - 1) % 2 != 0) {
    record.flaw = HexFlaw::kOddDigits;
    return record;
  }
  const std::size_t bytes = (line.size() - 1) / 2;
  // Five bytes is a record without data: the count, two of offset, the type and the checksum.
  if (bytes < 5) {
    record.flaw = HexFlaw::kTooShort;
    return record;
  }
  const auto byte = [&](std::size_t k) { return HexByte(line, 1 + 2 * k); };
  const unsigned count = byte(0);
  // The count comes from one byte, so this match also limits the data to 255 bytes, the size of
  // the array filled below.
  if (count != bytes - 5) {
    record.flaw = HexFlaw::kCountWrong;
    return record;
  }
  record.offset = byte(1) * 256 + byte(2);
  record.type = byte(3);
  record.data_size = count;
  unsigned sum = count + byte(1) + byte(2) + record.type;
  for (std::size_t i = 0; i < count; ++i) {
    record.data[i] = static_cast<std::uint8_t>(byte(4 + i));
    sum += record.data[i];
  }
  record.checksum = byte(4 + count);
  // For :0100000041BE the bytes before the checksum add up to 0x42, and 0x100 - 0x42 is 0xBE. The
  // outer mask turns 0x100 into 0 when the sum's low byte is 0.
  record.sum = (0x100 - (sum & 0xFF)) & 0xFF;
  // The checksum is judged before the type and the size, so a damaged type byte is reported as a
  // wrong checksum, not as an unknown type.
  if (record.checksum != record.sum) {
    record.flaw = HexFlaw::kChecksum;
  } else if (record.type > 0x05) {
    record.flaw = HexFlaw::kUnknownType;
  } else if (DataSizeOfType(record.type) >= 0 &&
             static_cast<int>(count) != DataSizeOfType(record.type)) {
    record.flaw = HexFlaw::kSizeWrong;
  } else {
    record.flaw = HexFlaw::kNone;
  }
  return record;
}

std::string HexFlawText(const HexRecord& record, std::string_view line) {
  switch (record.flaw) {
    case HexFlaw::kNone:
      return "";
    case HexFlaw::kNoColon:
      return "not an Intel HEX record (no ':')";
    case HexFlaw::kBadHexDigit: {
      const char c = line[record.flaw_at];
      char text[64];
      std::snprintf(text, sizeof text, "bad hex digit at column %zu", record.flaw_at + 1);
      // Blanks and control or non-ASCII characters are not quoted; for them the column alone is
      // given.
      return text + std::string(c >= 0x21 && c < 0x7F ? std::string(" ('") + c + "')" : "");
    }
    case HexFlaw::kOddDigits:
      return "odd number of hex digits";
    case HexFlaw::kTooShort:
      return "too short for a record";
    case HexFlaw::kCountWrong:
      return "byte count does not count the data";
    case HexFlaw::kChecksum:
      return "checksum " + Hex2(record.checksum) + " wrong, the record's bytes give " +
             Hex2(record.sum);
    case HexFlaw::kUnknownType:
      return "record type " + Hex2(record.type) + " unknown (00 to 05 are read)";
    case HexFlaw::kSizeWrong:
      return "record type " + Hex2(record.type) + " of " + std::to_string(record.data_size) +
             " data bytes, it holds " + std::to_string(DataSizeOfType(record.type));
  }
  return "";
}

}  // namespace srecord
