// The line an image travels on to the device, whatever the setup says: 38400 baud, 7 data bits,
// even parity, 1 stop bit. The transfer sets it on the port, the image check reckons an image's
// wire time from it and the simulated device listens for the image at it.
#pragma once

namespace srecord {

struct LineFormat {
  int baud = 0;
  int data_bits = 0;
  char parity = 'N';  // 'N', 'E' or 'O'
  int stop_bits = 0;
  // A character on the wire: its start bit, data bits, parity bit and stop bits.
  constexpr int BitsPerCharacter() const {
    return 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits;
  }
};

inline constexpr LineFormat kTransferLine = {38400, 7, 'E', 1};

}  // namespace srecord
