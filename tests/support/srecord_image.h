// S-records built with their counts and checksums, for the tests that send or check an image,
// and images of S1 records from address 0 on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace srecord_image {

inline std::string Hex(unsigned byte) {
  static const char kDigits[] = "0123456789ABCDEF";
  return {kDigits[(byte >> 4) & 0x0F], kDigits[byte & 0x0F]};
}

// "S", the `type` digit ('1', '9', ...), the count, the address in `address_bytes` bytes, the
// data and the checksum, with no line end.
inline std::string Record(char type, std::uint32_t address, const std::vector<std::uint8_t>& data,
                          int address_bytes = 2) {
  const unsigned count = static_cast<unsigned>(address_bytes + data.size() + 1);
  unsigned sum = count;
  std::string line = std::string("S") + type + Hex(count);
  for (int i = address_bytes - 1; i >= 0; --i) {
    const unsigned byte = (address >> (8 * i)) & 0xFF;
    line += Hex(byte);
    sum += byte;
  }
  for (std::uint8_t byte : data) {
    line += Hex(byte);
    sum += byte;
  }
  return line + Hex(~sum & 0xFF);
}

// An S1 record of `data` at `address`, ended by `eol`.
inline std::string S1(std::uint16_t address, const std::vector<std::uint8_t>& data,
                      const std::string& eol) {
  return Record('1', address, data) + eol;
}

// `records` records of 16 bytes, wrapping in the 64 KiB; byte i of record r is r + i.
inline std::string SixteenByteRecords(int records, const std::string& eol) {
  std::string image;
  for (int r = 0; r < records; ++r) {
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 16; ++i) data.push_back(static_cast<std::uint8_t>(r + i));
    image += S1(static_cast<std::uint16_t>(r * 16), data, eol);
  }
  return image;
}

// `records` records of the bytes 01 02 03 04 and the S9 end record, in CR LF lines.
inline std::string FourByteImage(int records) {
  std::string image;
  for (int r = 0; r < records; ++r) {
    image += S1(static_cast<std::uint16_t>(r * 4), {1, 2, 3, 4}, "\r\n");
  }
  return image + "S9030000FC\r\n";
}

}  // namespace srecord_image
