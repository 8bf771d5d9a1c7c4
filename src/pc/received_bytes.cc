/*
 * Bytes join at the tail and leave at the head, and each removal lowers a nonzero early count.
 */
#include "pc/received_bytes.h"

namespace pc {

void ReceivedBytes::Push(std::uint8_t value, std::uint8_t errors, Nanos arrived) {
  bool lost = false;
  if (count_ == ring_.size()) {
    head_ = (head_ + 1) % ring_.size();
    --count_;
    if (early_ > 0) --early_;
    ++overruns_;
    lost = true;
  }
  At(count_) = ReceivedByte{value, errors, arrived};
  ++count_;
  // Flagged after the store, because with a capacity of one the new byte is itself the oldest.
  if (lost) At(0).errors |= kRxOverrun;
}

bool ReceivedBytes::Take(ReceivedByte& out) {
  if (count_ == 0) return false;
  out = At(0);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  if (early_ > 0) --early_;
  return true;
}

void ReceivedBytes::LineLeft(Nanos end) {
  // Recounted from the oldest, stopping at the first later arrival.
  early_ = 0;
  while (early_ < count_ && At(early_).arrived <= end) ++early_;
}

}  // namespace pc
