// The BIOS video and keyboard services and DOS standard input and output, on the current
// machine. Each call is a window, as an INT instruction is on the PC.
#include <csignal>

#include "pc/cpu.h"

#ifndef SIGHUP
#define SIGHUP 1  // Windows has no hang-up signal; a console that is gone ends the run as one
#endif

namespace pc {

void BiosSetCursorPosition(int row, int column) {
  Machine& machine = Machine::Current();
  machine.Window();
  machine.screen().SetCursor(row, column);
}

void BiosSetCursorShape(std::uint16_t shape) {
  Machine& machine = Machine::Current();
  machine.Window();
  machine.screen().SetCursorShape(shape);
}

void BiosShowCursor(bool visible) {
  Machine& machine = Machine::Current();
  machine.Window();
  machine.screen().SetCursorVisible(visible);
}

std::uint16_t BiosReadCell() {
  Machine& machine = Machine::Current();
  machine.Window();
  TextScreen& screen = machine.screen();
  const Cell& cell = screen.At(screen.CursorRow(), screen.CursorColumn());
  return static_cast<std::uint16_t>((cell.attribute << 8) | cell.character);
}

void BiosWriteCell(std::uint8_t character, std::uint8_t attribute) {
  Machine& machine = Machine::Current();
  machine.Window();
  TextScreen& screen = machine.screen();
  screen.At(screen.CursorRow(), screen.CursorColumn()) = Cell{character, attribute};
  screen.Touch();
}

void BiosClearScreen() {
  Machine& machine = Machine::Current();
  machine.Window();
  machine.screen().Clear();
}

void StdoutWrite(const char* text, std::size_t length) {
  Machine& machine = Machine::Current();
  machine.Window();
  machine.screen().Write(text, length);
}

namespace {

// No key can come from a terminal that is gone: a wait or a look for a key ends the program as
// the terminal's hang-up does.
void EndIfNoKeyCanCome(Machine& machine) {
  if (machine.KeyboardBufferEmpty() && machine.console() && machine.console()->InputClosed()) {
    machine.Fail(128 + SIGHUP, "");
  }
}

}  // namespace

KeyCode BiosKeyWaiting() {
  Machine& machine = Machine::Current();
  machine.LookForKeys();
  machine.Window();
  EndIfNoKeyCanCome(machine);
  if (machine.KeyboardBufferEmpty()) return 0;
  const KeyCode key = machine.PeekKey();
  return key ? key : 0xFFFF;
}

KeyCode BiosReadKey() {
  Machine& machine = Machine::Current();
  machine.Window();
  if (!machine.AwaitKey()) EndIfNoKeyCanCome(machine);
  const KeyCode key = machine.TakeKey();
  return key ? key : 0xFFFF;
}

int StdinReadChar() {
  Machine& machine = Machine::Current();
  machine.Window();
  if (!machine.stdin_source()) machine.SetStdin(std::make_unique<ConsoleStdin>());
  return machine.stdin_source()->ReadChar();
}

}  // namespace pc
