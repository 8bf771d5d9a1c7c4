// What a host serial device has received and the UART has not taken yet: a ring of bytes with
// the time each arrived. A byte that comes into a full ring drops the oldest, and the byte
// then first is flagged with an overrun, as an 8250 flags the character after the one it lost.
// The ring also knows how many of its first bytes had arrived before a line had left the wire
// (LineLeft): the far end cannot have sent those as an answer to that line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pc/clock.h"
#include "pc/serial_backend.h"

namespace pc {

class ReceivedBytes {
 public:
  explicit ReceivedBytes(std::size_t capacity) : ring_(capacity) {}

  void Push(std::uint8_t value, std::uint8_t errors, Nanos arrived);
  // The oldest byte, if any.
  bool Take(ReceivedByte& out);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // The line has left at `end`: the bytes held that had arrived by then are counted as early.
  void LineLeft(Nanos end);
  // How many of the bytes held, from the oldest, came before the last line's end.
  std::size_t early() const { return early_ < count_ ? early_ : count_; }
  // Bytes dropped because nobody took them in time.
  unsigned long overruns() const { return overruns_; }

 private:
  ReceivedByte& At(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }

  std::vector<ReceivedByte> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t early_ = 0;
  unsigned long overruns_ = 0;
};

}  // namespace pc
