/*
 * Checks the two conversions of a code page 437 byte, to Unicode and to plain ASCII. Fixed pairs
 * pin down chosen codes, and loops over all 256 codes check what must hold for the whole table, so
 * a wrong entry outside the chosen pairs can still be caught.
 */
#include "host/cp437.h"

#include <gtest/gtest.h>

#include <set>

namespace host {
namespace {

TEST(Cp437Test, SpotChecks) {
  struct Case {
    std::uint8_t code;
    char32_t unicode;
  };
  const Case cases[] = {
      {0x00, U' '}, {0x20, U' '}, {0x41, U'A'},      {0x7E, U'~'}, {0x01, U'☺'}, {0x03, U'♥'},
      {0x12, U'↕'}, {0x18, U'↑'}, {0x19, U'↓'},      {0x1A, U'→'}, {0x1B, U'←'}, {0x1D, U'↔'},
      {0x7F, U'⌂'}, {0x80, U'Ç'}, {0x9E, U'₧'},      {0xB0, U'░'}, {0xB3, U'│'}, {0xBA, U'║'},
      {0xBF, U'┐'}, {0xC0, U'└'}, {0xC4, U'─'},      {0xC5, U'┼'}, {0xC9, U'╔'}, {0xCD, U'═'},
      {0xD9, U'┘'}, {0xDA, U'┌'}, {0xDB, U'█'},      {0xDF, U'▀'}, {0xE1, U'ß'}, {0xE6, U'µ'},
      {0xF0, U'≡'}, {0xFE, U'■'}, {0xFF, U'\u00A0'},
  };
  for (const Case& test : cases) {
    // The cast to int makes the message show a number; a uint8_t would print as a character.
    EXPECT_EQ(Cp437ToUnicode(test.code), test.unicode) << "code " << int{test.code};
  }
}

// Every byte shows as a printable character of its own: no control characters, and no two
// bytes alike but the blanks 0x00 and 0x20.
TEST(Cp437Test, EveryByteIsADistinctPrintableGlyph) {
  std::set<char32_t> seen;
  for (int code = 0; code < 256; ++code) {
    const char32_t unicode = Cp437ToUnicode(static_cast<std::uint8_t>(code));
    EXPECT_GE(unicode, U' ') << code;
    // Shuts out DEL and the control characters up to U+009F. U+00A0, expected for 0xFF, just
    // passes.
    EXPECT_FALSE(unicode >= 0x7F && unicode < 0xA0) << code;
    // 0x00 shares the blank with 0x20 and is left out, so the other 255 inserts must each be new.
    if (code != 0x00) {
      EXPECT_TRUE(seen.insert(unicode).second) << code;
    }
  }
}

TEST(Cp437Test, AsciiStandIns) {
  EXPECT_EQ(Cp437ToAscii('A'), 'A');
  EXPECT_EQ(Cp437ToAscii(0x00), ' ');
  EXPECT_EQ(Cp437ToAscii(0xC4), '-');
  EXPECT_EQ(Cp437ToAscii(0xB3), '|');
  EXPECT_EQ(Cp437ToAscii(0xBA), '|');
  EXPECT_EQ(Cp437ToAscii(0xCD), '=');
  for (std::uint8_t corner : {0xDA, 0xBF, 0xC0, 0xD9, 0xC9, 0xBB, 0xC8, 0xBC, 0xC5}) {
    EXPECT_EQ(Cp437ToAscii(corner), '+') << int{corner};
  }
  EXPECT_EQ(Cp437ToAscii(0xDB), '#');
  EXPECT_EQ(Cp437ToAscii(0x18), '^');
  EXPECT_EQ(Cp437ToAscii(0x81), '?');
  // An int counter, as a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int code = 0; code < 256; ++code) {
    const char ascii = Cp437ToAscii(static_cast<std::uint8_t>(code));
    EXPECT_TRUE(ascii >= 0x20 && ascii < 0x7F) << code;
  }
}

}  // namespace
}  // namespace host
