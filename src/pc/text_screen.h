// The PC's 80x25 colour text screen: a cell is a code page 437 character and an attribute
// byte, as in the video memory at B800:0000, plus the cursor the CRT controller shows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pc {

inline constexpr int kScreenRows = 25;
inline constexpr int kScreenColumns = 80;
inline constexpr std::uint8_t kNormalAttribute = 0x07;
inline constexpr std::uint8_t kReverseAttribute = 0x70;

struct Cell {
  std::uint8_t character = ' ';
  std::uint8_t attribute = kNormalAttribute;
  bool operator==(const Cell&) const = default;
};

class TextScreen {
 public:
  TextScreen() { Clear(); }

  // 0-based row and column.
  Cell& At(int row, int column) { return cells_[row][column]; }
  const Cell& At(int row, int column) const { return cells_[row][column]; }

  void Clear();                         // blanks with attribute 0x07, cursor home
  void SetCursor(int row, int column);  // clamped to the screen
  int CursorRow() const { return cursor_row_; }
  int CursorColumn() const { return cursor_column_; }
  // Cursor shape as BIOS INT 10h function 01h takes it: top scan line in the high byte, bottom
  // in the low byte.
  void SetCursorShape(std::uint16_t shape) {
    cursor_shape_ = shape;
    Touch();
  }
  std::uint16_t CursorShape() const { return cursor_shape_; }
  void SetCursorVisible(bool visible) {
    cursor_visible_ = visible;
    Touch();
  }
  bool CursorVisible() const { return cursor_visible_; }

  // Teletype output as DOS standard output does it: the character goes at the cursor and keeps
  // the cell's attribute; CR, LF, BS and BEL act; the cursor wraps at the end of a row, and the
  // screen scrolls up at the end of the last row.
  void Teletype(std::uint8_t character);
  void ScrollUp();
  // A text by Teletype, as one write of standard output, unless it would scroll the screen.
  // Then each of its lines is cut at the end of the row it starts on (its last cell written
  // without moving the cursor on), and a line feed on the last row and what follows it are
  // dropped: the screen stays put whatever a received line holds.
  void Write(const char* text, std::size_t length);

  void Bell() {
    ++bells_;
    Touch();
  }
  unsigned Bells() const { return bells_; }

  // Changes since the renderer last looked; the renderer clears it.
  bool Dirty() const { return dirty_; }
  void Touch() {
    dirty_ = true;
    ++generation_;
  }
  void ClearDirty() { dirty_ = false; }
  unsigned long Generation() const { return generation_; }

  // One row as text (characters only), for tests and screen dumps.
  std::array<char, kScreenColumns + 1> RowText(int row) const;

 private:
  // Whether Teletype output of the text from the cursor would scroll the screen.
  bool WouldScroll(const char* text, std::size_t length) const;

  std::array<std::array<Cell, kScreenColumns>, kScreenRows> cells_{};
  int cursor_row_ = 0;
  int cursor_column_ = 0;
  std::uint16_t cursor_shape_ = 0x0607;
  bool cursor_visible_ = true;
  unsigned bells_ = 0;
  bool dirty_ = true;
  unsigned long generation_ = 0;
};

}  // namespace pc
