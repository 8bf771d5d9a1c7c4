#include "pc/serial_backend.h"

namespace pc {

std::string LineSettings::Describe() const {
  static constexpr char kParityLetters[] = {'N', 'O', 'E', 'M', 'S'};
  const auto parity_index = static_cast<unsigned>(parity);
  std::string text = std::to_string(baud);
  text += ' ';
  text += static_cast<char>('0' + data_bits % 10);
  text += parity_index < sizeof kParityLetters ? kParityLetters[parity_index] : '?';
  text += static_cast<char>('0' + stop_bits % 10);
  return text;
}

}  // namespace pc
