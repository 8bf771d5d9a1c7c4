#include "sim/sim_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/srecord_lines.h"

namespace {

using pc::kSecond;
using pc::Nanos;

struct Arrived {
  Nanos at;
  pc::ReceivedByte byte;
};

// A host on the other end of the modelled wire, driving it the way the machine loop does:
// hand a byte over when ReadyToSend, otherwise jump the virtual clock to NextEvent, or as a
// machine on the real clock does, `latency` after it.
class WireHost {
 public:
  explicit WireHost(const std::string& options, Nanos latency = 0) : latency_(latency) {
    std::string error;
    backend_ = std::make_unique<sim::SimBackend>(clock_, sim::ParseOptions(options, error));
    EXPECT_EQ(error, "");
  }

  pc::VirtualClock& clock() { return clock_; }
  sim::SimBackend& backend() { return *backend_; }

  void SetLine(const pc::LineSettings& line) { backend_->ApplyLine(line); }

  // Sends the text and returns the time its last stop bit left.
  Nanos Send(const std::string& text) {
    for (char c : text) {
      while (!backend_->ReadyToSend()) Step();
      backend_->Send(static_cast<std::uint8_t>(c));
    }
    while (!backend_->Drained()) Step();
    return clock_.Now();
  }

  // Everything that arrives until the wire is quiet or `until` has come.
  std::vector<Arrived> Listen(Nanos until) {
    std::vector<Arrived> arrived;
    for (;;) {
      pc::ReceivedByte byte;
      while (backend_->Receive(byte)) arrived.push_back({clock_.Now(), byte});
      const Nanos next = backend_->NextEvent();
      if (next == pc::kNever || next > until) break;
      clock_.AdvanceTo(next);
      backend_->Pump();
    }
    return arrived;
  }

  static std::string Text(const std::vector<Arrived>& arrived) {
    std::string text;
    for (const Arrived& a : arrived) text += static_cast<char>(a.byte.value);
    return text;
  }

 private:
  void Step() {
    const Nanos next = backend_->NextEvent();
    ASSERT_NE(next, pc::kNever);
    clock_.AdvanceTo(next + latency_);
    backend_->Pump();
  }

  Nanos latency_;
  pc::VirtualClock clock_;
  std::unique_ptr<sim::SimBackend> backend_;
};

Nanos CharTime(int bits, int baud) {
  return static_cast<Nanos>(bits) * kSecond / baud;
}

TEST(SimBackend, ResetAndReplyTakeTheirCharacterTimes) {
  WireHost host("peripheral=0");
  host.SetLine(sim::GeneralResetLine());
  // Nine characters of 9 bits at 9600 baud, one after the other.
  const Nanos sent = host.Send("$00GRA5E\n");
  EXPECT_EQ(sent, 9 * CharTime(9, 9600));
  const std::vector<Arrived> reply = host.Listen(10 * kSecond);
  ASSERT_EQ(WireHost::Text(reply), "S0044F4B0061\n");
  for (std::size_t i = 0; i < reply.size(); ++i) {
    EXPECT_EQ(reply[i].at, sent + static_cast<Nanos>(i + 1) * CharTime(9, 9600)) << i;
    EXPECT_EQ(reply[i].byte.errors, 0) << i;
  }
  EXPECT_EQ(host.backend().device().counters().resets_answered, 1);

  // The transfer: 10 bits a character at 38400, the reply likewise.
  host.SetLine(sim::TransferLine());
  const Nanos start = host.clock().Now();
  const std::string record = sim_test::S1(0x0000, {1, 2, 3});
  const Nanos end = host.Send(record);
  EXPECT_EQ(end - start, static_cast<Nanos>(record.size()) * CharTime(10, 38400));
  const std::vector<Arrived> erasing = host.Listen(end + kSecond);
  ASSERT_EQ(WireHost::Text(erasing), "S00457410063\n");
  EXPECT_EQ(erasing.back().at, end + 13 * CharTime(10, 38400));
}

// The UART hands its next byte over only when the machine next looks after the one before
// has left, and on the real clock that look comes late by the machine's wake-up time. The
// byte waited in the holding register all along, so it leaves back to back with the one
// before, as from an 8250: the line keeps its own pace, and so does the reply.
TEST(SimBackend, AHostThatLooksLateStillSendsAtTheLinesPace) {
  struct Case {
    pc::LineSettings line;
    std::string text;
    Nanos character;
  };
  const Case cases[] = {
      {sim::GeneralResetLine(), "$00GRA5E\n", CharTime(9, 9600)},
      {sim::TransferLine(), "$00GRA5E\n", CharTime(10, 38400)},
  };
  for (const Case& c : cases) {
    for (Nanos latency : {Nanos{0}, 70 * pc::kMicrosecond, c.character - 1}) {
      SCOPED_TRACE(c.line.Describe() + " latency " + std::to_string(latency));
      WireHost host("peripheral=0,line=" + std::to_string(c.line.baud) + "-" +
                        std::to_string(c.line.data_bits) +
                        (c.line.parity == pc::Parity::kEven ? "E" : "N") + "1",
                    latency);
      host.SetLine(c.line);
      host.Send(c.text);
      const std::vector<Arrived> reply = host.Listen(10 * kSecond);
      ASSERT_EQ(WireHost::Text(reply), "S0044F4B0061\n");
      // Heard at the last stop bit of the ninth character; the answer follows at once.
      EXPECT_EQ(reply.front().at, static_cast<Nanos>(c.text.size() + 1) * c.character);
    }
  }
}

TEST(SimBackend, ReadyToSendOnlyWhileNothingIsInFlight) {
  WireHost host("");
  host.SetLine(sim::GeneralResetLine());
  EXPECT_TRUE(host.backend().ReadyToSend());
  EXPECT_TRUE(host.backend().Drained());
  host.backend().Send('$');
  EXPECT_FALSE(host.backend().ReadyToSend());
  EXPECT_FALSE(host.backend().Drained());
  EXPECT_EQ(host.backend().NextEvent(), CharTime(9, 9600));
  host.clock().AdvanceTo(CharTime(9, 9600) - 1);
  EXPECT_FALSE(host.backend().Drained());
  host.clock().AdvanceTo(CharTime(9, 9600));
  EXPECT_TRUE(host.backend().ReadyToSend());
  EXPECT_TRUE(host.backend().Drained());
  EXPECT_EQ(host.backend().NextEvent(), pc::kNever);
}

TEST(SimBackend, LatencyDelaysTheReplyAndCrlfEndsIt) {
  WireHost host("latency=5ms,crlf");
  host.SetLine(sim::GeneralResetLine());
  const Nanos sent = host.Send("$00GRA5E\n");
  const std::vector<Arrived> reply = host.Listen(10 * kSecond);
  ASSERT_EQ(WireHost::Text(reply), "S0044F4B0061\r\n");
  EXPECT_EQ(reply.front().at, sent + 5 * pc::kMillisecond + CharTime(9, 9600));
}

TEST(SimBackend, MismatchedLineSettingsHearNothing) {
  struct Case {
    const char* name;
    std::uint32_t baud;
    std::uint8_t data_bits;
    pc::Parity parity;
    std::uint8_t stop_bits;
  };
  const Case cases[] = {
      {"speed", 19200, 7, pc::Parity::kNone, 1},
      {"word length", 9600, 8, pc::Parity::kNone, 1},
      {"parity", 9600, 7, pc::Parity::kEven, 1},
      {"stop bits", 9600, 7, pc::Parity::kNone, 2},
  };
  for (const Case& c : cases) {
    WireHost host("");
    pc::LineSettings line = sim::GeneralResetLine();
    line.baud = c.baud;
    line.divisor = static_cast<std::uint16_t>(115200 / c.baud);
    line.data_bits = c.data_bits;
    line.parity = c.parity;
    line.stop_bits = c.stop_bits;
    host.SetLine(line);
    host.Send("$00GRA5E\n");
    EXPECT_TRUE(host.Listen(10 * kSecond).empty()) << c.name;
    EXPECT_EQ(host.backend().device().counters().resets_answered, 0) << c.name;
  }
}

TEST(SimBackend, AReplyToAHostAtAnotherLineArrivesAsFramingErrors) {
  WireHost host("latency=1ms");
  host.SetLine(sim::GeneralResetLine());
  host.Send("$00GRA5E\n");
  host.SetLine(sim::TransferLine());  // before the answer arrives
  const std::vector<Arrived> reply = host.Listen(10 * kSecond);
  ASSERT_EQ(reply.size(), 13u);
  for (const Arrived& a : reply) EXPECT_EQ(a.byte.errors, pc::kRxFramingError);
  EXPECT_NE(WireHost::Text(reply), "S0044F4B0061\n");
}

TEST(SimBackend, DroppedRepliesNeverArrive) {
  WireHost host("drop=1");
  host.SetLine(sim::GeneralResetLine());
  host.Send("$00GRA5E\n");
  EXPECT_TRUE(host.Listen(10 * kSecond).empty());
  EXPECT_EQ(host.backend().device().counters().replies_dropped, 1);
  // Connected all the same: the next line is judged at the transfer line.
  host.SetLine(sim::TransferLine());
  host.Send(sim_test::S1(0, {1}));
  EXPECT_EQ(WireHost::Text(host.Listen(20 * kSecond)), "S00457410063\n");
}

TEST(SimBackend, KeepsWhatArrivedUntilTheHostTakesIt) {
  WireHost host("erase=off");
  host.SetLine(sim::GeneralResetLine());
  host.Send("$00GRA5E\n");
  host.clock().AdvanceTo(host.clock().Now() + kSecond);
  host.backend().Pump();
  EXPECT_EQ(host.backend().NextEvent(), pc::kNever);
  std::string text;
  pc::ReceivedByte byte;
  while (host.backend().Receive(byte)) text += static_cast<char>(byte.value);
  EXPECT_EQ(text, "S0044F4B0061\n");
}

TEST(SimBackend, WritesTheFlashFileWhenTheEndRecordIsAccepted) {
  char path[] = "/tmp/flashtx-sim-backend-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::remove(path);
  {
    WireHost host(std::string("erase=off,flash-out=") + path);
    host.SetLine(sim::GeneralResetLine());
    host.Send("$00GRA5E\n");
    host.Listen(kSecond);
    host.SetLine(sim::TransferLine());
    host.Send(sim_test::S1(0x0002, {0xDE, 0xAD}));
    host.Listen(2 * kSecond);
    EXPECT_NE(access(path, F_OK), 0) << "not before the end record";
    host.Send(sim_test::kS9);
    EXPECT_EQ(WireHost::Text(host.Listen(3 * kSecond)), "S0044F4B0061\n");
    std::ifstream file(path, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents, "\xDE\xAD");
    EXPECT_EQ(host.backend().flash_write_error(), 0);
  }
  std::remove(path);
}

TEST(SimBackend, FactoryRejectsBadOptions) {
  pc::VirtualClock clock;
  std::string error;
  EXPECT_EQ(sim::CreateSimBackend("peripheral=500", clock, error), nullptr);
  EXPECT_NE(error.find("peripheral"), std::string::npos);
  std::unique_ptr<pc::SerialBackend> backend = sim::CreateSimBackend("", clock, error);
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(error, "");
  EXPECT_NE(dynamic_cast<sim::SimBackend*>(backend.get()), nullptr);
}

}  // namespace
