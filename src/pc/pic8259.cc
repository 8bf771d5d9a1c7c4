#include "pc/pic8259.h"

namespace pc {
namespace {

constexpr std::uint8_t kOcw3Bit = 0x08;
constexpr std::uint8_t kIcw1Bit = 0x10;
constexpr std::uint8_t kOcw2Eoi = 0x20;
constexpr std::uint8_t kOcw2SpecificLevel = 0x40;
constexpr std::uint8_t kOcw2Rotate = 0x80;
constexpr std::uint8_t kOcw3ReadRegister = 0x02;
constexpr std::uint8_t kOcw3ReadInService = 0x01;

}  // namespace

std::uint8_t Pic8259::Read(std::uint16_t offset) {
  if (offset & 1) return mask_;
  return read_in_service_ ? in_service_ : requests_;
}

void Pic8259::Write(std::uint16_t offset, std::uint8_t value) {
  if (offset & 1) {
    mask_ = value;  // OCW1
    return;
  }
  if (value & kIcw1Bit) {
    // ICW1 starts an initialisation; the BIOS's one leaves the state the PC runs in.
    mask_ = 0;
    in_service_ = 0;
    requests_ = 0;
    lowest_ = 7;
    read_in_service_ = false;
    return;
  }
  if (value & kOcw3Bit) {
    if (value & kOcw3ReadRegister) read_in_service_ = (value & kOcw3ReadInService) != 0;
    return;
  }
  // OCW2: R, SL and EOI in bits 7 to 5, the level in bits 2 to 0.
  const int level = value & 7;
  const bool rotate = value & kOcw2Rotate;
  const bool specific = value & kOcw2SpecificLevel;
  const bool eoi = value & kOcw2Eoi;
  if (eoi) {
    int irq = level;
    if (!specific) {
      irq = -1;  // the highest-priority level in service
      for (int rank = 0; rank < 8; ++rank) {
        const int candidate = (lowest_ + 1 + rank) & 7;
        if (in_service_ & (1 << candidate)) {
          irq = candidate;
          break;
        }
      }
    }
    if (irq >= 0) {
      EndOfInterrupt(irq);
      if (rotate) lowest_ = irq;
    }
  } else if (rotate && specific) {
    lowest_ = level;  // set priority: this level becomes the lowest
  }
}

void Pic8259::EndOfInterrupt(int irq) {
  in_service_ &= static_cast<std::uint8_t>(~(1 << irq));
}

void Pic8259::SetLine(int irq, bool level) {
  const std::uint8_t bit = static_cast<std::uint8_t>(1 << irq);
  const bool was = lines_ & bit;
  if (level && !was) requests_ |= bit;
  lines_ = level ? (lines_ | bit) : (lines_ & ~bit);
}

int Pic8259::Pending() const {
  const std::uint8_t candidates = requests_ & ~mask_;
  if (!candidates) return -1;
  for (int rank = 0; rank < 8; ++rank) {
    const int irq = (lowest_ + 1 + rank) & 7;
    if (in_service_ & (1 << irq)) return -1;  // a level of this or higher priority is in service
    if (candidates & (1 << irq)) return irq;
  }
  return -1;
}

void Pic8259::Acknowledge(int irq) {
  const std::uint8_t bit = static_cast<std::uint8_t>(1 << irq);
  requests_ &= ~bit;
  in_service_ |= bit;
}

}  // namespace pc
