// What stands behind a UART's pins: a host serial device, the simulated target device, or a
// recording link in a test. The UART model talks to it only through this interface and knows
// nothing of the host; an operation a backend cannot do (a pseudo-terminal has no RTS line)
// is simply not done, and the model carries on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pc/clock.h"
#include "pc/host_wait.h"
#include "pc/uart_registers.h"

namespace pc {

enum class Parity : std::uint8_t { kNone, kOdd, kEven, kMark, kSpace };

struct LineSettings {
  std::uint32_t baud = 0;      // 115200 / divisor; 0 when the divisor is 0
  std::uint16_t divisor = 0;   // as programmed in DLL/DLM
  std::uint8_t data_bits = 8;  // 5 to 8
  Parity parity = Parity::kNone;
  std::uint8_t stop_bits = 1;  // 1 or 2
  bool break_on = false;       // LCR bit 6

  // Bits a character takes on the wire: start, data, parity, stop.
  int BitsPerCharacter() const {
    return 1 + data_bits + (parity == Parity::kNone ? 0 : 1) + stop_bits;
  }
  // Time one character takes on the wire, or 0 when the speed is unknown.
  Nanos CharacterTime() const {
    return baud == 0 ? 0 : static_cast<Nanos>(BitsPerCharacter()) * kSecond / baud;
  }
  bool operator==(const LineSettings&) const = default;
  std::string Describe() const;  // "38400 7E1"
};

// The parity as a message names it before the word "parity": "no", "odd", "even", "mark" or
// "space". Describe() shows its first letter.
const char* ParityName(Parity parity);

// The settings of a line programmed for `baud`: its divisor kUartBaseBaud / baud (0 for baud 0).
inline LineSettings MakeLine(std::uint32_t baud, std::uint8_t data_bits, Parity parity,
                             std::uint8_t stop_bits) {
  LineSettings line;
  line.baud = baud;
  line.divisor = baud ? static_cast<std::uint16_t>(kUartBaseBaud / baud) : 0;
  line.data_bits = data_bits;
  line.parity = parity;
  line.stop_bits = stop_bits;
  return line;
}

// Line-status error bits that come with a received character (the LSR's bit positions).
inline constexpr std::uint8_t kRxOverrun = UART_LSR_OE;
inline constexpr std::uint8_t kRxParityError = UART_LSR_PE;
inline constexpr std::uint8_t kRxFramingError = UART_LSR_FE;
inline constexpr std::uint8_t kRxBreak = UART_LSR_BI;

struct ReceivedByte {
  std::uint8_t value = 0;
  std::uint8_t errors = 0;  // kRx* bits
  Nanos arrived = 0;        // when it had arrived, on the backend's own clock
};

// ReceivedWhileSending() of a backend that does not tell: everything it holds.
inline constexpr std::size_t kAllReceived = static_cast<std::size_t>(-1);

// Modem status inputs, in the MSR's bit positions.
inline constexpr std::uint8_t kModemCts = UART_MSR_CTS;
inline constexpr std::uint8_t kModemDsr = UART_MSR_DSR;
inline constexpr std::uint8_t kModemRi = UART_MSR_RI;
inline constexpr std::uint8_t kModemDcd = UART_MSR_DCD;

class SerialBackend {
 public:
  virtual ~SerialBackend() = default;

  // New line settings, pushed whole when the divisor latch closes or LCR changes. A host
  // device is opened on the first call; one that cannot be opened ends the program
  // (Machine::Fail) with the device's path and the system's reason.
  virtual void ApplyLine(const LineSettings& line) = 0;
  // DTR and RTS as MCR sets them.
  virtual void SetModemLines(bool dtr, bool rts) = 0;
  virtual std::uint8_t ModemStatus() { return kModemCts | kModemDsr | kModemDcd; }

  // Transmit side. The UART hands a byte over only when ReadyToSend(); Drained() is true once
  // every byte handed over has completely left the wire (the UART's "transmitter empty").
  virtual bool ReadyToSend() = 0;
  virtual void Send(std::uint8_t byte) = 0;
  virtual bool Drained() = 0;

  // Receive side: the next character that has arrived by now, if any. The backend keeps
  // whatever arrived until the UART takes it, so a host that reads in bursts loses nothing.
  virtual bool Receive(ReceivedByte& out) = 0;
  // How many of the received bytes held (the next ones Receive gives) had arrived before the
  // bytes handed over had all left the wire: while they are still leaving, everything held;
  // once they have left, those that came before the last stop bit, which the far end cannot
  // have answered. The UART keeps the rest back until it has said that its transmitter is
  // empty, so that a driver sees the bytes and the end of its line in the order they happened
  // on the wire, however late the host looked.
  virtual std::size_t ReceivedWhileSending() { return kAllReceived; }

  // For the machine loop. A backend with something of the host's to wait on names it, with
  // what it waits for now (on Linux a descriptor with POLLIN, and POLLOUT while output is
  // queued), and gets Pump() when it is ready. A backend whose state changes by itself at a
  // known time (the simulated wire) names that time, and gets Pump() once it has come.
  virtual WaitObject Waitable() const { return {}; }
  // True once the device has gone away (a pulled adapter, a closed pseudo-terminal, a
  // simulated device that vanished): the line is silent for good.
  virtual bool Gone() const { return false; }
  virtual Nanos NextEvent() const { return kNever; }
  virtual void Pump() {}

  // A setting the device did not take where the run goes on all the same (a pseudo-terminal
  // has no word length or parity of its own): a text for the wire trace, given once; empty
  // when there is nothing to tell.
  virtual std::string TakeNote() { return {}; }

  // Puts the host device back as it was found (termios, modem lines, lock). Also called
  // from the exit path after a signal, so it must not allocate.
  virtual void Restore() {}
};

}  // namespace pc
