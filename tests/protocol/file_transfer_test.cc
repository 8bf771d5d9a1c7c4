// The transfer of the image, driven as a whole run: the setup file, the connection, the image
// line by line with the device's verdict on each, the closing message and the exit status.
// Each case checks what the device heard (and at which line setting), what the screen showed
// while it heard it and when the last message box stood, the bells and the outcome words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/key_codes.h"
#include "protocol/protocol_fixture.h"
#include "screen/console.h"
#include "serial/serial_driver.h"

namespace protocol_test {
namespace {

using Texts = std::vector<std::string>;

constexpr char kComplete[] = "    FILE TRANSFER COMPLETE   ";
constexpr char kTimeout[] = "        TIMEOUT ERROR        ";
constexpr char kAborted[] = "    PROGRAMMATION ABORTED    ";
constexpr char kUnknown[] = "     UNKNOWN DEVICE ERROR    ";
constexpr char kTooLong[] = "     IMAGE LINE TOO LONG     ";
constexpr char kNoEnd[] = "    NO END RECORD IN IMAGE   ";
constexpr char kEnded[] = "    IMAGE ENDED TOO EARLY    ";
constexpr char kSending[] = "  !! SENDING THE FILE !! ";
constexpr char kErasingText[] = " !! ERASING THE FLASH !! ";
constexpr char kBadChecksum[] = " !! CHECKSUM ERRONEOUS !!";
constexpr char kWrongFormat[] = "    !! WRONG FORMAT !!   ";
const std::string kNoStatus(25, ' ');
const std::string kReset = "$00GRA5E\n";
constexpr pc::KeyCode kLetterQ = 0x1071;

const Answer A = Reply(kAccepted);
const Answer E = Reply(kErasing);
const Answer S = Silence();
const Answer kBad = Reply("S0044F4B0062\n");

const Texts& ImageLines() {
  static const Texts lines = {
      S1Record(0x0000, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                        0x0D, 0x0E, 0x0F, 0x10}),
      S1Record(0x0010, {0xDE, 0xAD, 0xBE, 0xEF}),
      kEndRecord,
  };
  return lines;
}
std::string Join(const Texts& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}
std::string WithoutLineFeed(const std::string& line) {
  return line.substr(0, line.size() - 1);
}

class TransferTest : public ProtocolTest {
 protected:
  // The image lines the device heard, after the reset.
  Texts ImageLinesHeard(const std::string& reset = kReset) const {
    Texts texts = device_->HeardTexts();
    EXPECT_FALSE(texts.empty());
    if (!texts.empty()) {
      EXPECT_EQ(texts[0], reset);
      texts.erase(texts.begin());
    }
    return texts;
  }
  // Every image line went at 38400 7E1, and was on screen with its line number as it went.
  void ExpectLinesShownAsSent() {
    int number = 0;
    std::string previous;
    for (std::size_t i = 1; i < device_->heard().size(); ++i) {
      SCOPED_TRACE(i);
      const HeardLine& line = device_->heard()[i];
      if (line.text != previous || number == 0) ++number;  // a new line, or its resending
      previous = line.text;
      EXPECT_EQ(line.line, k38400_7E1) << line.line.Describe();
      EXPECT_EQ(TextAt(line.screen, 9, 28, 19), "FILE LINE NUMBER : ");
      EXPECT_EQ(LineNumberShown(line.screen), std::to_string(number));
      const std::string shown = WithoutLineFeed(line.text).substr(0, 80);
      EXPECT_EQ(TextAt(line.screen, 20, 1, static_cast<int>(shown.size())), shown);
    }
  }
  std::string LineNumberShown(const pc::TextScreen& screen) const {
    std::string text = TextAt(screen, 9, 47, 6);
    return text.substr(0, text.find(' '));
  }
};

struct Outcome {
  std::string name;
  std::vector<Answer> answers;  // to the image lines, after the reset's answer
  std::vector<int> sent;        // the image lines the device heard, by index
  int exit_status;
  Texts boxes;
  std::string status;  // at (12, 27) while the last box is shown
  unsigned bells;      // the boxes' own included
  int retry_count;
  int abort_state;
};

std::vector<Outcome> Outcomes() {
  std::vector<Outcome> cases = {
      {"accepted", {A, A, A}, {0, 1, 2}, 0, {kComplete}, kSending, 1, -1, 0},
      {"erasing twice then accepted",
       {E, E, A, A, A},
       {0, 0, 0, 1, 2},
       0,
       {kComplete},
       kSending,
       1,
       -1,
       0},
      {"erasing between four silences uses no try",
       {S, E, S, S, E, S, A, A, A},
       {0, 0, 0, 0, 0, 0, 0, 1, 2},
       0,
       {kComplete},
       kSending,
       5,
       -1,
       0},
      {"bad checksum then accepted",
       {kBad, A, A, A},
       {0, 0, 1, 2},
       0,
       {kComplete},
       kSending,
       2,
       -1,
       0},
      {"four silences then accepted",
       {S, S, S, S, A, A, A},
       {0, 0, 0, 0, 0, 1, 2},
       0,
       {kComplete},
       kSending,
       5,
       -1,
       0},
      {"five silences", {S, S, S, S, S}, {0, 0, 0, 0, 0}, 1, {kTimeout}, kNoStatus, 6, 0, 0},
      {"bad checksums and silences mixed",
       {kBad, S, kBad, S, kBad},
       {0, 0, 0, 0, 0},
       1,
       {kTimeout},
       kBadChecksum,
       6,
       0,
       0},
      {"replies ended by CR LF",
       std::vector<Answer>(5, Reply("S0044F4B0061\r\n")),
       {0, 0, 0, 0, 0},
       1,
       {kTimeout},
       kBadChecksum,
       6,
       0,
       0},
      {"error on the second line after a silence",
       {A, S, Reply(ErrorRecord(4))},
       {0, 1, 1},
       2,
       {DeviceErrorTexts[3]},
       kWrongFormat,
       2,
       4,
       -1},
      // Only position 9 of a record with a good checksum is read.
      {"any record with a good checksum is an error record",
       {Reply("XX0445520361\n")},
       {0},
       2,
       {"  ERRONEOUS (S1) COMMAND CHK "},
       kWrongFormat,
       1,
       5,
       -1},
      {"error code 8", {Reply("S0044552085C\n")}, {0}, 2, {kUnknown}, kWrongFormat, 1, 5, -1},
      {"error code 0", {Reply("S00445520064\n")}, {0}, 2, {kUnknown}, kWrongFormat, 1, 5, -1},
      {"error code colon", {Reply("S00445520:5A\n")}, {0}, 2, {kUnknown}, kWrongFormat, 1, 5, -1},
      // The patterns are compared as they stand: lower-case digits are no accepted reply.
      {"accepted in lower case",
       {Reply("S0044f4b0061\n")},
       {0},
       2,
       {kUnknown},
       kWrongFormat,
       1,
       5,
       -1},
      // No checksum covers the record type: a flipped bit there still passes it.
      {"accepted with a flipped record type",
       {Reply("C0044F4B0061\n")},
       {0},
       2,
       {kUnknown},
       kWrongFormat,
       1,
       5,
       -1},
      // The short reply's checksum, FB, stands at positions 10 and 11 from the reply before.
      {"reply shorter than twelve characters",
       {Reply("S0044F4B00FB\n"), Reply("S0044F\n"), A, A, A},
       {0, 0, 0, 1, 2},
       0,
       {kComplete},
       kSending,
       3,
       -1,
       0},
      {"late reply taken for the same line sent again",
       {Reply(kAccepted, 1200 * pc::kMillisecond), S, A, A},
       {0, 0, 1, 2},
       0,
       {kComplete},
       kSending,
       2,
       -1,
       0},
      // The late reply is taken for the line sent again; the reply to that second send comes
      // in while the next line is on its way, answers no send of it, and is dropped: that
      // line's own silence is not covered up by it.
      {"reply to the line sent again dropped while the next line is sent",
       {Reply(kAccepted, 1200 * pc::kMillisecond), A, S, A, A},
       {0, 0, 1, 1, 2},
       0,
       {kComplete},
       kSending,
       3,
       -1,
       0},
  };
  for (int code = 1; code <= 7; ++code) {
    cases.push_back({"error code " + std::to_string(code),
                     {Reply(ErrorRecord(code))},
                     {0},
                     2,
                     {DeviceErrorTexts[code - 1]},
                     kWrongFormat,
                     1,
                     5,
                     -1});
  }
  return cases;
}

TEST_F(TransferTest, OutcomesOfTheReplies) {
  for (const Outcome& c : Outcomes()) {
    SCOPED_TRACE(c.name);
    Fresh();
    const std::string image = WriteImage(Join(ImageLines()));
    device_->Then(Reply(kAccepted));  // the reset's answer
    for (const Answer& answer : c.answers) device_->Then(answer);
    const int status = Run(image);

    EXPECT_EQ(status, c.exit_status);
    EXPECT_EQ(RetryCount, c.retry_count);
    EXPECT_EQ(AbortState, c.abort_state);
    Texts sent;
    for (int index : c.sent) sent.push_back(ImageLines()[index]);
    EXPECT_EQ(ImageLinesHeard(), sent);
    ExpectLinesShownAsSent();
    EXPECT_EQ(user_->BoxTexts(), c.boxes);
    EXPECT_EQ(Bells(), c.bells);
    if (user_->boxes().empty()) continue;
    const pc::TextScreen& last = user_->boxes().back().screen;
    EXPECT_EQ(TextAt(last, 12, 27, 25), c.status);
    EXPECT_EQ(LineNumberShown(last), std::to_string(c.sent.back() + 1));
    // The reception buffer shows the last reply that came, or nothing after the connection's.
    std::string reply(14, ' ');
    for (const Answer& answer : c.answers) {
      if (!answer.text.empty()) reply = answer.text.substr(0, answer.text.find_first_of("\r\n"));
    }
    EXPECT_EQ(TextAt(last, 24, 1, static_cast<int>(reply.size())), reply);
    EXPECT_EQ(TextAt(last, 15, 25, 29), kPressAKey);
    EXPECT_TRUE(AllAttributesAt(last, 14, 25, 29, 0x70));
    const std::string name = image.substr(image.size() - 16);
    EXPECT_EQ(TextAt(last, 7, 28, 31), "FILE NAME : .." + name + " ");
    // The cursor is hidden during the transfer and shown again after it.
    EXPECT_FALSE(last.CursorVisible());
    EXPECT_TRUE(pc_->screen().CursorVisible());
    // The run ends with a cleared screen and the port closed.
    EXPECT_EQ(pc_->Row(12), std::string(80, ' '));
    EXPECT_FALSE(PortIsOpen());
  }
}

TEST_F(TransferTest, ErasePauseLastsNineteenTicksAndShowsItself) {
  const std::string image = WriteImage(Join(ImageLines()));
  device_->Then(Reply(kAccepted));
  device_->Then(E);
  device_->Then(E);
  device_->SetDefault(A);
  ASSERT_EQ(Run(image), 0);
  ASSERT_EQ(device_->heard().size(), 6u);
  for (int i = 2; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const pc::Nanos pause = device_->heard()[i].at - device_->heard()[i - 1].reply_end;
    EXPECT_GE(pause, 18 * kTick);
    EXPECT_LE(pause, 19 * kTick + 20 * pc::kMillisecond);
    EXPECT_EQ(TextAt(device_->heard()[i].screen, 12, 27, 25), kErasingText);
    EXPECT_EQ(TextAt(device_->heard()[i].screen, 24, 1, 12), "S00457410063");
  }
  EXPECT_EQ(TextAt(device_->heard()[4].screen, 12, 27, 25), kSending);
  EXPECT_EQ(Bells(), 1u);
}

// The transfer goes at 38400 7E1 whatever the setup says; nothing received before it (here a
// second line after the reset's answer) is taken as a reply.
TEST_F(TransferTest, RunsAtItsOwnLineWithAFreshReceiveSide) {
  const std::string image = WriteImage(Join(ImageLines()), "12 04 02 01 01 0\r\n\x1a");
  device_->Then(Reply("HELLO\n" + kAccepted));
  device_->Then(S);
  device_->SetDefault(A);
  ASSERT_EQ(Run(image), 0);
  ASSERT_EQ(device_->heard().size(), 5u);
  EXPECT_EQ(device_->heard()[0].text, "$12GRA61\n");
  EXPECT_EQ(device_->heard()[0].line, k19200_8O2) << device_->heard()[0].line.Describe();
  EXPECT_EQ(ImageLinesHeard("$12GRA61\n"),
            (Texts{ImageLines()[0], ImageLines()[0], ImageLines()[1], ImageLines()[2]}));
  ExpectLinesShownAsSent();
  EXPECT_EQ(Bells(), 2u);
  EXPECT_EQ(device_->applied().back(), k38400_7E1) << device_->applied().back().Describe();
}

struct EscapeCase {
  std::string name;
  std::vector<Answer> answers;
  int key_at;  // typed 100 ms after the device heard its k-th image line
  pc::KeyCode key;
  std::vector<int> sent;
  int exit_status;
  Texts boxes;
  std::string status;
  int retry_count;
  unsigned bells;
};

// ESC is looked at once per try, after its reply was judged: the try in progress, an erase
// pause included, is completed first.
TEST_F(TransferTest, EscapeDuringTheTransfer) {
  const Answer slow = Reply(kAccepted, 200 * pc::kMillisecond);
  const EscapeCase cases[] = {
      {"during a wait", {slow, slow, slow}, 2, kKeyEscape, {0, 1}, 3, {kAborted}, kSending, -1, 1},
      {"during an erase pause",
       {E, A, A, A},
       1,
       kKeyEscape,
       {0},
       3,
       {kAborted},
       kErasingText,
       5,
       1},
      {"in the try that ran out",
       {S, S, S, S, S},
       5,
       kKeyEscape,
       {0, 0, 0, 0, 0},
       3,
       {kTimeout, kAborted},
       kNoStatus,
       0,
       7},
      {"while the end record waits",
       {A, A, slow},
       3,
       kKeyEscape,
       {0, 1, 2},
       3,
       {kAborted},
       kSending,
       -1,
       1},
      {"another key is dropped",
       {slow, slow, slow},
       2,
       kLetterQ,
       {0, 1, 2},
       0,
       {kComplete},
       kSending,
       -1,
       1},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const std::string image = WriteImage(Join(ImageLines()));
    device_->Then(Reply(kAccepted));
    for (const Answer& answer : c.answers) device_->Then(answer);
    device_->OnHeard([this, &c](const HeardLine& line) {
      if (static_cast<int>(device_->heard().size()) == 1 + c.key_at) {
        pc_->TypeKeyAt(line.at + 100 * pc::kMillisecond, c.key);
      }
    });
    EXPECT_EQ(Run(image), c.exit_status);
    EXPECT_EQ(RetryCount, c.retry_count);
    EXPECT_EQ(AbortState, c.exit_status == 3 ? 1 : 0);
    Texts sent;
    for (int index : c.sent) sent.push_back(ImageLines()[index]);
    EXPECT_EQ(ImageLinesHeard(), sent);
    EXPECT_EQ(user_->BoxTexts(), c.boxes);
    EXPECT_EQ(Bells(), c.bells);
    ASSERT_FALSE(user_->boxes().empty());
    EXPECT_EQ(TextAt(user_->boxes().back().screen, 12, 27, 25), c.status);
    if (c.status == kErasingText) {
      // The pause ran out before the abort was noticed.
      EXPECT_GE(user_->boxes().back().at - device_->heard().back().reply_end, 18 * kTick);
    }
  }
}

// ESC pressed again and again to get past the device's error box: the run still ends as a device
// error, not as an abort, and no abort box follows the error text.
TEST_F(TransferTest, EscapeAfterADeviceErrorKeepsTheDeviceError) {
  const std::string image = WriteImage(Join(ImageLines()));
  device_->Then(Reply(kAccepted));
  device_->Then(Reply(ErrorRecord(4), 200 * pc::kMillisecond));
  device_->OnHeard([this](const HeardLine& line) {
    if (device_->heard().size() == 2) {
      for (int i = 1; i <= 3; ++i) pc_->TypeKeyAt(line.at + i * 20 * pc::kMillisecond, kKeyEscape);
    }
  });
  EXPECT_EQ(Run(image), 2);
  EXPECT_EQ(AbortState, -1);
  // The typed-ahead keys ended the error box before the watching user saw it; no other box came.
  EXPECT_EQ(user_->BoxTexts(), Texts{});
  EXPECT_EQ(KeyWaiting(), kKeyEscape);
}

struct ImageCase {
  std::string name;
  std::string image;
  Texts sent;  // the image lines as the device heard them
  int exit_status;
  Texts boxes;
};

std::string Repeat(int count, char c) {
  return std::string(static_cast<std::size_t>(count), c);
}

std::vector<ImageCase> ImageCases() {
  const Texts& l = ImageLines();
  const std::string longest = "S1" + Repeat(197, 'A') + "\n";
  return {
      {"end record with junk after it",
       l[0] + l[1] + kEndRecord + "JUNK AFTER THE END\n" + S1Record(0x20, {1, 2}) +
           Repeat(250, 'X') + "\n",
       {l[0], l[1], kEndRecord},
       0,
       {kComplete}},
      {"end record without its line feed", l[0] + "S9030000FC", {l[0], kEndRecord}, 0, {kComplete}},
      // An image without an end record is refused before anything of it is sent.
      {"no end record", l[0] + l[1], {}, 7, {kNoEnd}},
      {"last line without line feed", l[0] + "S1 LAST", {}, 7, {kNoEnd}},
      {"empty file", "", {}, 7, {kNoEnd}},
      {"S5 count record last", l[0] + "S5030001FB\n", {}, 7, {kNoEnd}},
      {"DOS text file",
       "S1 FIRST\r\nS9 END\r\n\x1aS1 AFTER\r\n",
       {"S1 FIRST\n", "S9 END\n"},
       0,
       {kComplete}},
      {"Ctrl-Z ends the data", l[0] + "\x1a" + l[1] + kEndRecord, {}, 7, {kNoEnd}},
      {"Ctrl-Z after the end record",
       l[0] + kEndRecord + "\x1a",
       {l[0], kEndRecord},
       0,
       {kComplete}},
      {"any line with 9 second is the last",
       "X9 ANYTHING\n" + l[0],
       {"X9 ANYTHING\n"},
       0,
       {kComplete}},
      {"199 characters", longest + kEndRecord, {longest, kEndRecord}, 0, {kComplete}},
      {"199 characters at the end without line feed", "S1" + Repeat(197, 'B'), {}, 7, {kNoEnd}},
      {"199 characters as the end record without line feed",
       "S9" + Repeat(197, 'B'),
       {"S9" + Repeat(197, 'B') + "\n"},
       0,
       {kComplete}},
      {"250 characters", l[0] + Repeat(250, 'C') + "\n" + kEndRecord, {}, 7, {kTooLong}},
      {"200 characters", Repeat(200, 'D') + "\n" + kEndRecord, {}, 7, {kTooLong}},
      {"200 characters at the end without line feed", l[0] + Repeat(200, 'E'), {}, 7, {kTooLong}},
      {"250 characters after CR LF lines",
       "S1 A\r\nS1 B\r\n" + Repeat(250, 'F') + "\r\n",
       {},
       7,
       {kTooLong}},
  };
}

TEST_F(TransferTest, ImageLinesAsSent) {
  for (const ImageCase& c : ImageCases()) {
    SCOPED_TRACE(c.name);
    Fresh();
    const std::string image = WriteImage(c.image);
    device_->SetDefault(A);
    EXPECT_EQ(Run(image), c.exit_status);
    EXPECT_EQ(ImageLinesHeard(), c.sent);
    EXPECT_EQ(user_->BoxTexts(), c.boxes);
    if (c.sent.empty() || user_->boxes().empty()) continue;
    ExpectLinesShownAsSent();
    EXPECT_EQ(LineNumberShown(user_->boxes().back().screen), std::to_string(c.sent.size()));
  }
}

// A line of 199 characters and its line feed fills the whole buffer; it is shown by its
// length, over three rows, and nothing after it.
TEST_F(TransferTest, LongestLineIsShownByItsLength) {
  const std::string longest = "S1" + Repeat(197, 'A');
  const std::string image = WriteImage(longest + "\n" + kEndRecord);
  device_->SetDefault(A);
  ASSERT_EQ(Run(image), 0);
  ASSERT_EQ(device_->heard().size(), 3u);
  EXPECT_EQ(device_->heard()[1].text, longest + "\n");
  const pc::TextScreen& shown = device_->heard()[1].screen;
  EXPECT_EQ(TextAt(shown, 20, 1, 80), longest.substr(0, 80));
  EXPECT_EQ(TextAt(shown, 21, 1, 80), longest.substr(80, 80));
  EXPECT_EQ(TextAt(shown, 22, 1, 39), longest.substr(160));
  EXPECT_EQ(TextAt(shown, 22, 40, 41), std::string(41, ' '));
  EXPECT_EQ(TextAt(shown, 23, 1, 22), "RECEPTION BUFFER :    ");
  // The next line is printed over it without erasing: its tail stays visible.
  const pc::TextScreen& next = device_->heard()[2].screen;
  EXPECT_EQ(TextAt(next, 20, 1, 15), "S9030000FCAAAAA");
  EXPECT_EQ(TextAt(next, 21, 1, 80), longest.substr(80, 80));
}

// The image is cut short while it is being sent: the transfer stops where the file ends, sends
// nothing of what the read met there, and ends as a failure, never as complete.
TEST_F(TransferTest, ImageCutShortWhileSentEndsAsAFailure) {
  Texts lines;
  for (int i = 0; i < 40; ++i)
    lines.push_back(S1Record(static_cast<std::uint16_t>(i * 4), {1, 2, 3, 4}));
  lines.push_back(kEndRecord);
  std::string kept;
  for (int i = 0; i < 30; ++i) kept += lines[static_cast<std::size_t>(i)];
  struct Cut {
    const char* name;
    std::string bytes;  // what is left of the file
  };
  const Cut cuts[] = {
      {"at a line boundary", kept},
      {"inside a line", kept + lines[30].substr(0, 9)},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    Fresh();
    const std::string image = WriteImage(Join(lines));
    device_->SetDefault(A);
    device_->OnHeard([&](const HeardLine&) {
      // The second image line is on the wire: the reader has not yet got to line 30.
      if (device_->heard().size() == 3) WriteFile("BOOT.ppr", cut.bytes);
    });
    EXPECT_EQ(Run(image), kExitImageEnded);
    EXPECT_EQ(ImageLinesHeard(), Texts(lines.begin(), lines.begin() + 30));
    EXPECT_EQ(user_->BoxTexts(), Texts{kEnded});
    ASSERT_FALSE(user_->boxes().empty());
    EXPECT_EQ(LineNumberShown(user_->boxes().back().screen), "30");
    EXPECT_EQ(EndOfImage, 1);
  }
}

TEST_F(TransferTest, MissingImageIsReportedAfterTheConnection) {
  WriteFile("BOOT.cfg", kDefaultSetup);
  device_->SetDefault(A);
  EXPECT_EQ(Run(Path("BOOT.ppr")), 4);
  EXPECT_EQ(device_->HeardTexts(), Texts{kReset});
  EXPECT_EQ(user_->BoxTexts(), Texts{"      FILE DON'T EXIST       "});
}

}  // namespace
}  // namespace protocol_test
