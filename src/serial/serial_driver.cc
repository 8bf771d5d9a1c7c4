#include "serial/serial_driver.h"

#include "core/run_events.h"
#include "pc/cpu.h"
#include "pc/uart_registers.h"
#include "serial/tick_timer.h"

SerialDriverState SerialDriver;

namespace {

// On the PC, OUT2 connects the UART's interrupt line to the interrupt controller.
constexpr std::uint8_t kMcrOff = 0x00;
constexpr std::uint8_t kMcrOpen = pc::UART_MCR_DTR | pc::UART_MCR_OUT2;  // RTS off until enabled
constexpr std::uint8_t kMcrRunning = pc::UART_MCR_DTR | pc::UART_MCR_RTS | pc::UART_MCR_OUT2;
constexpr std::uint8_t kMcrClosed = pc::UART_MCR_DTR | pc::UART_MCR_RTS;  // no interrupt line
constexpr std::uint8_t kIerOff = 0x00;
constexpr std::uint8_t kIerReceiveAndLineStatus = pc::UART_IER_RDI | pc::UART_IER_RLSI;
// A UART whose FIFOs were left on sets bits 6 and 7 of IIR; only the low bits identify.
constexpr std::uint8_t kIirIdentification = pc::UART_IIR_ID | pc::UART_IIR_NO_INT;
// The values on the wire: MCR 0x09, 0x0B and 0x03, IER 0x05, IIR mask 0x07.
static_assert(kMcrOpen == 0x09 && kMcrRunning == 0x0B && kMcrClosed == 0x03);
static_assert(kIerReceiveAndLineStatus == 0x05 && kIirIdentification == 0x07);

bool& port_open = SerialDriver.port_open;

void ClearPortStatus() {
  pc::PortIn(Port.lsr);
  pc::PortIn(Port.msr);
  pc::PortIn(Port.iir);
  pc::PortIn(Port.rbr);
}

void ReceiveStep() {
  const std::uint8_t byte = pc::PortIn(Port.rbr);
  if (SkipToLineEnd != 0) {
    // The rest of a line that began before the line sent had left: never judged.
    if (byte != '$') ++SkippedBytes;
    if (byte == LineTerminator || byte == '$') {
      SkipToLineEnd = 0;
      Tell(&RunListener::ReceivedBeforeSend, static_cast<int>(SkippedBytes));
      SkippedBytes = 0;
    }
    if (byte != '$') return;
  }
  if (byte == '$') FillPosition = 0;  // a '$' starts the line afresh, even when dropped
  if (PendingLines >= 2) return;
  std::uint8_t* buffer = ReceiveBuffers[FillBuffer];
  buffer[FillPosition++] = byte;
  if (byte == LineTerminator || FillPosition >= kReceiveBufferSize - 1) {
    buffer[FillPosition] = 0;
    FillBuffer = (FillBuffer + 1) % 2;
    FillPosition = 0;
    ++PendingLines;
  }
}

// What the receive buffers hold: the lines not yet polled and the one being filled.
int ReceivedBytes() {
  int bytes = FillPosition;
  for (int k = 0; k < PendingLines; ++k) {
    const std::uint8_t* buffer = ReceiveBuffers[(ReadBuffer + k) % 2];
    int length = 0;
    while (length < kReceiveBufferSize && buffer[length] != 0) ++length;
    bytes += length;
  }
  return bytes;
}

// What came in before the line had left the wire, when the caller said it answers something
// else: dropped, and a line begun then is discarded up to its line feed.
void DropReceivedBeforeEnd() {
  const int stale = ReceivedBytes();
  if (stale == 0) return;
  const bool line_begun = FillPosition > 0;
  ResetReceive();
  if (line_begun) SkipToLineEnd = kFlagSet;
  Tell(&RunListener::ReceivedBeforeSend, stale);
}

void TransmitStep() {
  if (LastCharacterQueued != 0) {
    // The last byte is in the shift register: RTS goes back on only once its stop bits left.
    // Characters that come in meanwhile are taken here, where the service waits with
    // interrupts off: the UART says its transmitter is empty only once the driver has read
    // everything that arrived before, so at the end of this wait the receive buffers hold
    // exactly what came in while the line was leaving.
    for (;;) {
      const std::uint8_t status = pc::PortIn(Port.lsr);
      if (status & pc::UART_LSR_ERRORS) ++LineStatusEvents;
      if (status & pc::UART_LSR_DR) {
        ReceiveStep();
      } else if (status & pc::UART_LSR_TEMT) {
        break;
      }
    }
    if (DropEarlyReplies != 0) {
      DropReceivedBeforeEnd();
    } else {
      EarlyLines = static_cast<std::uint16_t>(PendingLines + (FillPosition > 0 ? 1 : 0));
    }
    pc::PortOut(Port.mcr, pc::PortIn(Port.mcr) | pc::UART_MCR_RTS);
    pc::PortOut(Port.ier, pc::PortIn(Port.ier) & ~pc::UART_IER_THRI);
    TransmitIdle = kFlagSet;
    return;
  }
  pc::PortOut(Port.mcr, pc::PortIn(Port.mcr) & ~pc::UART_MCR_RTS);
  pc::PortOut(Port.thr, static_cast<std::uint8_t>(*TransmitPointer));
  if (--TransmitCount == 0) {
    LastCharacterQueued = kFlagSet;
  } else {
    ++TransmitPointer;
  }
}

}  // namespace

bool PortIsOpen() {
  return port_open;
}

void OpenPort(std::uint16_t port_index, std::uint16_t terminator) {
  Port = PortProfiles[port_index == 0 ? 0 : 1];
  pc::PortOut(Port.mcr, kMcrOff);
  pc::PortOut(kPicMaskPort, pc::PortIn(kPicMaskPort) | kTimerIrqMask);
  SavedUartVector = pc::GetInterruptVector(Port.vector);
  pc::SetInterruptVector(Port.vector, &UartInterruptService);
  SavedTimerVector = pc::GetInterruptVector(kTimerVector);
  pc::SetInterruptVector(kTimerVector, &TimerTickService);
  pc::SetTickDemand(&TicksUntilCounterRunsOut);
  pc::PortOut(Port.ier, kIerOff);
  ClearPortStatus();
  TransmitIdle = kFlagSet;
  DelayTicks = 0;
  CountdownTicks = 0;
  ResetReceive();
  LineTerminator = static_cast<std::uint8_t>(terminator & 0xFF);
  TimeoutTicks = 0;
  LineStatusEvents = 0;
  DropEarlyReplies = 0;
  port_open = true;
  pc::PortOut(kPicCommandPort, kPriorityAtOpen);
  pc::PortOut(kPicMaskPort, pc::PortIn(kPicMaskPort) & ~Port.irq_mask);
  pc::PortOut(kPicMaskPort, pc::PortIn(kPicMaskPort) & ~kTimerIrqMask);
  pc::PortOut(Port.mcr, kMcrOpen);
}

void EnableUartInterrupts() {
  pc::PortOut(Port.ier, pc::PortIn(Port.ier) & ~kIerReceiveAndLineStatus);
  pc::PortOut(Port.mcr, kMcrRunning);
  pc::PortOut(Port.ier, pc::PortIn(Port.ier) | kIerReceiveAndLineStatus);
}

void SendLine(const char* text, std::uint16_t capacity) {
  for (std::uint16_t n = 0; n < capacity; ++n) {
    if (static_cast<std::uint8_t>(text[n]) == LineTerminator) {
      StartTransmit(text, static_cast<std::uint16_t>(n + 1));
      return;
    }
  }
}

void StartTransmit(const char* pointer, std::uint16_t count) {
  if (count == 0) {
    TransmitIdle = kFlagSet;
    return;
  }
  pc::PortOut(Port.ier, pc::PortIn(Port.ier) & ~pc::UART_IER_THRI);
  TransmitIdle = 0;
  LastCharacterQueued = 0;
  TransmitPointer = pointer;
  TransmitCount = count;
  pc::PortOut(Port.ier, pc::PortIn(Port.ier) | pc::UART_IER_THRI);
}

std::int16_t PollLine(char* destination) {
  if (PendingLines == 0) {
    destination[0] = 0;
    return 0;
  }
  const std::uint8_t* buffer = ReceiveBuffers[ReadBuffer];
  int i = 0;
  for (; i < kReceiveBufferSize - 1 && buffer[i] != 0; ++i) {
    destination[i] = static_cast<char>(buffer[i]);
  }
  destination[i] = 0;
  --PendingLines;  // after the copy: until now the service cannot write into this buffer
  ReadBuffer = (ReadBuffer + 1) % 2;
  if (EarlyLines > 0) --EarlyLines;
  return -1;
}

void ClosePort() {
  pc::PortOut(Port.mcr, kMcrOff);
  pc::PortOut(kPicMaskPort, pc::PortIn(kPicMaskPort) | kTimerIrqMask);
  pc::SetInterruptVector(Port.vector, SavedUartVector);
  pc::SetInterruptVector(kTimerVector, SavedTimerVector);
  pc::SetTickDemand(nullptr);
  port_open = false;
  pc::PortOut(Port.ier, kIerOff);
  ClearPortStatus();
  pc::PortOut(kPicCommandPort, kPriorityAtClose);
  pc::PortOut(kPicMaskPort, pc::PortIn(kPicMaskPort) & ~kTimerIrqMask);
  pc::PortOut(Port.mcr, kMcrClosed);
}

void SetRts() {
  pc::PortOut(Port.mcr, pc::PortIn(Port.mcr) | pc::UART_MCR_RTS);
}

void ClearRts() {
  pc::PortOut(Port.mcr, pc::PortIn(Port.mcr) & ~pc::UART_MCR_RTS);
}

void ResetReceive() {
  EarlyLines = 0;
  SkipToLineEnd = 0;
  SkippedBytes = 0;
  FillBuffer = 0;
  FillPosition = 0;
  ReadBuffer = 0;
  PendingLines = 0;
}

void UartInterruptService() {
  pc::DisableInterrupts();
  for (std::uint8_t id = pc::PortIn(Port.iir) & kIirIdentification; id != pc::UART_IIR_NO_INT;
       id = pc::PortIn(Port.iir) & kIirIdentification) {
    switch (id) {
      case pc::UART_IIR_RLSI:
        ++LineStatusEvents;
        pc::PortIn(Port.lsr);
        break;
      case pc::UART_IIR_RDI:
        ReceiveStep();
        break;
      case pc::UART_IIR_THRI:
        if (pc::PortIn(Port.lsr) & pc::UART_LSR_THRE) {
          TransmitStep();
        } else {
          pc::PortIn(Port.msr);
        }
        break;
      default:
        pc::PortIn(Port.msr);
        break;
    }
  }
  pc::PortOut(kPicCommandPort, Port.eoi);
}

void ResetSerialDriverState() {
  SerialDriver = {};
}
