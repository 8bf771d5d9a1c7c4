// The wire trace around a recording backend, on a virtual clock, written to memory.
#include "host/wire_trace.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace host {
namespace {

// Records what reaches it and answers from a script.
class RecordingBackend final : public pc::SerialBackend {
 public:
  void ApplyLine(const pc::LineSettings& line) override { lines.push_back(line); }
  // Each call becomes two letters, upper case for on and lower case for off: DTR on with RTS off
  // is "Dr".
  void SetModemLines(bool dtr, bool rts) override {
    modem.push_back(std::string(dtr ? "D" : "d") + (rts ? "R" : "r"));
  }
  std::uint8_t ModemStatus() override { return modem_status; }
  bool ReadyToSend() override { return ready; }
  void Send(std::uint8_t byte) override { sent.push_back(byte); }
  bool Drained() override { return drained; }
  bool Receive(pc::ReceivedByte& out) override {
    // An empty queue leaves out untouched and returns false, which is what ends the fixture's
    // receive loop.
    if (incoming.empty()) return false;
    out = incoming.front();
    incoming.pop_front();
    return true;
  }
  pc::WaitObject Waitable() const override { return {descriptor, POLLIN}; }
  bool Gone() const override { return gone; }
  pc::Nanos NextEvent() const override { return next_event; }
  void Pump() override { ++pumps; }
  void Restore() override { ++restores; }

  std::vector<pc::LineSettings> lines;
  std::vector<std::string> modem;
  std::string sent;
  std::deque<pc::ReceivedByte> incoming;
  std::uint8_t modem_status = pc::kModemCts;
  bool ready = true;
  bool drained = true;
  int descriptor = 7;
  bool gone = false;
  pc::Nanos next_event = 12345;
  int pumps = 0;
  int restores = 0;
};

// The trace owns the backend, so backend_ is a borrowed pointer, valid only while trace_ lives.
// Tests use it to script answers and to inspect what was passed on.
class WireTraceTest : public testing::Test {
 protected:
  WireTraceTest() {
    // The memory stream brings buffer_ and size_ up to date only when it is flushed or closed, so
    // reading them earlier can show old content.
    out_ = open_memstream(&buffer_, &size_);
    auto backend = std::make_unique<RecordingBackend>();
    // The raw pointer has to be taken before the move, which leaves backend empty.
    backend_ = backend.get();
    trace_ = std::make_unique<WireTrace>(std::move(backend), "COM1", out_, clock_);
  }
  ~WireTraceTest() override {
    // The trace holds out_, so it goes before the stream is closed. Closing may still move or fill
    // the buffer, so free comes last; a memory stream's buffer belongs to the caller.
    trace_.reset();
    std::fclose(out_);
    std::free(buffer_);
  }

  std::string Text() {
    // Ends a group that is still open, so a test sees its last bytes without a line feed or a
    // pause.
    trace_->Flush();
    return std::string(buffer_, size_);
  }
  void At(pc::Nanos t) { clock_.AdvanceTo(t); }
  void SendText(const std::string& text) {
    for (char c : text) trace_->Send(static_cast<std::uint8_t>(c));
  }
  // Queues the text with the same error flags on every byte, then reads through the trace until
  // the backend runs dry. The bytes handed back are dropped, as the tests look at the trace's
  // text.
  void ReceiveText(const std::string& text, std::uint8_t errors = 0) {
    for (char c : text) backend_->incoming.push_back({static_cast<std::uint8_t>(c), errors});
    pc::ReceivedByte byte;
    while (trace_->Receive(byte)) {
    }
  }

  pc::VirtualClock clock_;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* out_ = nullptr;
  RecordingBackend* backend_ = nullptr;
  std::unique_ptr<WireTrace> trace_;
};

TEST_F(WireTraceTest, RecordsLineAndModemChangesOnce) {
  At(12345 * pc::kMicrosecond);
  trace_->ApplyLine(pc::MakeLine(38400, 7, pc::Parity::kEven, 1));
  trace_->ApplyLine(pc::MakeLine(38400, 7, pc::Parity::kEven, 1));  // the same again: no line
  At(13 * pc::kMillisecond);
  // The first call reports both lines, even RTS as off, because no earlier state is known. The
  // next one reports RTS alone, since DTR stays on.
  trace_->SetModemLines(true, false);
  At(14 * pc::kMillisecond);
  trace_->SetModemLines(true, true);
  trace_->SetModemLines(true, true);
  // The extra 5 ns do not show in a stamp of six decimals: the expected text is 2.000000.
  At(2 * pc::kSecond + 5);
  pc::LineSettings with_break = pc::MakeLine(9600, 8, pc::Parity::kNone, 2);
  // New settings and a break in one call give two trace lines, the settings first. Clearing the
  // break afterwards gives just one.
  with_break.break_on = true;
  trace_->ApplyLine(with_break);
  with_break.break_on = false;
  trace_->ApplyLine(with_break);

  EXPECT_EQ(Text(),
            "0.012345 COM1 line 38400 7E1\n"
            "0.013000 COM1 DTR on\n"
            "0.013000 COM1 RTS off\n"
            "0.014000 COM1 RTS on\n"
            "2.000000 COM1 line 9600 8N2\n"
            "2.000000 COM1 break on\n"
            "2.000000 COM1 break off\n");
  ASSERT_EQ(backend_->lines.size(), 4u);  // every call is passed on
  EXPECT_TRUE(backend_->lines[2].break_on);
  EXPECT_EQ(backend_->modem, (std::vector<std::string>{"Dr", "DR", "DR"}));
}

TEST_F(WireTraceTest, GroupsBytesIntoLinesPerDirection) {
  trace_->ApplyLine(pc::MakeLine(38400, 7, pc::Parity::kEven, 1));
  At(13100 * pc::kMicrosecond);
  SendText("S1130000\n");
  At(90 * pc::kMillisecond);
  ReceiveText("S0044F4B0061\n");
  At(91 * pc::kMillisecond);
  // No line feed ends this piece, and the rest follows 1 ms later, so both share one line stamped
  // with the first byte's time, 0.091000.
  SendText("S9");
  At(92 * pc::kMillisecond);
  SendText("03\r\n");

  // In the expected text \\n is the escaped byte from the wire, while the \n after it ends the
  // trace's own line.
  EXPECT_EQ(Text(),
            "0.000000 COM1 line 38400 7E1\n"
            "0.013100 COM1 > S1130000\\n\n"
            "0.090000 COM1 < S0044F4B0061\\n\n"
            "0.091000 COM1 > S903\\r\\n\n");
  EXPECT_EQ(backend_->sent, "S1130000\nS903\r\n");
}

TEST_F(WireTraceTest, PauseAndTurnOfDirectionEndAGroup) {
  trace_->ApplyLine(pc::MakeLine(38400, 8, pc::Parity::kNone, 1));
  At(1 * pc::kSecond);
  SendText("$00");
  At(1 * pc::kSecond + 50 * pc::kMillisecond);  // a pause
  SendText("GRA");
  // Only 1 ms has passed, too short for a pause, so it is the change of direction that ends "GRA".
  At(1 * pc::kSecond + 51 * pc::kMillisecond);
  ReceiveText("OK");  // the other side answers before a line feed
  At(1 * pc::kSecond + 52 * pc::kMillisecond);
  SendText("x");
  At(2 * pc::kSecond);
  trace_->Pump();  // quiet long enough: the group is written without waiting for more
  // Read straight from the buffer, because Text() would flush the group itself and hide whether
  // Pump wrote it.
  const std::string after_pump(buffer_, size_);

  EXPECT_EQ(after_pump,
            "0.000000 COM1 line 38400 8N1\n"
            "1.000000 COM1 > $00\n"
            "1.050000 COM1 > GRA\n"
            "1.051000 COM1 < OK\n"
            "1.052000 COM1 > x\n");
  EXPECT_EQ(backend_->pumps, 1);
}

TEST_F(WireTraceTest, PauseGrowsWithTheCharacterTimeAtSlowSpeeds) {
  // A start bit, 8 data bits and 2 stop bits make 11 bits, at 110 baud 100 ms. The 150 ms before
  // "B" therefore keep the group open, though 50 ms ended one at 38400 baud; the 350 ms before "C"
  // end it.
  trace_->ApplyLine(pc::MakeLine(110, 8, pc::Parity::kNone, 2));  // 100 ms a character
  SendText("A");
  At(150 * pc::kMillisecond);
  SendText("B");
  At(500 * pc::kMillisecond);
  SendText("C");
  EXPECT_EQ(Text(),
            "0.000000 COM1 line 110 8N2\n"
            "0.000000 COM1 > AB\n"
            "0.500000 COM1 > C\n");
}

TEST_F(WireTraceTest, EscapesControlBytesAndMarksErrors) {
  trace_->ApplyLine(pc::MakeLine(9600, 8, pc::Parity::kNone, 1));
  // The zero byte is added as a counted string, since appending it from a plain literal would stop
  // at the terminator.
  ReceiveText(std::string("a\\b\t\x1b", 5) + std::string(1, '\0') + "\x7f\xff");
  ReceiveText("p", pc::kRxParityError);
  // With two flags on one byte, both marks stand before it, {FE} ahead of {BRK}. The clock stands
  // still and the direction stays the same, so these calls all land in one group.
  ReceiveText(std::string(1, '\0'), pc::kRxBreak | pc::kRxFramingError);
  ReceiveText("o", pc::kRxOverrun);
  ReceiveText("\n");
  EXPECT_EQ(Text(),
            "0.000000 COM1 line 9600 8N1\n"
            "0.000000 COM1 < a\\\\b\\t\\x1B\\x00\\x7F\\xFF{PE}p{FE}{BRK}\\x00{OE}o\\n\n");
}

TEST_F(WireTraceTest, LongRunsAreSplit) {
  trace_->ApplyLine(pc::MakeLine(9600, 8, pc::Parity::kNone, 1));
  // Three bytes over the limit: the first line holds exactly kMaxGroupBytes and the second the
  // remaining "zzz", with the same stamp.
  SendText(std::string(WireTrace::kMaxGroupBytes + 3, 'z'));
  EXPECT_EQ(Text(), "0.000000 COM1 line 9600 8N1\n0.000000 COM1 > " +
                        std::string(WireTrace::kMaxGroupBytes, 'z') + "\n0.000000 COM1 > zzz\n");
}

TEST_F(WireTraceTest, PassesEverythingOnAndNotesADeviceThatGoesAway) {
  trace_->ApplyLine(pc::MakeLine(9600, 8, pc::Parity::kNone, 1));
  EXPECT_EQ(trace_->ModemStatus(), pc::kModemCts);
  backend_->ready = false;
  EXPECT_FALSE(trace_->ReadyToSend());
  backend_->drained = false;
  EXPECT_FALSE(trace_->Drained());
  EXPECT_EQ(trace_->Waitable().fd, 7);
  EXPECT_EQ(trace_->Waitable().events, POLLIN);
  EXPECT_EQ(trace_->NextEvent(), 12345);
  pc::ReceivedByte byte;
  EXPECT_FALSE(trace_->Receive(byte));

  // Left without a line feed, so the group is still open when the device goes. It must appear
  // before the notice, under its own time of 0.000000.
  SendText("half");
  At(3 * pc::kMillisecond);
  backend_->descriptor = -1;
  backend_->gone = true;
  trace_->Pump();
  // A second pump with the device still gone reaches the backend but must not repeat the notice.
  trace_->Pump();
  trace_->Restore();
  trace_->Restore();
  EXPECT_EQ(backend_->restores, 2);
  EXPECT_EQ(backend_->pumps, 2);
  EXPECT_EQ(Text(),
            "0.000000 COM1 line 9600 8N1\n"
            "0.000000 COM1 > half\n"
            "0.003000 COM1 device gone, line silent\n");
}

TEST(EscapeTraceByteTest, EveryByteHasAPrintableForm) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int value = 0; value < 256; ++value) {
    const std::string text = EscapeTraceByte(static_cast<std::uint8_t>(value));
    ASSERT_FALSE(text.empty());
    for (char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << value;
    // The backslash is printable but has to be escaped too, or a literal one could not be told
    // from the start of an escape.
    if (value >= 0x20 && value < 0x7F && value != '\\') {
      EXPECT_EQ(text, std::string(1, static_cast<char>(value)));
    } else {
      EXPECT_EQ(text[0], '\\') << value;
    }
  }
}

}  // namespace
}  // namespace host
