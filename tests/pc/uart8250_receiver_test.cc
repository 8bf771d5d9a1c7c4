// The 8250's receiver on the machine's clock: it has no FIFO, so a character that nobody reads
// is overrun by the next one once that one has arrived; a driver that keeps up loses nothing,
// however the host hands the characters over.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pc/clock.h"
#include "pc/port_bus.h"
#include "pc/uart8250.h"
#include "support/recording_backend.h"

namespace pc {
namespace {

constexpr std::uint16_t kBase = 0x3F8;
// 9600 baud 8N1: ten bits a character.
constexpr Nanos kCharacter = 10 * kSecond / 9600;

class UartReceiverTest : public ::testing::Test {
 protected:
  UartReceiverTest() {
    bus_.Map(kBase, 8, &uart_);
    uart_.SetBackend(&line_);
    uart_.SetClock(&clock_);
    Out(UART_LCR, UART_LCR_DLAB);
    Out(UART_DLL, 12);
    Out(UART_DLM, 0);
    Out(UART_LCR, 0x03);
  }
  std::uint8_t In(std::uint16_t offset) { return bus_.Read(kBase + offset); }
  void Out(std::uint16_t offset, std::uint8_t value) { bus_.Write(kBase + offset, value); }
  // Lets time pass, with the machine's windows every `step`.
  void Pass(Nanos time, Nanos step) {
    const Nanos end = clock_.Now() + time;
    while (clock_.Now() < end) {
      clock_.AdvanceTo(std::min(end, clock_.Now() + step));
      uart_.Update();
    }
  }
  // Reads RBR while LSR says a character is there; the LSR bits seen are or-ed into status.
  std::string ReadAll(std::uint8_t* status = nullptr) {
    std::string text;
    for (std::uint8_t lsr = In(UART_LSR); lsr & UART_LSR_DR; lsr = In(UART_LSR)) {
      if (status) *status |= lsr;
      text += static_cast<char>(In(UART_RX));
    }
    return text;
  }

  VirtualClock clock_;
  RecordingBackend line_{clock_};
  Uart8250 uart_{[](bool) {}};
  PortBus bus_;
};

// A late answer arrives at the line's pace while the port is closed (no interrupts, nobody
// reading) and time goes on, with windows as often as every port access or only at the timer
// ticks: what the driver finds on opening is the last character with the overrun flagged,
// and once it has read RBR nothing is left.
TEST_F(UartReceiverTest, WhatArrivesWhileNobodyReadsOverrunsToTheLastCharacter) {
  const Nanos tick = 65536LL * kSecond / 1193182;
  for (Nanos step : {kMicrosecond, kCharacter / 3, tick}) {
    SCOPED_TRACE(step);
    line_.ReceiveTextAt(clock_.Now() + kCharacter, "S0044F4B0061\n", kCharacter);
    Pass(std::max(20 * kCharacter, 3 * step), step);
    const std::uint8_t lsr = In(UART_LSR);
    EXPECT_EQ(lsr & (UART_LSR_DR | UART_LSR_OE), UART_LSR_DR | UART_LSR_OE);
    EXPECT_EQ(In(UART_LSR) & UART_LSR_OE, 0) << "reading LSR clears the overrun";
    EXPECT_EQ(In(UART_RX), '\n');
    EXPECT_EQ(In(UART_LSR) & UART_LSR_DR, 0);
    EXPECT_EQ(line_.waiting(), 0u);
    Pass(20 * kCharacter, step);
    EXPECT_EQ(In(UART_LSR) & UART_LSR_DR, 0) << "nothing survives the read of RBR";
  }
}

// The machine brings the UART up to date only at its windows: a driver that polls LSR and
// reads each character within its character time gets every one, as does a driver that reads
// a burst the host handed over at once (a pseudo-terminal delivers a whole reply in one read).
TEST_F(UartReceiverTest, ADriverThatKeepsUpLosesNothing) {
  const std::string reply = "S0044F4B0061\n";
  line_.ReceiveTextAt(clock_.Now() + kCharacter, reply, kCharacter);
  std::string polled;
  std::uint8_t status = 0;
  while (polled.size() < reply.size() && clock_.Now() < kSecond) {
    Pass(kCharacter / 2, kCharacter / 2);
    polled += ReadAll(&status);
  }
  EXPECT_EQ(polled, reply);
  EXPECT_EQ(status & UART_LSR_OE, 0);

  line_.ReceiveNow(reply);
  status = 0;
  Pass(kCharacter / 2, kCharacter / 2);
  EXPECT_EQ(ReadAll(&status), reply);
  EXPECT_EQ(status & UART_LSR_OE, 0);
}

// A driver that takes its characters by interrupt (RDI enabled, OUT2 on) loses none of what
// the host already holds, however late the machine's next window comes: on a loaded host the
// process may run only every few milliseconds, while the PC it models stands still meanwhile.
TEST_F(UartReceiverTest, AnInterruptDrivenReceiverLosesNothingToALateHost) {
  Out(UART_IER, UART_IER_RDI);
  Out(UART_MCR, UART_MCR_DTR | UART_MCR_OUT2);
  const std::string reply = "S0044F4B0061\n";
  line_.ReceiveTextAt(clock_.Now() + kCharacter, reply, kCharacter);
  std::string read;
  std::uint8_t status = 0;
  while (read.size() < reply.size() && clock_.Now() < kSecond) {
    // One character an interrupt, each interrupt at a window that comes late.
    Pass(20 * kCharacter, 20 * kCharacter);
    const std::uint8_t lsr = In(UART_LSR);
    status |= lsr;
    if (lsr & UART_LSR_DR) read += static_cast<char>(In(UART_RX));
  }
  EXPECT_EQ(read, reply);
  EXPECT_EQ(status & UART_LSR_OE, 0);
}

// A character that waits in RBR is overrun only by characters that arrive after it has
// waited a character time; the first one read is the newest.
TEST_F(UartReceiverTest, TheNewestCharacterIsTheOneLeftWithItsOwnErrors) {
  line_.ReceiveAt(clock_.Now(), 'a');
  Pass(kMicrosecond, kMicrosecond);
  line_.ReceiveAt(clock_.Now() + kCharacter, 'b');
  line_.ReceiveAt(clock_.Now() + 2 * kCharacter, 'c', kRxParityError);
  Pass(3 * kCharacter, kCharacter / 4);
  const std::uint8_t lsr = In(UART_LSR);
  EXPECT_EQ(lsr & (UART_LSR_DR | UART_LSR_OE | UART_LSR_PE),
            UART_LSR_DR | UART_LSR_OE | UART_LSR_PE);
  EXPECT_EQ(In(UART_RX), 'c');
  EXPECT_EQ(In(UART_LSR) & UART_LSR_DR, 0);
}

}  // namespace
}  // namespace pc
