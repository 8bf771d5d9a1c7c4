#include "pc/uart8250.h"

namespace pc {
namespace {

// MSR after the modem inputs were seen at `inputs`: the inputs in the high nibble, and the
// delta bits of every change since MSR was last read, kept until that read.
std::uint8_t FollowModemInputs(std::uint8_t msr, std::uint8_t inputs) {
  const std::uint8_t changed = (inputs ^ msr) & UART_MSR_INPUTS;
  std::uint8_t deltas = msr & UART_MSR_DELTAS;
  if (changed & kModemCts) deltas |= UART_MSR_DCTS;
  if (changed & kModemDsr) deltas |= UART_MSR_DDSR;
  if (changed & kModemDcd) deltas |= UART_MSR_DDCD;
  if ((msr & kModemRi) && !(inputs & kModemRi)) deltas |= UART_MSR_TERI;
  return static_cast<std::uint8_t>((inputs & UART_MSR_INPUTS) | deltas);
}

}  // namespace

void Uart8250::SetBackend(SerialBackend* backend) {
  backend_ = backend;
  line_pushed_ = false;
  sending_ = false;
}

std::uint8_t Uart8250::Read(std::uint16_t offset) {
  std::uint8_t value = 0;
  switch (offset & 7) {
    case UART_RX:
      if (lcr_ & UART_LCR_DLAB) {
        value = static_cast<std::uint8_t>(divisor_ & 0xFF);
        break;
      }
      if (lsr_ & UART_LSR_DR) OverrunUnread();
      value = rbr_;
      lsr_ &= ~UART_LSR_DR;
      SetPending(UART_IER_RDI, false);
      // The next character the backend holds takes the receiver buffer at once, as it would
      // have arrived in the meantime on a real line.
      TakeReceived();
      break;
    // Reading a register that only holds a value changes nothing, so the line stays as it is:
    // the driver reads MCR for every byte it sends.
    case UART_IER:
      return (lcr_ & UART_LCR_DLAB) ? static_cast<std::uint8_t>(divisor_ >> 8) : ier_;
    case UART_LCR:
      return lcr_;
    case UART_MCR:
      return mcr_;
    case UART_SCR:
      return scr_;
    case UART_IIR:
      MoveTransmitHolding();
      value = Identify();
      if (value == UART_IIR_THRI) SetPending(UART_IER_THRI, false);  // reading IIR clears it
      break;
    case UART_LSR:
      value = LineStatus();
      lsr_ &= ~UART_LSR_ERRORS;
      SetPending(UART_IER_RLSI, false);
      if (sending_ && (value & UART_LSR_TEMT)) {
        // The end of the line is told: what came in after it may follow.
        sending_ = false;
        TakeReceived();
      }
      break;
    case UART_MSR:
      msr_ = FollowModemInputs(msr_, backend_ ? backend_->ModemStatus() : 0);
      value = msr_;
      msr_ &= static_cast<std::uint8_t>(~UART_MSR_DELTAS);  // reading MSR clears the deltas
      SetPending(UART_IER_MSI, false);
      break;
  }
  UpdateIrq();
  return value;
}

void Uart8250::Write(std::uint16_t offset, std::uint8_t value) {
  switch (offset & 7) {
    case UART_TX:
      if (lcr_ & UART_LCR_DLAB) {
        divisor_ = static_cast<std::uint16_t>((divisor_ & 0xFF00) | value);
        break;
      }
      thr_ = value;
      thr_full_ = true;
      SetPending(UART_IER_THRI, false);
      MoveTransmitHolding();
      break;
    case UART_IER:
      if (lcr_ & UART_LCR_DLAB) {
        divisor_ = static_cast<std::uint16_t>((divisor_ & 0x00FF) | (value << 8));
        break;
      }
      // Enabling the transmitter-empty interrupt while the holding register is empty raises it.
      if ((value & UART_IER_THRI) && !(ier_ & UART_IER_THRI) && !thr_full_) {
        SetPending(UART_IER_THRI, true);
      }
      ier_ = value & UART_IER_ALL;
      break;
    case UART_IIR:
      break;  // the FIFO control register of later parts; an 8250 has none
    case UART_LCR: {
      const std::uint8_t old = lcr_;
      lcr_ = value;
      const bool latch_closed = (old & UART_LCR_DLAB) && !(value & UART_LCR_DLAB);
      const bool format_changed = !(value & UART_LCR_DLAB) && old != value;
      if (latch_closed || format_changed) PushLineSettings();
      break;
    }
    case UART_MCR: {
      const std::uint8_t old = mcr_;
      mcr_ = value & UART_MCR_ALL;
      if (mcr_ == old) return;  // the driver writes MCR for every byte it sends
      const std::uint8_t lines = UART_MCR_DTR | UART_MCR_RTS;
      if (backend_ && ((old ^ mcr_) & lines)) {
        backend_->SetModemLines(mcr_ & UART_MCR_DTR, mcr_ & UART_MCR_RTS);
      }
      break;
    }
    case UART_LSR:
    case UART_MSR:
      break;  // read-only on the PC
    case UART_SCR:
      scr_ = value;
      break;
  }
  UpdateIrq();
}

void Uart8250::Update() {
  MoveTransmitHolding();
  if (lsr_ & UART_LSR_DR) {
    OverrunUnread();
  } else {
    TakeReceived();
  }
  // The inputs are asked for only while their interrupt is enabled: on a host device each
  // look is an ioctl, and nobody else needs the deltas before MSR is read.
  if (backend_ && (ier_ & UART_IER_MSI)) {
    msr_ = FollowModemInputs(msr_, backend_->ModemStatus());
    SetPending(UART_IER_MSI, msr_ & UART_MSR_DELTAS);
  }
  UpdateIrq();
}

std::uint8_t Uart8250::LineStatus() {
  MoveTransmitHolding();
  if (lsr_ & UART_LSR_DR) {
    OverrunUnread();
  } else {
    // A character that has arrived shows as data ready, also to a driver that waits for its
    // transmitter with interrupts off.
    TakeReceived();
  }
  std::uint8_t value = lsr_ & (UART_LSR_DR | UART_LSR_ERRORS);
  if (!thr_full_) {
    value |= UART_LSR_THRE;
    if (TransmitterEmpty()) value |= UART_LSR_TEMT;
  }
  return value;
}

bool Uart8250::TransmitterEmpty() {
  if (!backend_) return true;
  if (!backend_->Drained()) return false;
  if (!sending_) return true;
  // The line has left the wire; what came in before its last stop bit is read first.
  // (A backend that does not tell has had its next byte taken into RBR already.)
  if (lsr_ & UART_LSR_DR) return false;
  const std::size_t early = backend_->ReceivedWhileSending();
  return early == 0 || early == kAllReceived;
}

void Uart8250::PushLineSettings() {
  LineSettings line;
  line.divisor = divisor_;
  line.baud = divisor_ ? kUartBaseBaud / divisor_ : 0;
  line.data_bits = static_cast<std::uint8_t>(5 + (lcr_ & UART_LCR_WLEN));
  line.stop_bits = (lcr_ & UART_LCR_STOP) ? 2 : 1;
  if (!(lcr_ & UART_LCR_PARITY)) {
    line.parity = Parity::kNone;
  } else if (lcr_ & UART_LCR_SPAR) {
    line.parity = (lcr_ & UART_LCR_EPAR) ? Parity::kSpace : Parity::kMark;
  } else {
    line.parity = (lcr_ & UART_LCR_EPAR) ? Parity::kEven : Parity::kOdd;
  }
  line.break_on = lcr_ & UART_LCR_SBC;
  if (line_pushed_ && line == line_) return;
  line_ = line;
  line_pushed_ = true;
  if (backend_) backend_->ApplyLine(line_);
}

void Uart8250::SendHolding() {
  if (backend_) {
    if (!backend_->ReadyToSend()) return;
    backend_->Send(thr_ & DataMask());
    sending_ = true;
  }
  thr_full_ = false;
  SetPending(UART_IER_THRI, true);
}

void Uart8250::TakeFromBackend() {
  // A byte that came in after the end of the line being sent waits until the driver was told
  // that end.
  if (sending_ && backend_->ReceivedWhileSending() == 0) return;
  ReceivedByte received;
  if (!backend_->Receive(received)) return;
  rbr_ = received.value & DataMask();
  if (clock_) rbr_arrived_ = clock_->Now();
  lsr_ |= UART_LSR_DR | (received.errors & UART_LSR_ERRORS);
  SetPending(UART_IER_RDI, true);
  SetPending(UART_IER_RLSI, lsr_ & UART_LSR_ERRORS);
}

void Uart8250::OverrunUnread() {
  // The backend hands characters over as the UART asks for them, which keeps a host that
  // reads in bursts from losing any while the driver keeps up. Once the character in RBR has
  // waited a whole character time, the next one has arrived on the wire: with nobody reading
  // (a closed port), whatever the backend holds overran it, and only the newest is left.
  if (!clock_ || !backend_) return;
  // A driver that takes its characters by interrupt is handed each one at the next window,
  // however late the host gets there: the PC stands still while the host is busy elsewhere, so
  // a loaded host must not lose what the kernel already holds. Only a receiver that nobody is
  // interrupted for, as on a closed port, overruns.
  if ((ier_ & UART_IER_RDI) && (mcr_ & UART_MCR_OUT2)) return;
  const Nanos character = line_.CharacterTime();
  const Nanos now = clock_->Now();
  if (character == 0 || now - rbr_arrived_ < character) return;
  ReceivedByte received;
  std::uint8_t errors = 0;
  bool overrun = false;
  while (backend_->Receive(received)) {
    overrun = true;
    rbr_ = received.value & DataMask();
    errors = received.errors;
  }
  if (!overrun) return;
  rbr_arrived_ = now;
  lsr_ |= UART_LSR_OE | (errors & UART_LSR_ERRORS);
  SetPending(UART_IER_RLSI, true);
}

void Uart8250::DriveIrq(bool level) {
  irq_level_ = level;
  if (pic_) {
    pic_->SetLine(irq_, level);
  } else if (irq_line_) {
    irq_line_(level);
  }
}

}  // namespace pc
