// An image's data as the device's 64 KiB address space holds it, with the place (a line, an
// offset) each byte came from, so that data given twice can be named with both places; and
// the data written out again as S1 records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace srecord {

inline constexpr std::uint64_t kAddressSpace = 0x10000;

// Addresses of the address space found given before: the first and the last such and the
// place of the first one's earlier data.
struct GivenBefore {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t earlier = 0;
};

// The place (a line, an offset; counted from 1) that gave each address of the address space
// its data, 0 for none: what tells data given twice, to the image check and to ImageData.
class GivenPlaces {
 public:
  GivenPlaces();
  std::uint32_t At(std::uint64_t address) const { return place_[address]; }
  // Whether an address from `first` to before `end` (within the address space) was given
  // before, and which.
  bool Find(std::uint64_t first, std::uint64_t end, GivenBefore& found) const;
  // Those addresses given by `place` (places above 2^32 - 1 are kept as that).
  void Give(std::uint64_t first, std::uint64_t end, std::uint64_t place);

 private:
  std::unique_ptr<std::uint32_t[]> place_;
};

class ImageData {
 public:
  ImageData();

  enum class Added { kAdded, kAbove, kGivenBefore };
  // What a refused Add found: the first and the last address concerned and, for data given
  // before, the place of the first byte's earlier data.
  using Trouble = GivenBefore;
  // Puts `size` bytes at `address`, from `place` (counted from 1). Nothing is put when any of
  // them lies above 0xFFFF or was given before.
  Added Add(std::uint64_t address, const std::uint8_t* data, std::size_t size, std::uint64_t place,
            Trouble& trouble);

  std::size_t size() const { return size_; }  // bytes given
  std::uint32_t lowest() const { return lowest_; }
  std::uint32_t highest() const { return highest_; }
  bool Has(std::uint32_t address) const { return places_.At(address) != 0; }
  std::uint8_t At(std::uint32_t address) const { return bytes_[address]; }

  // Each run of consecutive bytes, in pieces of at most `most` bytes, in address order.
  void ForEachPiece(
      std::size_t most,
      const std::function<void(std::uint16_t, const std::uint8_t*, std::size_t)>& piece) const;

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  GivenPlaces places_;
  std::size_t size_ = 0;
  std::uint32_t lowest_ = 0xFFFF;
  std::uint32_t highest_ = 0;
};

}  // namespace srecord
