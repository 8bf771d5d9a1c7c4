#include "srecord/image_data.h"

#include <algorithm>

namespace srecord {

GivenPlaces::GivenPlaces() : place_(std::make_unique<std::uint32_t[]>(kAddressSpace)) {}

bool GivenPlaces::Find(std::uint64_t first, std::uint64_t end, GivenBefore& found) const {
  bool given = false;
  for (std::uint64_t a = first; a < end; ++a) {
    if (place_[a] == 0) continue;
    if (!given) {
      given = true;
      found.first = a;
      found.earlier = place_[a];
    }
    found.last = a;
  }
  return given;
}

void GivenPlaces::Give(std::uint64_t first, std::uint64_t end, std::uint64_t place) {
  const auto kept = static_cast<std::uint32_t>(std::min<std::uint64_t>(place, UINT32_MAX));
  for (std::uint64_t a = first; a < end; ++a) place_[a] = kept;
}

ImageData::ImageData() : bytes_(new std::uint8_t[kAddressSpace]) {}

ImageData::Added ImageData::Add(std::uint64_t address, const std::uint8_t* data, std::size_t size,
                                std::uint64_t place, Trouble& trouble) {
  if (size == 0) return Added::kAdded;
  const std::uint64_t end = address + size;
  if (end > kAddressSpace) {
    trouble.first = std::max(address, kAddressSpace);
    trouble.last = end - 1;
    return Added::kAbove;
  }
  if (places_.Find(address, end, trouble)) return Added::kGivenBefore;
  std::copy(data, data + size, bytes_.get() + address);
  places_.Give(address, end, place);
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
    if (!Has(a)) {
      ++a;
      continue;
    }
    std::size_t n = 0;
    while (n < most && a + n <= highest_ && Has(a + static_cast<std::uint32_t>(n))) ++n;
    piece(static_cast<std::uint16_t>(a), bytes_.get() + a, n);
    a += static_cast<std::uint32_t>(n);
  }
}

}  // namespace srecord
