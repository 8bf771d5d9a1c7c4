// The master 8259A interrupt controller at ports 0x20/0x21, in the mode the PC BIOS leaves it:
// edge-triggered, fully nested, normal end of interrupt. Enough of OCW1 to OCW3 for what the
// system does: the mask, specific and non-specific end of interrupt, and the set-priority
// command that makes another IRQ the lowest.
#pragma once

#include <cstdint>

#include "pc/port_bus.h"

namespace pc {

inline constexpr std::uint8_t kPicCommandPort = 0x20;
inline constexpr std::uint8_t kPicMaskPort = 0x21;

class Pic8259 final : public PortDevice {
 public:
  std::uint8_t Read(std::uint16_t offset) override;
  void Write(std::uint16_t offset, std::uint8_t value) override;

  // An interrupt request line. A rising edge latches a request; further edges before it is
  // acknowledged collapse into the same one.
  void SetLine(int irq, bool level);
  void Pulse(int irq) {
    SetLine(irq, true);
    SetLine(irq, false);
  }

  // The request the controller would present to the CPU now, or -1.
  int Pending() const;
  // INTA: the request moves to in-service.
  void Acknowledge(int irq);

  std::uint8_t mask() const { return mask_; }
  std::uint8_t requests() const { return requests_; }
  std::uint8_t in_service() const { return in_service_; }
  int lowest_priority() const { return lowest_; }

 private:
  // Rank 0 is the highest priority.
  int Rank(int irq) const { return (irq - lowest_ + 7) & 7; }
  void EndOfInterrupt(int irq);
  std::uint8_t mask_ = 0;
  std::uint8_t requests_ = 0;
  std::uint8_t in_service_ = 0;
  std::uint8_t lines_ = 0;
  int lowest_ = 7;
  bool read_in_service_ = false;
};

}  // namespace pc
