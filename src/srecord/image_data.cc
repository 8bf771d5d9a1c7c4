/*
 * Keeps one data byte and one place number for each address of the 64 KiB space, and hands the
 * stored bytes out again as runs. The place array alone decides what counts as given, since the
 * byte array starts uninitialised. Add settles clashes before it writes, and ForEachPiece searches
 * only between the lowest and highest address given.
 */
#include "srecord/image_data.h"

#include <algorithm>

namespace srecord {

ImageData::ImageData()
    : bytes_(new std::uint8_t[kAddressSpace]),
      place_(std::make_unique<std::uint32_t[]>(kAddressSpace)) {}

ImageData::Added ImageData::Add(std::uint64_t address, const std::uint8_t* data, std::size_t size,
                                std::uint64_t place, Trouble& trouble) {
  if (size == 0) return Added::kAdded;
  const std::uint64_t end = address + size;
  if (end > kAddressSpace) {
    // Four bytes at 0xFFFE give end 0x10002, so the trouble runs from 0x10000 to 0x10001.
    trouble.first = std::max(address, kAddressSpace);
    trouble.last = end - 1;
    return Added::kAbove;
  }
  bool clash = false;
  for (std::uint64_t a = address; a < end; ++a) {
    if (place_[a] == 0) continue;
    if (!clash) {
      clash = true;
      trouble.first = a;
      trouble.earlier = place_[a];
    }
    trouble.last = a;
  }
  if (clash) return Added::kGivenBefore;
  for (std::size_t i = 0; i < size; ++i) {
    bytes_[address + i] = data[i];
    place_[address + i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(place, UINT32_MAX));
  }
  size_ += size;
  lowest_ = std::min<std::uint32_t>(lowest_, static_cast<std::uint32_t>(address));
  highest_ = std::max<std::uint32_t>(highest_, static_cast<std::uint32_t>(end - 1));
  return Added::kAdded;
}

void ImageData::ForEachPiece(
    std::size_t most,
    const std::function<void(std::uint16_t, const std::uint8_t*, std::size_t)>& piece) const {
  if (size_ == 0) return;
  std::uint32_t a = lowest_;
  while (a <= highest_) {
    if (place_[a] == 0) {
      ++a;
      continue;
    }
    // `most` must be at least 1, or `a` would never advance.
    std::size_t n = 0;
    while (n < most && a + n <= highest_ && place_[a + n] != 0) ++n;
    piece(static_cast<std::uint16_t>(a), bytes_.get() + a, n);
    a += static_cast<std::uint32_t>(n);
  }
}

}  // namespace srecord
