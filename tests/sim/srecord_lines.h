// Record lines for the simulated device's tests, built with their S-record checksums.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim_test {

inline std::string Hex(unsigned byte) {
  static const char kDigits[] = "0123456789ABCDEF";
  return {kDigits[(byte >> 4) & 0x0F], kDigits[byte & 0x0F]};
}

// "S" type, count, the 16-bit address, data and the checksum, with a line feed.
inline std::string Record(char type, std::uint16_t address, const std::vector<std::uint8_t>& data) {
  const unsigned count = static_cast<unsigned>(data.size() + 3);
  unsigned sum = count + (address >> 8) + (address & 0xFF);
  std::string line = std::string("S") + type + Hex(count) + Hex(address >> 8) + Hex(address);
  for (std::uint8_t byte : data) {
    line += Hex(byte);
    sum += byte;
  }
  return line + Hex(~sum & 0xFF) + "\n";
}

inline std::string S1(std::uint16_t address, const std::vector<std::uint8_t>& data) {
  return Record('1', address, data);
}

inline const std::string kS9 = "S9030000FC\n";

}  // namespace sim_test
