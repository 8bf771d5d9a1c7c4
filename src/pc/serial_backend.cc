/*
 * Turns line settings into short text, taking the parity letter from the parity's name.
 */
#include "pc/serial_backend.h"

#include <cctype>
#include <iterator>

namespace pc {

const char* ParityName(Parity parity) {
  static constexpr const char* kParityNames[] = {"no", "odd", "even", "mark", "space"};
  const auto index = static_cast<unsigned>(parity);
  // A value outside the enum gives "?", which Describe() then shows as the parity letter.
  return index < std::size(kParityNames) ? kParityNames[index] : "?";
}

std::string LineSettings::Describe() const {
  std::string text = std::to_string(baud);
  text += ' ';
  text += static_cast<char>('0' + data_bits % 10);
  text += static_cast<char>(std::toupper(static_cast<unsigned char>(ParityName(parity)[0])));
  text += static_cast<char>('0' + stop_bits % 10);
  return text;
}

}  // namespace pc
