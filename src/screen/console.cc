/*
 * Passes the system's screen and keyboard calls on to the PC layer's BIOS and standard stream
 * functions. Positions change from 1-based to 0-based on the way, and formatted text is built in a
 * local buffer before it is written.
 */
#include "screen/console.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "pc/cpu.h"

void ClearScreen() {
  pc::BiosClearScreen();
}

void SetTextPosition(int row, int column) {
  pc::BiosSetCursorPosition(row - 1, column - 1);
}

void PrintText(const char* format, ...) {
  // The longest text the system prints is a received line of 1023 characters.
  char text[2048];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length <= 0) return;
  // vsnprintf returns the length the whole text would need, not what it stored. A text of 3000
  // characters is therefore written as its first 2047.
  pc::StdoutWrite(text, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof text - 1));
}

void PrintChars(const char* text, std::size_t length) {
  pc::StdoutWrite(text, length);
}

void ShowCursor(int visible) {
  pc::BiosShowCursor(visible != 0);
}

void SetCursorShape(std::uint16_t shape) {
  pc::BiosSetCursorShape(shape);
}

std::uint16_t ReadCell() {
  return pc::BiosReadCell();
}

void WriteCell(std::uint8_t character, std::uint8_t attribute) {
  pc::BiosWriteCell(character, attribute);
}

KeyCode KeyWaiting() {
  return pc::BiosKeyWaiting();
}

KeyCode ReadKey() {
  return pc::BiosReadKey();
}

KeyCode WaitKey() {
  while (!KeyWaiting()) pc::WaitForInterrupt();
  // The loop only looks at the key; this takes it from the queue.
  return ReadKey();
}

int ReadInputChar() {
  return pc::StdinReadChar();
}

void RingBell() {
  pc::StdoutWrite("\a", 1);
}
