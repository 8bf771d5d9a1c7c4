// What the kernel's PARMRK makes of a tty's input, decoded: a byte received with a parity or
// framing error comes as 0xFF 0x00 byte (a break as 0xFF 0x00 0x00), a real 0xFF as 0xFF 0xFF,
// and a mark may be split across reads.
#pragma once

#include <cstdint>

namespace host {

struct DecodedByte {
  std::uint8_t value = 0;
  std::uint8_t errors = 0;  // pc::kRx* bits
  bool operator==(const DecodedByte&) const = default;
};

class ParmrkDecoder {
 public:
  // Takes the next byte read; gives 0, 1 or 2 bytes received into `out`. `parity` tells
  // whether the line has parity: the kernel marks parity and framing errors alike, and without
  // parity only the framing can have been wrong.
  int Feed(std::uint8_t byte, bool parity, DecodedByte out[2]);
  void Reset() { state_ = kPlain; }

 private:
  enum State { kPlain, kAfterPrefix, kMarked };
  State state_ = kPlain;
};

}  // namespace host
