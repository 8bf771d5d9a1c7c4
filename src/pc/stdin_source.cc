#include "pc/stdin_source.h"

#include "pc/cpu.h"

namespace pc {
namespace {

constexpr int kLineLimit = 127;  // DOS buffered input takes at most this many characters

}  // namespace

int ConsoleStdin::ReadChar() {
  if (pending_.empty() && !ended_) ended_ = !ReadLine();
  if (pending_.empty()) return kEndOfInput;
  const int character = pending_.front();
  pending_.pop_front();
  return character;
}

bool ConsoleStdin::ReadLine() {
  std::string line;
  for (;;) {
    // The end of the terminal's input is the end of the console's.
    if (!Machine::Current().AwaitKey()) return false;
    const KeyCode key = BiosReadKey();
    const std::uint8_t ascii = AsciiOf(key);
    if (ascii == '\r' || ascii == '\n') {
      StdoutWrite("\n", 1);
      for (unsigned char c : line) pending_.push_back(c);
      pending_.push_back('\n');
      return true;
    }
    if (ascii == 0x08) {
      if (!line.empty()) {
        line.pop_back();
        StdoutWrite("\b \b", 3);
      }
      continue;
    }
    if (ascii == 0x1A && line.empty()) return false;  // Ctrl-Z: end of input
    if (ascii < 0x20 || ascii == 0xFF || line.size() >= kLineLimit) continue;
    line.push_back(static_cast<char>(ascii));
    const char echo = static_cast<char>(ascii);
    StdoutWrite(&echo, 1);
  }
}

}  // namespace pc
