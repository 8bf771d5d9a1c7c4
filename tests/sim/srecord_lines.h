// Record lines for the simulated device's tests, built with their S-record checksums.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/srecord_image.h"

namespace sim_test {

// "S" type, count, the 16-bit address, data and the checksum, with a line feed.
inline std::string Record(char type, std::uint16_t address, const std::vector<std::uint8_t>& data) {
  return srecord_image::Record(type, address, data) + "\n";
}

inline std::string S1(std::uint16_t address, const std::vector<std::uint8_t>& data) {
  return srecord_image::S1(address, data, "\n");
}

inline const std::string kS9 = "S9030000FC\n";

}  // namespace sim_test
