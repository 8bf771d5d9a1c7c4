// Code page 437, the PC's character set, as the host terminal shows it: every byte of a text
// cell is a glyph, the control codes 0x00 to 0x1F included (smiley faces, card suits,
// arrows), since video memory holds no control characters.
#pragma once

#include <cstdint>

namespace host {

// The Unicode character that shows the glyph of a code page 437 byte. 0x00 and 0xFF show as
// blanks.
char32_t Cp437ToUnicode(std::uint8_t code);

// A plain ASCII stand-in for a terminal whose locale cannot show Unicode: the character
// itself below 0x7F, lines and corners of the frame characters as '-', '=', '|' and '+',
// shades and blocks as '#', arrows as '^', 'v', '<' and '>', anything else as '?'.
char Cp437ToAscii(std::uint8_t code);

// The letter of the terminal's alternate character set (VT100 line drawing, as terminfo's
// acsc capability names it) whose glyph shows a code page 437 byte, or 0 when none does. The
// set has single lines only: a double or mixed frame character is drawn with the single line
// of the same shape.
char Cp437ToAcs(std::uint8_t code);

}  // namespace host
