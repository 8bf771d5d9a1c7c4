// An 8250-family UART without FIFOs, as on the PC's COM ports: THR/RBR, IER, IIR, LCR with the
// divisor latch, MCR, LSR, MSR and the scratch register. The model keeps the register file
// and the interrupt logic; the bytes go to and come from a SerialBackend. Line settings are
// pushed to the backend whole, when the divisor latch access ends or LCR changes, never
// half-written. Every change ends in UpdateIrq(), the one place that drives the IRQ line.
#pragma once

#include <cstdint>
#include <functional>

#include "pc/pic8259.h"
#include "pc/port_bus.h"
#include "pc/serial_backend.h"
#include "pc/uart_registers.h"

namespace pc {

class Uart8250 final : public PortDevice {
  // IIR for each set of pending, enabled sources (IER bits): line status first, then received
  // data, transmitter empty, modem status.
  static constexpr std::uint8_t kIdentification[16] = {
      UART_IIR_NO_INT, UART_IIR_RDI,  UART_IIR_THRI, UART_IIR_RDI,   // -, R, T, TR
      UART_IIR_RLSI,   UART_IIR_RLSI, UART_IIR_RLSI, UART_IIR_RLSI,  // L...
      UART_IIR_MSI,    UART_IIR_RDI,  UART_IIR_THRI, UART_IIR_RDI,   // M, MR, MT, MTR
      UART_IIR_RLSI,   UART_IIR_RLSI, UART_IIR_RLSI, UART_IIR_RLSI,  // ML...
  };

 public:
  // The UART's interrupt line as the PC wires it, the INTR output gated by OUT2, drives one
  // request line of the interrupt controller.
  Uart8250(Pic8259* pic, int irq) : pic_(pic), irq_(irq) {}
  // Or irq_line is called with the line's level at each change (a test watching the line).
  explicit Uart8250(std::function<void(bool)> irq_line) : irq_line_(std::move(irq_line)) {}

  std::uint8_t Read(std::uint16_t offset) override;
  void Write(std::uint16_t offset, std::uint8_t value) override;

  void SetBackend(SerialBackend* backend);
  // The machine's clock. With it, a received character that nobody reads for a character
  // time is overrun by the next one, as on an 8250 without a FIFO; without it (a UART on a
  // bench of its own) characters wait in the backend however long they take.
  void SetClock(const Clock* clock) { clock_ = clock; }
  // Moves a waiting byte to the backend, takes the next received one, follows the modem
  // inputs. Called at every window.
  void Update();

  LineSettings line() const { return line_; }
  std::uint8_t mcr() const { return mcr_; }
  std::uint8_t ier() const { return ier_; }
  std::uint8_t lcr() const { return lcr_; }
  bool irq_level() const { return irq_level_; }

 private:
  std::uint8_t Identify() const { return kIdentification[pending_ & ier_]; }
  void SetPending(std::uint8_t source, bool on) {
    pending_ = static_cast<std::uint8_t>(on ? (pending_ | source) : (pending_ & ~source));
  }
  std::uint8_t LineStatus();
  void PushLineSettings();
  // The checks are inline: the UART's service reads IIR and LSR for every byte it sends, and
  // mostly there is nothing to move.
  void MoveTransmitHolding() {
    if (thr_full_) SendHolding();
  }
  void SendHolding();
  void TakeReceived() {
    if (!(lsr_ & UART_LSR_DR) && backend_) TakeFromBackend();
  }
  // The transmitter-empty bit: every byte has left the wire, and every byte that came in
  // before that has been read.
  bool TransmitterEmpty();
  void TakeFromBackend();
  // Characters that arrived while RBR held one nobody read: each overwrote it.
  void OverrunUnread();
  // The data bits of a character at the word length LCR sets.
  std::uint8_t DataMask() const {
    return static_cast<std::uint8_t>((1u << (5 + (lcr_ & UART_LCR_WLEN))) - 1);
  }
  void UpdateIrq() {
    const bool level = (mcr_ & UART_MCR_OUT2) && (pending_ & ier_);
    if (level != irq_level_) DriveIrq(level);
  }
  void DriveIrq(bool level);

  Pic8259* pic_ = nullptr;
  int irq_ = 0;
  std::function<void(bool)> irq_line_;
  SerialBackend* backend_ = nullptr;
  const Clock* clock_ = nullptr;
  std::uint8_t rbr_ = 0;
  Nanos rbr_arrived_ = 0;  // when the character in RBR arrived
  std::uint8_t thr_ = 0;
  bool thr_full_ = false;
  // A byte went to the backend and no LSR read has said since that the transmitter is empty:
  // bytes that arrive after the line's end wait in the backend until one has.
  bool sending_ = false;
  // The interrupt sources with something to tell, as IER bits, kept up to date wherever LSR,
  // MSR or the transmitter-empty condition change, so that naming the interrupt after every
  // register access is a table lookup. The transmitter-empty source is kept only here: it is
  // raised when THR empties and cleared by writing THR or by reading IIR that names it.
  std::uint8_t pending_ = 0;
  std::uint8_t ier_ = 0;
  std::uint8_t lcr_ = 0;
  std::uint8_t mcr_ = 0;
  std::uint8_t lsr_ = UART_LSR_THRE | UART_LSR_TEMT;
  std::uint8_t msr_ = 0;
  std::uint8_t scr_ = 0;
  std::uint16_t divisor_ = 0;
  LineSettings line_{};
  bool line_pushed_ = false;
  bool irq_level_ = false;
};

}  // namespace pc
