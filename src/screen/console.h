// The console operations the system draws its screens with: the PC's 80x25 text screen with
// an attribute byte per cell, the BIOS keyboard, standard output and standard input. Rows and
// columns are 1-based as the system passes them; a value outside the screen is clamped to the
// nearest edge, so column 0 lands on column 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/key_codes.h"
#include "pc/stdin_source.h"

// The key codes and the end of input as the PC defines them.
using pc::kAsciiEscape;
using pc::kEndOfInput;
using pc::KeyCode;
using pc::kKeyDelete;
using pc::kKeyDown;
using pc::kKeyEscape;
using pc::kKeyLeft;
using pc::kKeyRight;
using pc::kKeyUp;

void ClearScreen();
void SetTextPosition(int row, int column);
// Formatted output at the cursor (%s, %c, %d, %2d, ...); cells keep their attributes; "\n"
// goes to column 1 of the next row.
void PrintText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints exactly length characters of text (for a buffer that may lack its end mark).
void PrintChars(const char* text, std::size_t length);
void ShowCursor(int visible);
void SetCursorShape(std::uint16_t shape);
// BIOS video 08h: the attribute in the high byte, the character in the low byte.
std::uint16_t ReadCell();
// BIOS video 09h: the cursor does not move.
void WriteCell(std::uint8_t character, std::uint8_t attribute);
// BIOS keyboard 01h: 0 when no key waits, else the waiting code (0xFFFF for a code of 0).
KeyCode KeyWaiting();
// BIOS keyboard 00h: waits for a key and takes it.
KeyCode ReadKey();
// Waits for a key without burning the processor: KeyWaiting until one comes, then ReadKey.
KeyCode WaitKey();
// One character of standard input, kEndOfInput at the end.
int ReadInputChar();
void RingBell();
