// Standard input as the system reads it: one character at a time from a line that the source
// delivers whole (typed and echoed on the console, or read from a pipe or a file).
#pragma once

#include <deque>
#include <string>

namespace pc {

inline constexpr int kEndOfInput = -1;

class StdinSource {
 public:
  virtual ~StdinSource() = default;
  // The next character, reading a new line when the last one is used up; kEndOfInput at the
  // end of input.
  virtual int ReadChar() = 0;
};

// Standard input that is the console: the line is typed on the keyboard and echoed at the
// cursor, with Backspace to take back a character; Enter ends it. Ctrl-Z at the start of a
// line, or a terminal that has gone away, is the end of input.
class ConsoleStdin final : public StdinSource {
 public:
  int ReadChar() override;

 private:
  bool ReadLine();
  std::deque<int> pending_;
  bool ended_ = false;
};

// Standard input from a fixed text, for tests.
class ScriptedStdin final : public StdinSource {
 public:
  explicit ScriptedStdin(std::string text) : text_(std::move(text)) {}
  int ReadChar() override {
    if (position_ >= text_.size()) return kEndOfInput;
    return static_cast<unsigned char>(text_[position_++]);
  }

 private:
  std::string text_;
  std::size_t position_ = 0;
};

}  // namespace pc
