/*
 * Drives the simulated flash device without a port or a real clock and checks its replies, flash
 * contents and counters. A Bench owns one device: text goes in a character at a time through Hear,
 * and TakeReply is drained after the last character. A device first waits for a reset at one line
 * setting, then judges record lines at another until the end record sends it back to waiting, so a
 * test sends a reset before the records it wants answered. Options given as text choose the
 * erasing, the flash range and the faults put into replies.
 */
#include "sim/device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/srecord_lines.h"

namespace {

using sim::Device;
using sim::Options;
using sim::Reply;
using sim_test::S1;

// In both replies the last two digits complement the sum of the bytes after S0: 04 + 4F + 4B + 00
// = 9E, and FF - 9E = 61. Changing a byte in either text needs a new checksum.
const std::string kAccepted = "S0044F4B0061\n";
// Answers a line that touches a sector not yet erased. That line is not programmed, so the host
// has to send it again.
const std::string kErasing = "S00457410063\n";

// A parse error is a non-fatal failure: a misspelt option marks the test as failed, but the test
// runs on with default options.
Options Parse(const std::string& text) {
  std::string error;
  Options options = sim::ParseOptions(text, error);
  EXPECT_EQ(error, "") << text;
  return options;
}

// Feeds whole lines to a device, each at `host_line` (the device's own line unless given),
// and collects what it answers.
class Bench {
 public:
  explicit Bench(const std::string& options) : device_(Parse(options)) {}

  Device& device() { return device_; }

  // The replies to one line heard at `when`; its characters arrive 1 us apart.
  std::vector<Reply> Say(const std::string& line, pc::Nanos when,
                         const pc::LineSettings* host_line = nullptr) {
    // Copied once before the first character, so the whole line is heard at one setting even if
    // the device changes its own on the way.
    const pc::LineSettings at = host_line != nullptr ? *host_line : device_.Line();
    // Starts one step per character early, so that the last character lands exactly on `when`: a
    // nine-character reset for 5 s begins at 5 s - 8 us and ends at 5 s. Tests compare
    // Reply::start with that moment.
    pc::Nanos t = when - static_cast<pc::Nanos>(line.size()) * pc::kMicrosecond;
    for (char c : line) device_.Hear(static_cast<std::uint8_t>(c), t += pc::kMicrosecond, at);
    std::vector<Reply> replies;
    Reply reply;
    while (device_.TakeReply(reply)) replies.push_back(reply);
    return replies;
  }
  // The one reply's text, or "" when none came.
  std::string Answer(const std::string& line, const pc::LineSettings* host_line = nullptr) {
    // The step of a second keeps resets sent through Answer from counting as a power-cycle run,
    // which needs them closer together. Say takes its own time and does not move now_.
    now_ += pc::kSecond;
    std::vector<Reply> replies = Say(line, now_, host_line);
    EXPECT_LE(replies.size(), 1u);
    return replies.empty() ? "" : replies[0].text;
  }
  // Needs a waiting device with peripheral number 0, the default, whose reply is neither dropped
  // nor altered; tests with other options send the reset themselves. The assertions are fatal for
  // this function alone, so the calling test carries on after a failure here.
  void Connect() {
    ASSERT_EQ(Answer("$00GRA5E\n"), kAccepted);
    ASSERT_TRUE(device_.InTransfer());
  }

 private:
  Device device_;
  pc::Nanos now_ = 0;
};

// A reset's checksum is the low byte of the sum of its characters, the $ included: $00GRA sums to
// 15E hex, so 5E. For 12 the digits add 3 and give 61; for 99 they add 18, which is 12 hex, and
// give 70.
TEST(SimDevice, ReplyTextsAndResetCommands) {
  EXPECT_EQ(sim::ErrorReply(1), "S00445520163\n");
  EXPECT_EQ(sim::ErrorReply(4), "S00445520460\n");
  EXPECT_EQ(sim::ErrorReply(7), "S0044552075D\n");
  EXPECT_EQ(sim::AddressedReset(0), "$00GRA5E\n");
  EXPECT_EQ(sim::AddressedReset(12), "$12GRA61\n");
  EXPECT_EQ(sim::AddressedReset(99), "$99GRA70\n");
  EXPECT_EQ(sim::AddressedReset(5), "$05GRA63\n");
}

// Apart from the first, each case spoils one property of a good reset, so a failure points at the
// check concerned. The reset for peripheral 12 has a correct checksum and is refused for its
// number alone.
TEST(SimDevice, AnswersOnlyItsOwnAddressedResetAtItsOwnLine) {
  pc::LineSettings fast = sim::GeneralResetLine();
  fast.baud = 19200;
  // The divisor has to follow the baud rate: 115200 / 19200 = 6.
  fast.divisor = 6;
  pc::LineSettings eight_bits = sim::GeneralResetLine();
  eight_bits.data_bits = 8;
  struct Case {
    const char* name;
    std::string line;
    const pc::LineSettings* host_line;
    bool answered;
  };
  const Case cases[] = {
      {"own reset", "$05GRA63\n", nullptr, true},
      {"other peripheral", "$12GRA61\n", nullptr, false},
      {"bad checksum", "$05GRA64\n", nullptr, false},
      {"no line feed yet", "$05GRA63", nullptr, false},
      {"other speed", "$05GRA63\n", &fast, false},
      {"other word length", "$05GRA63\n", &eight_bits, false},
  };
  for (const Case& c : cases) {
    // A new device for each case, because an answered reset leaves the device in a transfer, no
    // longer waiting for one.
    Bench bench("peripheral=5");
    EXPECT_EQ(bench.Answer(c.line, c.host_line), c.answered ? kAccepted : "") << c.name;
    EXPECT_EQ(bench.device().InTransfer(), c.answered) << c.name;
  }
}

TEST(SimDevice, AfterTheResetItListensAtTheTransferLine) {
  Bench bench("peripheral=42,line=19200-8E2");
  // Until the reset the device listens at the line from its options, not at the general reset
  // line.
  EXPECT_EQ(bench.device().Line().baud, 19200u);
  const std::vector<Reply> replies = bench.Say("$42GRA64\n", 5 * pc::kSecond);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, kAccepted);
  // With no latency set, the reply starts at the moment the line feed was heard.
  EXPECT_EQ(replies[0].start, 5 * pc::kSecond);
  // The answer goes out at the line it was asked at; then the transfer line.
  EXPECT_TRUE(sim::SameCharacterFormat(replies[0].line, bench.device().options().line));
  // The flag belongs to the reply, not to the device's present state: the answer to a reset is not
  // part of the transfer, although the device has switched to it by now.
  EXPECT_FALSE(replies[0].in_transfer);
  EXPECT_TRUE(sim::SameCharacterFormat(bench.device().Line(), sim::TransferLine()));
  EXPECT_EQ(bench.device().counters().resets_answered, 1);
}

TEST(SimDevice, SilentResetsAreLeftUnanswered) {
  Bench bench("peripheral=5,silent-resets=2");
  EXPECT_EQ(bench.Answer("$05GRA63\n"), "");
  EXPECT_EQ(bench.Answer("$05GRA63\n"), "");
  EXPECT_EQ(bench.Answer("$05GRA63\n"), kAccepted);
  EXPECT_EQ(bench.device().counters().resets_ignored, 2);

  // Unlike a number, all never runs out; ten tries stand in for an endless row of them.
  Bench never("peripheral=5,silent-resets=all");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(never.Answer("$05GRA63\n"), "");
}

// The host's power-cycle loop repeats the general reset every two ticks or so; its addressed
// tries come a second apart.
TEST(SimDevice, PowerCycleAnswersTheNthGeneralResetOfARun) {
  const pc::Nanos loop = 120 * pc::kMillisecond;
  {
    // With no number of its own the device can be woken only by a power cycle, which by default
    // takes three general resets: here at 1 s, 1.12 s and 1.24 s.
    Bench bench("peripheral=none");
    EXPECT_TRUE(bench.Say("$00GRA5E\n", 1 * pc::kSecond).empty());
    EXPECT_TRUE(bench.Say("$00GRA5E\n", 1 * pc::kSecond + loop).empty());
    std::vector<Reply> third = bench.Say("$00GRA5E\n", 1 * pc::kSecond + 2 * loop);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].text, kAccepted);
    EXPECT_TRUE(sim::SameCharacterFormat(third[0].line, sim::GeneralResetLine()));
    EXPECT_TRUE(bench.device().InTransfer());
  }
  {
    // A second apart, as the addressed tries come: never a run.
    Bench bench("peripheral=none");
    // Six is twice the default of three, so a count that ignored the gaps would have answered by
    // now.
    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(bench.Say("$00GRA5E\n", i * pc::kSecond).empty());
  }
  {
    // Switched off and on in the middle of a transfer: the general resets reach it at
    // another line, yet the user's power cycle wakes it.
    Bench bench("peripheral=7,power-cycle-after=2");
    ASSERT_EQ(bench.Answer("$07GRA65\n"), kAccepted);
    ASSERT_EQ(bench.Answer(S1(0x0100, {1, 2})), kErasing);
    // Passed explicitly because the device now listens at the transfer line, which Say would
    // otherwise use.
    const pc::LineSettings general = sim::GeneralResetLine();
    EXPECT_TRUE(bench.Say("$00GRA5E\n", 100 * pc::kSecond, &general).empty());
    std::vector<Reply> woke = bench.Say("$00GRA5E\n", 100 * pc::kSecond + loop, &general);
    ASSERT_EQ(woke.size(), 1u);
    EXPECT_EQ(woke[0].text, kAccepted);
    // A fresh transfer: its first line is checked anew.
    EXPECT_EQ(bench.Answer("hello\n"), sim::ErrorReply(1));
  }
}

struct LineCase {
  const char* name;
  std::vector<std::string> lines;  // after the reset; the last one's reply is checked
  std::string reply;
  // The default lets a table entry stop after its reply.
  std::string options = "";  // beside erase=off
};

// The table fixes which code a fault gets: 1 for a first line that is no known record, 2 for a
// malformed or unaccepted one, 3 for a wrong S1 checksum, 4 for an address outside the flash.
// Where a line must come later, a good S1 record goes before it, since the same text can give 1 at
// first and 2 afterwards, as hello does.
TEST(SimDevice, JudgesEachLineOfTheTransfer) {
  using sim_test::Record;
  std::string bad_checksum = S1(0x0010, {0xAA, 0xBB});
  // The last character is the line feed, so size() - 2 is the final checksum digit. Here the
  // checksum is 85 and becomes 84. Other data may not do: a final A or F would turn into @ or G, a
  // bad hex digit with code 2 instead of 3.
  bad_checksum[bad_checksum.size() - 2] ^= 1;
  // The right checksum would be FF - 03 = FC. A wrong one in an S9 record is expected to give code
  // 2, not the 3 of an S1 record.
  std::string bad_s9 = "S9030000FD\n";
  // A record's count covers its address, data and checksum bytes, so S1050000AABB95 has five and a
  // count of 06 is too large. Three bytes from FFFE need address 10000 hex, one past the default
  // 64K.
  const LineCase cases[] = {
      {"good S1", {S1(0x0000, {0x01, 0x02, 0x03})}, kAccepted},
      {"lower-case record letter", {"s1050000AABB95\n"}, sim::ErrorReply(1)},
      {"S1 bad checksum", {bad_checksum}, sim::ErrorReply(3)},
      {"S1 bad hex digit", {"S1050000AXBB95\n"}, sim::ErrorReply(2)},
      {"S1 count too large", {"S1060000AABB95\n"}, sim::ErrorReply(2)},
      {"S1 odd length", {"S1050000AABB9\n"}, sim::ErrorReply(2)},
      {"S1 without address", {"S10100\n"}, sim::ErrorReply(2)},
      {"S1 outside the flash", {S1(0xFFFE, {1, 2, 3})}, sim::ErrorReply(4)},
      {"S1 with no data", {S1(0x1234, {})}, kAccepted},
      // The device takes S1 and S9 records only: anything else first is no command it knows,
      // anything else later a format error.
      {"S0 header first", {Record('0', 0, {'H', 'D', 'R'})}, sim::ErrorReply(1)},
      {"S0 header later", {S1(0, {1}), Record('0', 0, {'H', 'D', 'R'})}, sim::ErrorReply(2)},
      {"S5 count", {S1(0, {1}), Record('5', 1, {})}, sim::ErrorReply(2)},
      {"S2 record first", {Record('2', 0, {1, 2, 3})}, sim::ErrorReply(1)},
      {"S2 record", {S1(0, {1}), Record('2', 0, {1, 2, 3})}, sim::ErrorReply(2)},
      {"S3 record", {S1(0, {1}), Record('3', 0, {1, 2, 3})}, sim::ErrorReply(2)},
      {"S6 record", {S1(0, {1}), "S604000000FB\n"}, sim::ErrorReply(2)},
      {"S7 record", {S1(0, {1}), "S70500000000FA\n"}, sim::ErrorReply(2)},
      {"S8 record", {S1(0, {1}), "S804000000FB\n"}, sim::ErrorReply(2)},
      {"blank first line", {"\n"}, sim::ErrorReply(1)},
      {"blank line later", {S1(0, {1}), "\n"}, sim::ErrorReply(2)},
      {"lone S", {S1(0, {1}), "S\n"}, sim::ErrorReply(2)},
      // A lenient device takes them as it takes an S1 record without data.
      {"lenient: S0 header", {Record('0', 0, {'H', 'D', 'R'})}, kAccepted, "lenient"},
      {"lenient: S5 count", {S1(0, {1}), Record('5', 1, {})}, kAccepted, "lenient"},
      {"lenient: blank line", {"\n"}, kAccepted, "lenient"},
      {"lenient: S2 record",
       {S1(0, {1}), Record('2', 0, {1, 2, 3})},
       sim::ErrorReply(2),
       "lenient"},
      {"lenient: not a record first", {"hello\n"}, sim::ErrorReply(1), "lenient"},
      {"not a record first", {"hello\n"}, sim::ErrorReply(1)},
      {"not a record later", {S1(0, {1}), "hello\n"}, sim::ErrorReply(2)},
      {"S1 lower-case hex", {"S1050000aabb95\n"}, kAccepted},
      {"line ending in CR LF", {"S1050000AABB95\r\n"}, kAccepted},
      {"S9 end record", {sim_test::kS9}, kAccepted},
      {"S9 bad checksum", {bad_s9}, sim::ErrorReply(2)},
      {"S9 with data", {"S9040000AAFF\n"}, sim::ErrorReply(2)},
  };
  for (const LineCase& c : cases) {
    // With erasing on, the first good record for a sector would be answered with kErasing instead
    // of kAccepted.
    Bench bench("erase=off" + (c.options.empty() ? "" : "," + c.options));
    bench.Connect();
    std::string last;
    // Earlier replies are overwritten unchecked; their lines only bring the transfer to the state
    // under test.
    for (const std::string& line : c.lines) last = bench.Answer(line);
    EXPECT_EQ(last, c.reply) << c.name;
    // Refused lines count as judged too, but the reset sent by Connect does not: a good S1 record
    // followed by hello makes 2.
    EXPECT_EQ(bench.device().counters().lines_judged, static_cast<int>(c.lines.size())) << c.name;
  }
}

TEST(SimDevice, EndRecordEndsTheTransfer) {
  Bench bench("erase=off");
  bench.Connect();
  EXPECT_EQ(bench.Answer(S1(0, {7})), kAccepted);
  // Reading the flag clears it, so one end of transfer is reported once: false before the S9, true
  // after it, false on the next call.
  EXPECT_FALSE(bench.device().TakeEndOfTransfer());
  EXPECT_EQ(bench.Answer(sim_test::kS9), kAccepted);
  EXPECT_TRUE(bench.device().TakeEndOfTransfer());
  EXPECT_FALSE(bench.device().TakeEndOfTransfer());
  EXPECT_FALSE(bench.device().InTransfer());
  // Waiting for a reset again, at its own line: record lines get no answer.
  EXPECT_TRUE(sim::SameCharacterFormat(bench.device().Line(), sim::GeneralResetLine()));
  EXPECT_EQ(bench.Answer(S1(0, {7})), "");
  bench.Connect();
  // Counters run on across resets: the second Connect leaves this one at 1.
  EXPECT_EQ(bench.device().counters().end_records, 1);
}

TEST(SimDevice, ErasesEachSectorOnceBeforeItsFirstWrite) {
  Bench bench("sector=256");
  bench.Connect();
  const std::string first = S1(0x0010, {1, 2});
  EXPECT_EQ(bench.Answer(first), kErasing);
  EXPECT_EQ(bench.device().FlashAt(0x0010), 0xFF);  // not programmed while erasing
  EXPECT_EQ(bench.Answer(first), kAccepted);
  EXPECT_EQ(bench.Answer(S1(0x00F0, {3})), kAccepted);  // same sector
  EXPECT_EQ(bench.Answer(S1(0x0100, {4})), kErasing);   // next sector
  EXPECT_EQ(bench.Answer(S1(0x0100, {4})), kAccepted);
  // Across two sectors, one of them new: one erasing reply.
  const std::string across = S1(0x01FE, {5, 6, 7, 8});
  EXPECT_EQ(bench.Answer(across), kErasing);
  EXPECT_EQ(bench.Answer(across), kAccepted);
  EXPECT_EQ(bench.Answer(S1(0x0210, {9})), kAccepted);
  // Sectors 0, 1 and 2 were erased once each, although eight lines were sent.
  EXPECT_EQ(bench.device().counters().erases, 3);
  EXPECT_EQ(bench.device().FlashAt(0x0201), 8);

  Bench off("erase=off");
  off.Connect();
  EXPECT_EQ(off.Answer(first), kAccepted);
  EXPECT_EQ(off.device().counters().erases, 0);
}

TEST(SimDevice, ProgramsTheFlashIdempotentlyAndWritesTheWrittenSpan) {
  // The value is base and size, so this flash spans 1000 to 1FFF hex.
  Bench bench("erase=off,flash=0x1000:0x1000");
  bench.Connect();
  const std::string line = S1(0x1004, {0x11, 0x22});
  EXPECT_EQ(bench.Answer(line), kAccepted);
  EXPECT_EQ(bench.Answer(line), kAccepted);  // sent again after a lost reply
  EXPECT_EQ(bench.Answer(S1(0x1008, {0x33})), kAccepted);
  EXPECT_EQ(bench.Answer(S1(0x0FFF, {0x44})), sim::ErrorReply(4));  // below the flash
  // The address itself is inside, but the second byte would fall on 2000, and the line is refused
  // as a whole.
  EXPECT_EQ(bench.Answer(S1(0x1FFF, {1, 2})), sim::ErrorReply(4));  // runs past its end
  // Refused lines must not widen the span, which here covers five addresses; 1006 and 1007 inside
  // it were never written.
  EXPECT_EQ(bench.device().LowestWritten(), 0x1004u);
  EXPECT_EQ(bench.device().HighestWritten(), 0x1008u);

  char path[] = "/tmp/flashtx-sim-flash-XXXXXX";
  // mkstemp replaces the X's in place, hence the writable array, and creates the file. Only the
  // name is needed, so the descriptor is closed again.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(bench.device().WriteFlashFile(path), 0);
  std::ifstream file(path, std::ios::binary);
  std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The file begins at the lowest written address, not at the flash base, and the two unwritten
  // bytes within the span come out as FF.
  EXPECT_EQ(contents, std::string("\x11\x22\xFF\xFF\x33", 5));
  std::remove(path);
  // The result is an errno value, with 0 for success.
  EXPECT_EQ(bench.device().WriteFlashFile("/nonexistent-dir/flash.bin"), ENOENT);
}

TEST(SimDevice, InjectedErrorsAnswerTheirLine) {
  // Written as code@line. Lines are numbered from 1 within the transfer, and a record sent again
  // after kErasing keeps its number.
  Bench bench("sector=16,error=5@2,error=7@4");
  bench.Connect();
  const std::string line1 = S1(0x0000, {1});
  EXPECT_EQ(bench.Answer(line1), kErasing);
  EXPECT_EQ(bench.Answer(line1), kAccepted);  // the same line 1 again
  // Sectors are 16 bytes, so this one has not been erased yet; the injected error still comes
  // instead of kErasing.
  EXPECT_EQ(bench.Answer(S1(0x0020, {2})), sim::ErrorReply(5));
  EXPECT_EQ(bench.Answer(S1(0x0001, {3})), kAccepted);
  EXPECT_EQ(bench.Answer(S1(0x0002, {4})), sim::ErrorReply(7));
}

TEST(SimDevice, ScenarioSpoilsReplies) {
  {
    // Replies are numbered from 1 and the reset's comes first, so the three records below get
    // replies 2, 3 and 4.
    Bench bench("erase=off,drop=1+3,corrupt=4");
    EXPECT_EQ(bench.Answer("$00GRA5E\n"), "");  // reply 1 dropped, yet connected
    EXPECT_TRUE(bench.device().InTransfer());
    EXPECT_EQ(bench.Answer(S1(0, {1})), kAccepted);
    EXPECT_EQ(bench.Answer(S1(0, {1})), "");
    // Only the last checksum digit differs, 62 for 61, so the host can detect the damage by
    // summing the bytes.
    EXPECT_EQ(bench.Answer(S1(0, {1})), "S0044F4B0062\n");
    const sim::Counters& counters = bench.device().counters();
    // Four made are two sent plus two dropped; the corrupted reply is among those sent.
    EXPECT_EQ(counters.replies_made, 4);
    EXPECT_EQ(counters.replies_sent, 2);
    EXPECT_EQ(counters.replies_dropped, 2);
    EXPECT_EQ(counters.replies_corrupted, 1);
  }
  {
    Bench bench("crlf,latency=1.5ms");
    const std::vector<Reply> replies = bench.Say("$00GRA5E\n", pc::kSecond);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].text, "S0044F4B0061\r\n");
    EXPECT_EQ(replies[0].start, pc::kSecond + 1500 * pc::kMicrosecond);
  }
  {
    // A rate of 1 drops the reply whatever the seed.
    Bench bench("drop-rate=1");
    EXPECT_EQ(bench.Answer("$00GRA5E\n"), "");
    EXPECT_EQ(bench.device().counters().replies_dropped, 1);
  }
}

TEST(SimDevice, BitErrorsFlipOneDataBitAndFollowTheSeed) {
  // Returns 21 replies that would each be kAccepted without bit errors: erasing is off and the
  // same record is repeated, so any difference comes from the flips.
  auto run = [](const std::string& options) {
    Bench bench(options);
    std::vector<std::string> replies;
    replies.push_back(bench.Answer("$00GRA5E\n"));
    for (int i = 0; i < 20; ++i) replies.push_back(bench.Answer(S1(0x0100, {1})));
    return replies;
  };
  const std::vector<std::string> first = run("erase=off,bit-errors=1,seed=9");
  for (const std::string& reply : first) {
    // Fatal, because the loop below indexes kAccepted by the reply's length.
    ASSERT_EQ(reply.size(), kAccepted.size());
    int flipped = 0;
    for (std::size_t i = 0; i < reply.size(); ++i) {
      // The XOR leaves a one for each bit that changed, so the counts summed over the reply give
      // the number of flipped bits.
      const unsigned diff = static_cast<unsigned char>(reply[i] ^ kAccepted[i]);
      EXPECT_LT(diff, 0x80u) << "only the 7 data bits";
      flipped += __builtin_popcount(diff);
    }
    EXPECT_EQ(flipped, 1) << reply;
  }
  EXPECT_EQ(run("erase=off,bit-errors=1,seed=9"), first);
  // A reply of 13 characters has 91 data bits to flip, so two seeds are hardly going to agree over
  // 21 replies. Both seeds are fixed, which keeps the outcome the same on each run.
  EXPECT_NE(run("erase=off,bit-errors=1,seed=10"), first);
  for (const std::string& reply : run("erase=off,bit-errors=0")) EXPECT_EQ(reply, kAccepted);
}

}  // namespace
