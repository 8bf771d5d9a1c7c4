// The serial driver through the UART model and a scripted line on the virtual clock: the two
// receive line buffers, the transmission with its transmitter-empty interrupts and the RTS
// direction line, and the interrupt service's loop.
#include "serial/serial_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_events.h"
#include "pc/cpu.h"
#include "serial/tick_timer.h"
#include "support/port_trace.h"
#include "support/recording_backend.h"
#include "support/virtual_pc.h"

namespace {

// Registers of COM1, whose base is 0x3F8: a read at offset 2 identifies the pending interrupt, and
// a write at offset 0 hands the UART a character to send.
constexpr std::uint16_t kIir = 0x3FA;
constexpr std::uint16_t kThr = 0x3F8;

class SerialDriverTest : public ::testing::Test {
 protected:
  // The raw pointer is taken before ownership of the backend moves to the machine, since the
  // unique_ptr is empty afterwards. The records are cleared last, so a test does not see the line
  // changes made by the BIOS set-up.
  SerialDriverTest() {
    auto backend = std::make_unique<RecordingBackend>(pc_.machine().clock());
    line_ = backend.get();
    pc_.machine().AttachSerial(0, std::move(backend));
    pc::BiosSerialInit(0, 0xE3);  // 9600 baud, 8 data bits: every byte value passes
    line_->ClearRecords();
  }
  // Closing here covers tests that leave the port open. It runs before the members are destroyed,
  // so the machine and its line still exist while the port is shut down.
  ~SerialDriverTest() override {
    if (PortIsOpen()) ClosePort();
  }
  // Both calls are needed to receive: after OpenPort alone the interrupt service does not run and
  // arriving characters stay in the UART.
  void Open() {
    OpenPort(0, '\n');
    EnableUartInterrupts();
  }
  // Characters that arrive now; the next window serves them.
  void Arrive(std::string_view text) {
    line_->ReceiveNow(text);
    pc_.machine().Window();
  }
  // PollLine into a fresh destination; the delivered text up to its 0.
  std::string Poll(std::int16_t* result = nullptr) {
    // The filler makes untouched bytes recognisable, so a test can tell how far PollLine wrote.
    // The returned string depends on PollLine having stored a 0.
    std::memset(destination_, 'x', sizeof destination_);
    const std::int16_t r = PollLine(destination_);
    if (result) *result = r;
    return std::string(destination_);
  }
  // The interrupt service sets TransmitIdle, so the loop has to let interrupts in; spinning on the
  // variable alone would not advance the virtual clock.
  void WaitTransmitIdle() {
    while (TransmitIdle == 0) pc::WaitForInterrupt();
  }

  VirtualPc pc_;
  // Not owned: the machine holds the backend, so the pointer is good for as long as that machine
  // keeps it attached.
  RecordingBackend* line_ = nullptr;
  char destination_[kReceiveBufferSize + 16];
};

// --- receive ---

TEST_F(SerialDriverTest, PollLineWithNothingPendingLeavesAnEmptyText) {
  // One line is received and read first, so that ReadBuffer is 1 and a poll that wrongly advanced
  // or reset it would show. The result starts at 7 for the same reason: the 0 must come from
  // PollLine.
  Open();
  Arrive("first\n");
  Poll();  // ReadBuffer is now 1
  std::int16_t result = 7;
  EXPECT_EQ(Poll(&result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(destination_[1], 'x') << "only the first byte is written";
  EXPECT_EQ(PendingLines, 0);
  EXPECT_EQ(ReadBuffer, 1);
}

TEST_F(SerialDriverTest, DeliversTheLineWithItsTerminator) {
  Open();
  Arrive("S0044F4B0061\n");
  // PollLine returns -1 for a delivered line and 0 for none. The 13 characters are the 12 of the
  // record plus its line feed, which is delivered too.
  std::int16_t result = 0;
  EXPECT_EQ(Poll(&result), "S0044F4B0061\n");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(std::strlen(destination_), 13u);
  EXPECT_EQ(PendingLines, 0);
}

TEST_F(SerialDriverTest, TwoLinesAreKeptOldestFirstAndTheThirdIsDropped) {
  Open();
  Arrive("ONE\nTWO\nTHREE\n");
  EXPECT_EQ(PendingLines, 2);
  // The two indexes are equal both when no line waits and when two do, so PendingLines is what
  // tells full from empty. Here FillBuffer went 0, 1, 0 while ReadBuffer stayed at 0.
  EXPECT_EQ(FillBuffer, ReadBuffer) << "both buffers hold lines";
  EXPECT_EQ(Poll(), "ONE\n");
  EXPECT_EQ(Poll(), "TWO\n");
  std::int16_t result = 7;
  EXPECT_EQ(Poll(&result), "");
  EXPECT_EQ(result, 0);
}

TEST_F(SerialDriverTest, TheRestOfALineWhoseStartWasDroppedArrivesAsALine) {
  Open();
  // THR finds both buffers taken and is lost. Reading ONE frees buffer 0, where EE then becomes a
  // line of its own; that fills both again, so FOUR is lost as well.
  Arrive("ONE\nTWO\nTHR");
  EXPECT_EQ(Poll(), "ONE\n");
  Arrive("EE\nFOUR\n");
  EXPECT_EQ(Poll(), "TWO\n");
  EXPECT_EQ(Poll(), "EE\n");
  EXPECT_EQ(Poll(), "") << "FOUR came while both buffers were full";
  Arrive("FIVE\n");
  EXPECT_EQ(Poll(), "FIVE\n");
  // The rule that ties the indexes together: the buffer being filled lies PendingLines places
  // after the one to read, modulo 2. After FIVE is read nothing is pending, so the two are equal.
  EXPECT_EQ(FillBuffer, (ReadBuffer + PendingLines) % 2);
}

TEST_F(SerialDriverTest, ADollarRestartsTheLine) {
  Open();
  // A dollar moves the fill position back to the start and is then stored, so "ab" disappears and
  // the line begins with the dollar itself. A second dollar replaces the first in the same way.
  Arrive("ab$cd\n");
  EXPECT_EQ(Poll(), "$cd\n");
  Arrive("$$x\n");
  EXPECT_EQ(Poll(), "$x\n");
}

TEST_F(SerialDriverTest, ADollarRestartsTheLineEvenWhenItIsDropped) {
  Open();
  Arrive("ONE\nTWO\n");
  // With both buffers taken, characters are discarded without moving FillPosition. The later
  // dollar is discarded too, so the next line starts at position 0 and reads "GRA", without it.
  Arrive("partial");
  EXPECT_EQ(PendingLines, 2);
  EXPECT_EQ(FillPosition, 0);
  Arrive("zz$");
  EXPECT_EQ(FillPosition, 0);
  EXPECT_EQ(Poll(), "ONE\n");
  Arrive("GRA\n");
  EXPECT_EQ(Poll(), "TWO\n");
  EXPECT_EQ(Poll(), "GRA\n");
}

TEST_F(SerialDriverTest, A1022CharacterLineWithItsTerminatorFillsTheBuffer) {
  Open();
  // The longest line that keeps its terminator: 1022 characters, the line feed and the closing 0
  // make 1024 bytes.
  const std::string text(1022, 'A');
  Arrive(text + "\n");
  EXPECT_EQ(PendingLines, 1);
  const std::string got = Poll();
  EXPECT_EQ(got.size(), 1023u);
  EXPECT_EQ(got, text + "\n");
}

TEST_F(SerialDriverTest, A1023CharacterLineIsClosedAtItsLength) {
  Open();
  // One character more than the case above: the B's take indexes 0 to 1022, leaving just the byte
  // for the end mark. The line therefore becomes pending with no terminator received, and is
  // delivered without one.
  const std::string text(1023, 'B');
  Arrive(text);
  EXPECT_EQ(PendingLines, 1);
  EXPECT_EQ(ReceiveBuffers[0][1022], 'B');
  EXPECT_EQ(ReceiveBuffers[0][1023], 0) << "the end mark in the buffer's last byte";
  Arrive("C\n");
  EXPECT_EQ(Poll(), text);
  EXPECT_EQ(Poll(), "C\n") << "the 1024th character begins the next line";
}

TEST_F(SerialDriverTest, AReceivedZeroByteIsStoredButCutsTheDeliveredLine) {
  Open();
  // The length is given because a view built from the literal alone would stop at the embedded 0.
  // The 0 lands at index 2, so 'c' is at index 3.
  Arrive(std::string_view("ab\0cd\n", 6));
  EXPECT_EQ(PendingLines, 1);
  EXPECT_EQ(ReceiveBuffers[0][3], 'c') << "the characters after the 0 are stored too";
  EXPECT_EQ(Poll(), "ab");
  Arrive("next\n");
  EXPECT_EQ(Poll(), "next\n");
}

TEST_F(SerialDriverTest, ResetReceiveDiscardsPendingAndPartialLines) {
  Open();
  // Before the reset, TWO is pending, ReadBuffer is 1 and EE stands unfinished with FillPosition
  // 2, so clearing these is visible in the checks below.
  Arrive("ONE\nTWO\nTHR");
  Poll();
  Arrive("EE");
  ResetReceive();
  EXPECT_EQ(PendingLines, 0);
  EXPECT_EQ(FillBuffer, 0);
  EXPECT_EQ(ReadBuffer, 0);
  EXPECT_EQ(FillPosition, 0);
  Arrive("new\n");
  EXPECT_EQ(Poll(), "new\n");
}

TEST_F(SerialDriverTest, ALineStatusErrorIsCountedAndTheCharacterStillTaken) {
  Open();
  // The parity error belongs to 'p' alone; the two characters after it arrive without one, so a
  // single event is expected.
  line_->ReceiveAt(pc_.Now(), 'p', pc::kRxParityError);
  line_->ReceiveNow("q\n");
  pc_.machine().Window();
  EXPECT_EQ(LineStatusEvents, 1);
  EXPECT_EQ(Poll(), "pq\n");
}

TEST_F(SerialDriverTest, NothingIsReceivedBeforeTheInterruptsAreEnabled) {
  OpenPort(0, '\n');
  PortTrace trace(pc_.machine().bus());
  line_->ReceiveNow("early\n");
  WaitTicks(3);
  EXPECT_EQ(PendingLines, 0);
  // Counts the identification reads that returned received data (0x04) or nothing pending (0x01),
  // the values a run of the service would have met here.
  EXPECT_EQ(trace.CountReads(kIir, 0x04) + trace.CountReads(kIir, 0x01), 0)
      << "the service never ran";
  EnableUartInterrupts();
  pc_.machine().Window();
  // Nobody read RBR meanwhile: an 8250 without a FIFO kept the last character and overran
  // the others.
  EXPECT_EQ(Poll(), "\n");
  // Five characters were overrun, but the error is a flag in the line status register and not a
  // count, so it is seen as one event.
  EXPECT_EQ(LineStatusEvents, 1);
}

TEST_F(SerialDriverTest, TheTerminatorIsOpenPortsLowByte) {
  // The low byte, 0x0D, is a carriage return; the high byte must not matter. The line feed is then
  // an ordinary character, stored inside the second line.
  OpenPort(0, 0x470D);
  EnableUartInterrupts();
  Arrive("one\rtwo\n\r");
  EXPECT_EQ(Poll(), "one\r");
  EXPECT_EQ(Poll(), "two\n\r");
}

// --- transmit ---

struct TransmitCase {
  // Also becomes the suffix of the test's name, so it must be unique and made of letters, digits
  // or underscores.
  const char* name;
  bool paced;       // one byte on the wire at a time
  pc::Nanos drain;  // how long each byte keeps the line busy
  const char* text;
};

// A failing case is reported by its name.
void PrintTo(const TransmitCase& c, std::ostream* out) {
  *out << c.name;
}

class TransmitTest : public SerialDriverTest, public ::testing::WithParamInterface<TransmitCase> {};

TEST_P(TransmitTest, SendsTheLineWithRtsOffAndEndsOnlyAfterTheLineDrained) {
  const TransmitCase& c = GetParam();
  Open();
  line_->SetPaced(c.paced);
  line_->SetDrainTime(c.drain);
  ASSERT_TRUE(line_->rts()) << "EnableUartInterrupts raised RTS";
  // Drops the RTS change made while opening, so the modem changes checked below are just the two
  // of this transmission.
  line_->ClearRecords();
  PortTrace trace(pc_.machine().bus());
  // Static because the driver does not copy the text: TransmitPointer walks through this very
  // array under interrupts after SendLine has returned.
  static char text[64];
  std::strcpy(text, c.text);
  const std::size_t n = std::strlen(text);

  SendLine(text);
  if (c.paced && n > 1) {
    // A single byte is on the wire at once, and the service waits out its stop bits inside
    // the interrupt; a longer line is still being sent when SendLine returns.
    EXPECT_EQ(TransmitIdle, 0) << "SendLine returns at once";
  }
  WaitTransmitIdle();
  EXPECT_EQ(TransmitIdle, 255);

  EXPECT_EQ(line_->SentText(), c.text);
  for (const auto& sent : line_->sent()) EXPECT_FALSE(sent.rts) << "RTS off while sending";
  ASSERT_EQ(line_->modem_changes().size(), 2u);
  const auto& off = line_->modem_changes()[0];
  const auto& on = line_->modem_changes()[1];
  EXPECT_TRUE(off.dtr && !off.rts);
  EXPECT_LE(off.time, line_->sent().front().time);
  EXPECT_TRUE(on.dtr && on.rts);
  EXPECT_GE(on.time, line_->sent().back().time + c.drain) << "RTS on only after TEMT";
  // Each byte is loaded by an interrupt of its own, and one more finds nothing left and ends the
  // transmission. "AB\n" thus takes 4 identifications and 3 writes.
  EXPECT_EQ(trace.CountReads(kIir, 0x02), static_cast<int>(n + 1)) << "n + 1 THRE interrupts";
  EXPECT_EQ(trace.CountWrites(kThr), static_cast<int>(n));
  // 0x05 enables received data (bit 0) and line status (bit 2); bit 1, transmitter empty, must be
  // clear, or an idle transmitter could interrupt again.
  EXPECT_EQ(pc::PortIn(0x3F9), 0x05) << "the transmitter-empty interrupt is off again";
  EXPECT_EQ(LastCharacterQueued, 255);
  EXPECT_EQ(TransmitPointer, text + n - 1) << "the pointer stays on the last byte";
  if (c.paced && n > 1) {
    // Between n bytes there are n - 1 gaps: the 17 bytes of the 9600 baud case span at least 16 *
    // 1042 = 16672 microseconds.
    EXPECT_GE(line_->sent().back().time - line_->sent().front().time,
              static_cast<pc::Nanos>(n - 1) * c.drain);
  }
}

// At 9600 baud a character of 10 bits takes about 1042 microseconds. The burst case accepts bytes
// at once but drains slowly, which would expose RTS being raised when the last byte is loaded and
// not when it has left.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransmitTest,
    ::testing::Values(TransmitCase{"PacedAt9600", true, 1042 * pc::kMicrosecond,
                                   "S00600004844521B\n"},
                      TransmitCase{"SlowDrainAfterABurst", false, 5 * pc::kMillisecond, "HELLO\n"},
                      TransmitCase{"InstantLine", false, 0, "AB\n"},
                      TransmitCase{"OnlyTheTerminator", true, 260 * pc::kMicrosecond, "\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SerialDriverTest, SendLineStopsAtTheFirstTerminator) {
  Open();
  static char text[] = "AB\nCD\n";
  SendLine(text);
  WaitTransmitIdle();
  EXPECT_EQ(line_->SentText(), "AB\n");
}

TEST_F(SerialDriverTest, ATextWithoutTheTerminatorSendsNothing) {
  Open();
  PortTrace trace(pc_.machine().bus());
  // This array has neither a line feed nor a closing 0, so the search must end at its size. In the
  // second call the line feed is at index 3, just past the 3 characters named.
  static const char no_terminator[5] = {'A', 'B', 'C', 'D', 'E'};
  SendLine(no_terminator);
  static const char beyond[] = "ABC\n";
  SendLine(beyond, 3);  // the terminator lies outside the span named
  EXPECT_EQ(TransmitIdle, 255);
  EXPECT_TRUE(line_->sent().empty());
  EXPECT_EQ(trace.CountWrites(0x3F9), 0) << "IER untouched";
}

TEST_F(SerialDriverTest, StartTransmitOfNothingOnlySetsTransmitIdle) {
  Open();
  PortTrace trace(pc_.machine().bus());
  // Set to 0 by hand, as if a line were being sent, so the 255 below can only come from
  // StartTransmit.
  TransmitIdle = 0;
  StartTransmit("X\n", 0);
  EXPECT_EQ(TransmitIdle, 255);
  EXPECT_TRUE(trace.steps().empty()) << "no port access";
  WaitTicks(1);
  EXPECT_TRUE(line_->sent().empty());
}

TEST_F(SerialDriverTest, StartTransmitSendsExactlyCountBytes) {
  Open();
  // The count alone ends this transmission; no terminator is looked for, and none is among the
  // bytes sent.
  StartTransmit("ABCDEF", 4);
  WaitTransmitIdle();
  EXPECT_EQ(line_->SentText(), "ABCD");
}

// What comes in while a line is still leaving: kept when the caller says it may answer the
// line (a reset, or a line sent again), else dropped once the line has left, told, and the rest
// of a reply begun then discarded up to its line feed; what comes after that is the reply.
TEST_F(SerialDriverTest, BytesArrivingWhileSendingAreKeptOrDroppedAsTheCallerSays) {
  struct Case {
    const char* name;
    std::uint8_t drop;
    std::vector<std::string> lines;
    int dropped;
  };
  // The 8 dropped bytes are the 5 of "OK\nLA" that arrive during the transmission and the 3 of
  // "TE\n", which finish the reply already begun.
  const Case cases[] = {
      {"kept", 0, {"OK\n", "LATE\n", "OK\n"}, 0},
      {"dropped", kFlagSet, {"OK\n"}, 5 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Dropped : RunListener {
      void ReceivedBeforeSend(int count) override { bytes += count; }
      int bytes = 0;
    } dropped;
    SetRunListener(&dropped);
    Open();
    line_->ClearRecords();
    line_->SetPaced(true);
    line_->SetDrainTime(1 * pc::kMillisecond);
    // Five characters while the line leaves, the end of the second line just after.
    line_->ReceiveTextAt(pc_.Now() + 1500 * pc::kMicrosecond, "OK\nLA", 1 * pc::kMillisecond);
    static char text[] = "0123456789\n";
    DropEarlyReplies = c.drop;
    SendLine(text);
    WaitTransmitIdle();
    line_->ReceiveNow("TE\n");
    // The delay lets the polling loop empty both buffers first. In the kept case OK and LATE
    // occupy them, and a third line arriving at once would be dropped.
    line_->ReceiveTextAt(pc_.Now() + 5 * pc::kMillisecond, "OK\n");
    EXPECT_EQ(line_->SentText(), "0123456789\n");
    std::vector<std::string> lines;
    // The loop runs until the ticks are used up, about one second, and does not stop at the
    // expected line, so a surplus line would show in the comparison.
    TimeoutTicks = 19;
    while (TimeoutTicks != 0) {
      if (PollLine(destination_)) {
        lines.push_back(destination_);
      } else {
        pc::WaitForInterrupt();
      }
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(dropped.bytes, c.dropped);
    // The listener is a local of this pass through the loop, so it is unregistered before it goes
    // out of scope; otherwise the driver could call a destroyed object.
    SetRunListener(nullptr);
    ClosePort();
  }
}

TEST_F(SerialDriverTest, AnExchangeThenCloseLeavesThePortAsFound) {
  // Vector 0x0C serves IRQ 4, the UART's, and vector 8 serves IRQ 0, the timer. The driver takes
  // both over while the port is open.
  const pc::InterruptVector uart_before = pc::GetInterruptVector(0x0C);
  const pc::InterruptVector timer_before = pc::GetInterruptVector(8);
  Open();
  line_->SetPaced(true);
  line_->SetDrainTime(1 * pc::kMillisecond);
  static char text[] = "$00GRA8A\n";
  SendLine(text);
  WaitTransmitIdle();
  line_->ReceiveNow("$00GRA8A\n");
  TimeoutTicks = 19;
  while (PollLine(destination_) == 0 && TimeoutTicks != 0) pc::WaitForInterrupt();
  EXPECT_STREQ(destination_, "$00GRA8A\n");
  ClosePort();
  EXPECT_EQ(pc::GetInterruptVector(0x0C), uart_before);
  EXPECT_EQ(pc::GetInterruptVector(8), timer_before);
  // IRQ 7 as the lowest priority is the interrupt controller's default order, with the timer
  // highest.
  EXPECT_EQ(pc_.machine().pic().lowest_priority(), 7);
  EXPECT_EQ(pc::PortIn(0x3FC), 0x03);
  EXPECT_TRUE(line_->dtr());
  EXPECT_TRUE(line_->rts());
  EXPECT_FALSE(pc_.machine().uart(0).irq_level()) << "OUT2 off: the line no longer drives IRQ 4";
  // With the UART silent, the timer is what ends each wait, so three waits must add exactly three
  // ticks. A timer vector left on the driver's handler or badly restored would break the count.
  const std::uint32_t ticks = pc_.machine().TimeOfDayTicks();
  for (int i = 0; i < 3; ++i) pc::WaitForInterrupt();
  EXPECT_EQ(pc_.machine().TimeOfDayTicks(), ticks + 3) << "the BIOS timer runs on";
}

// --- the service's loop against a UART whose FIFOs were left on ---

// A 16550 with its FIFOs enabled: every identification carries bits 6 and 7.
class FifoUart final : public pc::PortDevice {
 public:
  // Offsets follow the UART's layout: 0 is the received character, 2 the interrupt identification,
  // 5 the line status and 6 the modem status. Reading the first two consumes a queued value, so
  // the number of reads decides what comes next.
  std::uint8_t Read(std::uint16_t offset) override {
    switch (offset) {
      case 0:
        return received.empty() ? 0 : Take(received);
      case 2:
        ++iir_reads;
        // Without the FIFO bits, 0x01 also stops a loop that compares the whole byte. The test
        // then fails on the count of reads and does not hang.
        if (iir_reads > 100) return 0x01;  // a runaway loop is stopped and reported below
        return identifications.empty() ? 0xC1 : Take(identifications);
      case 5:
        ++lsr_reads;
        return 0x60;
      case 6:
        ++msr_reads;
        return 0xB0;
      default:
        return 0;
    }
  }
  void Write(std::uint16_t, std::uint8_t) override {}

  // Under the FIFO bits these mean line status, received data, character timeout and modem status.
  // The timeout also stands for data, so two identifications match the two characters queued
  // below.
  std::deque<std::uint8_t> identifications{0xC6, 0xC4, 0xCC, 0xC0};
  std::deque<std::uint8_t> received{'o', 'k'};
  int iir_reads = 0;
  int lsr_reads = 0;
  int msr_reads = 0;

 private:
  // The queue must not be empty; both callers check that first.
  static std::uint8_t Take(std::deque<std::uint8_t>& queue) {
    const std::uint8_t value = queue.front();
    queue.pop_front();
    return value;
  }
};

TEST_F(SerialDriverTest, TheServiceEndsWhenAFifoUartReportsNothingPending) {
  FifoUart fifo;
  // A separate port range keeps this device apart from the machine's own UART at 0x3F8. The port
  // profile must name the same range, as the service reaches the registers through it.
  pc_.machine().bus().Map(0x3E8, 8, &fifo);
  Port = PortProfile{0x3E8, 0x3E8, 0x3E8, 0x3E9, 0x3E9, 0x3EA, 0x3EB,
                     0x3EC, 0x3ED, 0x3EE, 0x0C,  0x10,  0x64};
  PortTrace trace(pc_.machine().bus());
  // Called as a plain function, so no return from interrupt restores the interrupt flag; it is set
  // by hand on the next line.
  UartInterruptService();
  pc::EnableInterrupts();
  // Four queued identifications and then 0xC1. A test for exactly 0x01 would miss the end, because
  // bits 6 and 7 are set there too.
  EXPECT_EQ(fifo.iir_reads, 5) << "0xC1 ended the loop";
  EXPECT_EQ(LineStatusEvents, 1);
  EXPECT_EQ(fifo.lsr_reads, 1);
  EXPECT_EQ(fifo.msr_reads, 1) << "0xC0, the modem status, reads MSR";
  EXPECT_EQ(FillPosition, 2);
  EXPECT_EQ(ReceiveBuffers[0][0], 'o');
  EXPECT_EQ(ReceiveBuffers[0][1], 'k');
  ASSERT_FALSE(trace.steps().empty());
  EXPECT_EQ(trace.steps().back(), "W 020 64") << "the specific end of interrupt comes last";
}

}  // namespace
