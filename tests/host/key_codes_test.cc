/*
 * Checks how an ASCII character becomes a key code, with the scan code in the high byte and the
 * character in the low one. A table covers single cases, and a loop converts each printable
 * character there and back.
 */
#include "pc/key_codes.h"

#include <gtest/gtest.h>

#include <set>

namespace pc {
namespace {

TEST(KeyCodeForAsciiTest, UsLayout) {
  struct Case {
    std::uint8_t ascii;
    KeyCode key;
  };
  // One key can give several codes: 0x1E61, 0x1E41 and 0x1E01 share scan code 0x1E. Bytes from
  // 0x80 up, like 0x00, expect 0.
  const Case cases[] = {
      {'a', 0x1E61},    {'A', 0x1E41},      {'q', 0x1071},     {'z', 0x2C7A},
      {'m', 0x326D},    {'1', 0x0231},      {'!', 0x0221},     {'0', 0x0B30},
      {' ', kKeySpace}, {'/', 0x352F},      {'?', 0x353F},     {'\\', 0x2B5C},
      {'`', 0x2960},    {'~', 0x297E},      {'\r', kKeyEnter}, {'\b', kKeyBackspace},
      {'\t', kKeyTab},  {0x1B, kKeyEscape}, {0x01, 0x1E01},    {0x13, 0x1F13},
      {0x1A, 0x2C1A},   {0x0A, 0x1C0A},     {0x7F, 0x0E7F},    {0x00, 0},
      {0x80, 0},        {0xFF, 0},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(KeyCodeForAscii(test.ascii), test.key) << "ascii " << int{test.ascii};
  }
}

// Every printable character has a key, and the key gives the character back.
TEST(KeyCodeForAsciiTest, EveryPrintableCharacterHasItsKey) {
  for (int ascii = 0x20; ascii < 0x7F; ++ascii) {
    const KeyCode key = KeyCodeForAscii(static_cast<std::uint8_t>(ascii));
    EXPECT_NE(key >> 8, 0) << ascii;
    EXPECT_EQ(AsciiOf(key), ascii);
  }
  // The 26 letters sit on 26 different keys.
  std::set<int> scans;
  // The shift drops the character, so a scan code used twice would leave fewer than 26 entries.
  for (char letter = 'a'; letter <= 'z'; ++letter) scans.insert(KeyCodeForAscii(letter) >> 8);
  EXPECT_EQ(scans.size(), 26u);
}

}  // namespace
}  // namespace pc
