// A small xterm for tests: takes the bytes a terminal program writes and keeps the cells,
// their colours and attributes, the cursor and the bell, as a real terminal would show them.
// It understands what ncurses sends for the xterm and xterm-mono terminal types, and names
// every sequence it does not understand, so a test can insist there are none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host::testing {

struct VirtualCell {
  char32_t character = U' ';
  int foreground = -1;  // -1 the terminal's default colour, else 0 to 7 (ANSI order)
  int background = -1;
  bool bold = false;
  bool reverse = false;
  bool operator==(const VirtualCell&) const = default;
};

class VirtualTerminal {
 public:
  VirtualTerminal(int rows, int columns);

  void Feed(std::string_view bytes);
  void Resize(int rows, int columns);

  int Rows() const { return rows_; }
  int Columns() const { return columns_; }
  const VirtualCell& At(int row, int column) const;
  // One row's characters as UTF-8.
  std::string RowText(int row) const;
  int CursorRow() const { return cursor_row_; }
  int CursorColumn() const { return cursor_column_; }
  bool CursorVisible() const { return cursor_visible_; }
  bool AlternateScreen() const { return alternate_; }
  int Bells() const { return bells_; }
  const std::vector<std::string>& Unknown() const { return unknown_; }

 private:
  using Screen = std::vector<std::vector<VirtualCell>>;
  enum class State { kGround, kEscape, kCsi, kOsc, kOscEscape, kCharset };

  void Print(char32_t character);
  void Control(unsigned char byte);
  void EscapeFinal(unsigned char byte);
  void CsiFinal(unsigned char byte);
  void Sgr();
  void Mode(bool set);
  void LineFeed();
  void ReverseLineFeed();
  void ScrollUp(int top, int bottom, int count);
  void ScrollDown(int top, int bottom, int count);
  void EraseCells(int row, int from, int to);
  VirtualCell Blank() const;
  int Parameter(std::size_t index, int fallback) const;
  void MoveTo(int row, int column);
  void Note(const std::string& what);

  int rows_;
  int columns_;
  Screen main_;
  Screen alternate_screen_;
  bool alternate_ = false;
  Screen* cells_;
  int cursor_row_ = 0;
  int cursor_column_ = 0;
  bool pending_wrap_ = false;
  bool autowrap_ = true;
  bool insert_ = false;
  int saved_row_ = 0;
  int saved_column_ = 0;
  int scroll_top_ = 0;
  int scroll_bottom_;
  bool cursor_visible_ = true;
  int bells_ = 0;
  VirtualCell pen_;
  char32_t last_printed_ = U' ';

  bool g0_graphics_ = false;  // the line-drawing set is in G0
  bool g1_graphics_ = false;
  bool shifted_out_ = false;  // G1 is in use (SO)

  State state_ = State::kGround;
  std::string sequence_;
  char32_t utf8_value_ = 0;
  int utf8_remaining_ = 0;
  std::vector<std::string> unknown_;
};

}  // namespace host::testing
