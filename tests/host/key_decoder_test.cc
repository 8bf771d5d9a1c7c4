/*
 * Checks how a decoder turns the bytes of a terminal into PC key codes. A table of byte strings
 * and expected keys drives two parameterised tests, one feeding each string whole and one byte by
 * byte; separate tests cover deadlines, the delay setting, the bounded queue and random input.
 * Time is a number handed to Feed and Expire, so no test sleeps. An unfinished sequence is settled
 * only by more bytes or by an Expire at its deadline, so a test that may end on one calls Expire
 * before it collects the keys.
 */
#include "host/key_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace host {
namespace {

using pc::KeyCode;

// Takes keys in the order the decoder hands them out and stops at the first false, so a later call
// sees only keys decoded since. The random test also uses it just to discard keys.
std::vector<KeyCode> TakeAll(KeyDecoder& decoder) {
  std::vector<KeyCode> keys;
  KeyCode key = 0;
  while (decoder.TakeKey(key)) keys.push_back(key);
  return keys;
}

// Feeds the bytes at time 0 and lets every deadline pass.
std::vector<KeyCode> Decode(const std::string& bytes) {
  KeyDecoder decoder;
  decoder.Feed(bytes, 0);
  // Bytes fed at 0 put the deadline at exactly kEscapeDelay, so this one call reaches it. Without
  // it a trailing ESC would still be waiting and LoneEscape would get no key.
  decoder.Expire(KeyDecoder::kEscapeDelay);
  return TakeAll(decoder);
}

// The bytes are a std::string because the Nul case holds a zero byte, which would end a C string,
// and the OverLong case is built by concatenation.
struct SequenceCase {
  const char* name;
  std::string bytes;
  std::vector<KeyCode> keys;
};

// A failing case names itself, not its bytes in memory.
void PrintTo(const SequenceCase& test, std::ostream* out) {
  *out << test.name;
}

class KeySequenceTest : public testing::TestWithParam<SequenceCase> {};

TEST_P(KeySequenceTest, DecodesToKeys) {
  const SequenceCase& test = GetParam();
  EXPECT_EQ(Decode(test.bytes), test.keys);
}

// The same bytes, one Feed per byte at the same instant, give the same keys.
TEST_P(KeySequenceTest, DecodesTheSameFedByteByByte) {
  const SequenceCase& test = GetParam();
  KeyDecoder decoder;
  // The count-and-character constructor keeps a zero byte as a string of length 1.
  for (char byte : test.bytes) decoder.Feed(std::string(1, byte), 0);
  decoder.Expire(KeyDecoder::kEscapeDelay);
  EXPECT_EQ(TakeAll(decoder), test.keys);
}

// A key code holds the scan code in its high byte and the character in its low byte: 0x1E61 is
// scan code 1E with 'a' (61). Keys without a character, such as F1 (0x3B00), and Alt codes, such
// as Alt-X (0x2D00), have a low byte of 0. Some literals are split in two because a hex escape
// takes in every hex digit after it: "\xa9" directly followed by b would be read as one escape.
// Many cases end in x or b to show that the key after an ignored sequence survives.
const SequenceCase kSequences[] = {
    // Cursor keys: CSI (normal mode), SS3 (application mode), with modifiers.
    {"CsiUp", "\x1b[A", {pc::kKeyUp}},
    {"CsiDown", "\x1b[B", {pc::kKeyDown}},
    {"CsiRight", "\x1b[C", {pc::kKeyRight}},
    {"CsiLeft", "\x1b[D", {pc::kKeyLeft}},
    {"Ss3Up", "\x1bOA", {pc::kKeyUp}},
    {"Ss3Down", "\x1bOB", {pc::kKeyDown}},
    {"Ss3Right", "\x1bOC", {pc::kKeyRight}},
    {"Ss3Left", "\x1bOD", {pc::kKeyLeft}},
    {"CtrlUp", "\x1b[1;5A", {pc::kKeyUp}},
    // Editing keys.
    {"Delete", "\x1b[3~", {pc::kKeyDelete}},
    {"Insert", "\x1b[2~", {pc::kKeyInsert}},
    {"HomeVt", "\x1b[1~", {pc::kKeyHome}},
    {"EndVt", "\x1b[4~", {pc::kKeyEnd}},
    {"HomeRxvt", "\x1b[7~", {pc::kKeyHome}},
    {"EndRxvt", "\x1b[8~", {pc::kKeyEnd}},
    {"HomeCsi", "\x1b[H", {pc::kKeyHome}},
    {"EndCsi", "\x1b[F", {pc::kKeyEnd}},
    {"HomeSs3", "\x1bOH", {pc::kKeyHome}},
    {"EndSs3", "\x1bOF", {pc::kKeyEnd}},
    {"PageUp", "\x1b[5~", {pc::kKeyPageUp}},
    {"PageDown", "\x1b[6~", {pc::kKeyPageDown}},
    {"ShiftDelete", "\x1b[3;2~", {pc::kKeyDelete}},
    {"ShiftTab", "\x1b[Z", {0x0F00}},
    // Function keys: xterm, VT220, Linux console.
    {"F1Ss3", "\x1bOP", {0x3B00}},
    {"F2Ss3", "\x1bOQ", {0x3C00}},
    {"F3Ss3", "\x1bOR", {0x3D00}},
    {"F4Ss3", "\x1bOS", {0x3E00}},
    {"F1Vt", "\x1b[11~", {0x3B00}},
    {"F4Vt", "\x1b[14~", {0x3E00}},
    {"F5", "\x1b[15~", {0x3F00}},
    {"F6", "\x1b[17~", {0x4000}},
    {"F7", "\x1b[18~", {0x4100}},
    {"F8", "\x1b[19~", {0x4200}},
    {"F9", "\x1b[20~", {0x4300}},
    {"F10", "\x1b[21~", {0x4400}},
    {"F11", "\x1b[23~", {pc::kKeyF11}},
    {"F12", "\x1b[24~", {pc::kKeyF12}},
    {"ShiftF1", "\x1b[1;2P", {0x3B00}},
    {"F1Linux", "\x1b[[A", {0x3B00}},
    {"F3Linux", "\x1b[[C", {0x3D00}},
    {"F5Linux", "\x1b[[E", {0x3F00}},
    // Plain keys.
    {"EnterCr", "\r", {pc::kKeyEnter}},
    {"EnterLf", "\n", {pc::kKeyEnter}},
    {"BackspaceDel", "\x7f", {pc::kKeyBackspace}},
    {"BackspaceBs", "\x08", {pc::kKeyBackspace}},
    {"Tab", "\t", {pc::kKeyTab}},
    {"Space", " ", {pc::kKeySpace}},
    {"Letters", "aZ", {0x1E61, 0x2C5A}},
    {"Digits", "09", {0x0B30, 0x0A39}},
    {"Punctuation",
     "-=[];',./\\`",
     {0x0C2D, 0x0D3D, 0x1A5B, 0x1B5D, 0x273B, 0x2827, 0x332C, 0x342E, 0x352F, 0x2B5C, 0x2960}},
    {"ShiftedPunctuation",
     "!@#$%^&*()_+{}:\"<>?|~",
     {0x0221, 0x0340, 0x0423, 0x0524, 0x0625, 0x075E, 0x0826, 0x092A, 0x0A28, 0x0B29, 0x0C5F,
      0x0D2B, 0x1A7B, 0x1B7D, 0x273A, 0x2822, 0x333C, 0x343E, 0x353F, 0x2B7C, 0x297E}},
    {"CtrlLetters", "\x01\x03\x1a", {0x1E01, 0x2E03, 0x2C1A}},
    {"KeypadEnter", "\x1bOM", {pc::kKeyEnter}},
    {"KeypadDigits", "\x1bOp\x1bOy", {0x0B30, 0x0A39}},
    // Escape on its own and followed by other keys.
    {"LoneEscape", "\x1b", {pc::kKeyEscape}},
    {"TwoEscapes", "\x1b\x1b", {pc::kKeyEscape, pc::kKeyEscape}},
    {"EscapeThenSequence", "\x1b\x1b[A", {pc::kKeyEscape, pc::kKeyUp}},
    // ESC and a key in one burst is Alt with the key: the PC's Alt code, never Esc.
    {"AltLetter", "\x1bx", {0x2D00}},
    {"AltShiftedLetter", "\x1bX", {0x2D00}},
    {"AltLettersInARow", "\x1bs\x1bq", {0x1F00, 0x1000}},
    {"AltTopRow",
     "\x1b"
     "1\x1b"
     "0\x1b-\x1b=\x1b!",
     {0x7800, 0x8100, 0x8200, 0x8300, 0x7800}},
    {"AltPunctuation", "\x1b;\x1b/", {0x2700, 0x3500}},
    {"AltEnter", "\x1b\r", {0x1C00}},
    {"AltBackspace", "\x1b\x7f", {0x0E00}},
    {"AltTab", "\x1b\t", {0xA500}},
    {"AltSpace", "\x1b ", {pc::kKeySpace}},
    {"AltControlIsNothing", "\x1b\x01x", {0x2D78}},
    {"AltUtf8IsNothing",
     "\x1b\xc3\xa9"
     "x",
     {0x2D78}},
    {"EscapeBracketAlone", "\x1b[", {0x1A00}},
    {"EscapeOAlone", "\x1bO", {0x1800}},
    {"KeysAroundSequence", "a\x1b[Bb", {0x1E61, pc::kKeyDown, 0x3062}},
    // Sequences of no key, and broken ones, leave the keys around them alone.
    {"UnknownTilde", "\x1b[99~x", {0x2D78}},
    {"UnknownFinal", "\x1b[5ix", {0x2D78}},
    {"PrivateReport", "\x1b[?1;2cx", {0x2D78}},
    {"BracketedPaste", "\x1b[200~ab\x1b[201~", {0x1E61, 0x3062}},
    {"BrokenByControl", "\x1b[1\rx", {pc::kKeyEnter, 0x2D78}},
    {"BrokenByEscape", "\x1b[1\x1b[A", {pc::kKeyUp}},
    {"LinuxUnknown", "\x1b[[Zx", {0x2D78}},
    {"OverLong", "\x1b[" + std::string(40, '1') + "~x", {0x2D78}},
    {"IncompleteDropped", "\x1b[12", {}},
    {"HugeParameter", "\x1b[99999999999999~x", {0x2D78}},
    // UTF-8 has no PC key; it is skipped whole, broken or not.
    {"Utf8TwoBytes",
     "a\xc3\xa9"
     "b",
     {0x1E61, 0x3062}},
    {"Utf8ThreeBytes",
     "\xe2\x82\xac"
     "b",
     {0x3062}},
    {"Utf8FourBytes",
     "\xf0\x9f\x98\x80"
     "b",
     {0x3062}},
    {"Utf8Truncated",
     "\xe2\x82"
     "b",
     {0x3062}},
    {"StrayContinuation",
     "\x80\xbf"
     "b",
     {0x3062}},
    {"InvalidLead",
     "\xc0\xff\xfe"
     "b",
     {0x3062}},
    {"Nul", std::string(1, '\0') + "b", {0x3062}},
};

// The names replace the index in the test's name, as in Keys/KeySequenceTest.DecodesToKeys/CsiUp.
// GoogleTest wants them unique and made of letters and digits, so a new case needs such a name.
INSTANTIATE_TEST_SUITE_P(Keys, KeySequenceTest, testing::ValuesIn(kSequences),
                         [](const testing::TestParamInfo<SequenceCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(KeyDecoderTest, LoneEscapeWaitsForItsDeadline) {
  KeyDecoder decoder;
  EXPECT_EQ(decoder.NextDeadline(), pc::kNever);
  decoder.Feed("\x1b", 1000);
  EXPECT_EQ(decoder.NextDeadline(), 1000 + KeyDecoder::kEscapeDelay);
  // The deadline is inclusive: one nanosecond before it nothing comes out, and at the exact time
  // Esc does.
  decoder.Expire(1000 + KeyDecoder::kEscapeDelay - 1);
  EXPECT_FALSE(decoder.HasKey());
  decoder.Expire(1000 + KeyDecoder::kEscapeDelay);
  EXPECT_EQ(TakeAll(decoder), std::vector<KeyCode>{pc::kKeyEscape});
  EXPECT_EQ(decoder.NextDeadline(), pc::kNever);
  // A much later Expire must not give the same Esc a second time.
  decoder.Expire(pc::kSecond);
  EXPECT_FALSE(decoder.HasKey());
}

TEST(KeyDecoderTest, SequenceSplitAcrossFeedsWithinTheDelay) {
  KeyDecoder decoder;
  decoder.Feed("\x1b", 0);
  // Half the delay has passed, so this must leave the ESC waiting for the bracket.
  decoder.Expire(KeyDecoder::kEscapeDelay / 2);
  decoder.Feed("[", KeyDecoder::kEscapeDelay / 2);
  // Every byte of a sequence gives the rest a new delay.
  EXPECT_EQ(decoder.NextDeadline(), KeyDecoder::kEscapeDelay / 2 + KeyDecoder::kEscapeDelay);
  // This is the deadline the ESC alone had. The bracket moved it to one and a half delays; had it
  // not, the two bytes would end here as Alt-[ and the rest would come out as plain keys.
  decoder.Expire(KeyDecoder::kEscapeDelay);
  decoder.Feed("2", KeyDecoder::kEscapeDelay);
  decoder.Feed("4~", KeyDecoder::kEscapeDelay);
  EXPECT_EQ(TakeAll(decoder), std::vector<KeyCode>{pc::kKeyF12});
  EXPECT_EQ(decoder.NextDeadline(), pc::kNever);
}

// Bytes that were read late, without an Expire between them, still make their sequence: the
// deadline only counts when Expire finds nothing more has come.
TEST(KeyDecoderTest, LateBytesWithoutExpireStillMakeTheSequence) {
  KeyDecoder decoder;
  decoder.Feed("\x1b", 0);
  decoder.Feed("[A", pc::kSecond);
  EXPECT_EQ(TakeAll(decoder), std::vector<KeyCode>{pc::kKeyUp});
}

TEST(KeyDecoderTest, ExpiredEscapeDoesNotJoinTheNextBytes) {
  KeyDecoder decoder;
  decoder.Feed("\x1b", 0);
  decoder.Expire(KeyDecoder::kEscapeDelay);
  decoder.Feed("[A", pc::kSecond);
  // Once Esc has been given out, the bytes that would have made an arrow are plain '[' and 'A'.
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(TakeAll(decoder), (std::vector<KeyCode>{pc::kKeyEscape, 0x1A5B, 0x1E41}));
}

// An arrow key split across packets of a slow link, a little later than the old 25 ms.
TEST(KeyDecoderTest, ArrowSplitBySlowLinkStaysAnArrow) {
  KeyDecoder decoder;
  decoder.Feed("\x1b", 0);
  // Holds only while the default delay is longer than 60 ms; otherwise this call would give Esc
  // and the arrow would fall apart into two characters.
  decoder.Expire(60 * pc::kMillisecond);
  decoder.Feed("[A", 60 * pc::kMillisecond);
  EXPECT_EQ(TakeAll(decoder), std::vector<KeyCode>{pc::kKeyUp});
}

// The setting is text in whole milliseconds. An unset, negative or partly numeric value falls back
// to the default, 0 is accepted as no delay, and a number too large to hold is capped at
// kMaxEscapeDelay instead of falling back.
TEST(KeyDecoderTest, EscapeDelayFromTheEnvironment) {
  struct Case {
    const char* value;
    pc::Nanos delay;
  };
  const Case cases[] = {
      {nullptr, KeyDecoder::kEscapeDelay},
      {"", KeyDecoder::kEscapeDelay},
      {"abc", KeyDecoder::kEscapeDelay},
      {"-5", KeyDecoder::kEscapeDelay},
      {"12x", KeyDecoder::kEscapeDelay},
      {"0", 0},
      {"50", 50 * pc::kMillisecond},
      {"1000", pc::kSecond},
      {"99999999999999999999999", KeyDecoder::kMaxEscapeDelay},
  };
  for (const Case& test : cases) {
    // The unset case is a null pointer, which must not be streamed as a string, so the message
    // puts a word in its place.
    EXPECT_EQ(KeyDecoder::EscapeDelayFrom(test.value), test.delay)
        << (test.value ? test.value : "unset");
  }
  // A delay given to the constructor takes the place of the default in the deadline.
  KeyDecoder decoder(50 * pc::kMillisecond);
  decoder.Feed("\x1b", 0);
  EXPECT_EQ(decoder.NextDeadline(), 50 * pc::kMillisecond);
  decoder.Expire(50 * pc::kMillisecond);
  EXPECT_EQ(TakeAll(decoder), std::vector<KeyCode>{pc::kKeyEscape});
}

// A lone ESC turns into a key at its deadline, but a sequence that already has parameters gives
// nothing at all.
TEST(KeyDecoderTest, IncompleteSequenceIsDroppedAtItsDeadline) {
  KeyDecoder decoder;
  decoder.Feed("\x1b[1;5", 0);
  EXPECT_NE(decoder.NextDeadline(), pc::kNever);
  decoder.Expire(KeyDecoder::kEscapeDelay);
  EXPECT_FALSE(decoder.HasKey());
  // If the dropped bytes were still held, this q would be taken as the final byte of the sequence
  // and lost; 0x1071 shows it arrived as a plain key.
  decoder.Feed("q", KeyDecoder::kEscapeDelay);
  EXPECT_EQ(TakeAll(decoder), std::vector<KeyCode>{0x1071});
}

TEST(KeyDecoderTest, QueueIsBounded) {
  KeyDecoder decoder;
  // Fifty keys more than fit are fed before any is taken. They are all alike, so the test fixes
  // how many are kept, not which.
  decoder.Feed(std::string(KeyDecoder::kMaxQueuedKeys + 50, 'a'), 0);
  EXPECT_EQ(TakeAll(decoder).size(), KeyDecoder::kMaxQueuedKeys);
  // A queue that was full must accept keys again once it has been emptied.
  decoder.Feed("b", 0);
  EXPECT_EQ(TakeAll(decoder), std::vector<KeyCode>{0x3062});
}

// Random bytes never crash or hang the decoder, and it always comes back: after a deadline
// and an Expire, a plain key decodes as itself.
TEST(KeyDecoderTest, RandomBytesNeverStickTheDecoder) {
  // The fixed seed gives the same bytes in each run, so a failing round can be repeated.
  std::mt19937 random(12345);
  const std::string alphabet = "\x1b[O~;0123456789ABCDPQRSZHF\r\x7f\xc3\xa9\xe2\x82\xf0\x80 a?<";
  for (int round = 0; round < 2000; ++round) {
    KeyDecoder decoder;
    std::string bytes;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
      // About one byte in four is arbitrary; the others come from the alphabet of sequence
      // characters, since purely random bytes would seldom get far into a sequence.
      if (random() % 4 == 0) {
        bytes.push_back(static_cast<char>(random() % 256));
      } else {
        bytes.push_back(alphabet[random() % alphabet.size()]);
      }
    }
    pc::Nanos now = 0;
    for (char byte : bytes) {
      decoder.Feed(std::string(1, byte), now);
      // Time moves on by nothing, half a delay or a whole one, so the Expire calls fall both
      // before a deadline and exactly on it.
      now += static_cast<pc::Nanos>(random() % 3) * KeyDecoder::kEscapeDelay / 2;
      if (random() % 5 == 0) decoder.Expire(now);
    }
    TakeAll(decoder);
    // The last byte was fed no later than now, so one more full delay reaches any deadline still
    // open.
    now += KeyDecoder::kEscapeDelay;
    decoder.Expire(now);
    TakeAll(decoder);
    EXPECT_EQ(decoder.NextDeadline(), pc::kNever);
    // A stray UTF-8 lead byte may still eat continuation bytes, never an ASCII key.
    decoder.Feed("z", now);
    // ASSERT ends the test at the first bad round, so the printed bytes are those that caused it.
    ASSERT_EQ(TakeAll(decoder), std::vector<KeyCode>{0x2C7A})
        << "after " << testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace host
