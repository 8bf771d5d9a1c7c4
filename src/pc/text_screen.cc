#include "pc/text_screen.h"

#include <algorithm>

namespace pc {

void TextScreen::Clear() {
  for (auto& row : cells_) row.fill(Cell{});
  cursor_row_ = 0;
  cursor_column_ = 0;
  Touch();
}

void TextScreen::SetCursor(int row, int column) {
  cursor_row_ = std::clamp(row, 0, kScreenRows - 1);
  cursor_column_ = std::clamp(column, 0, kScreenColumns - 1);
  Touch();
}

void TextScreen::ScrollUp() {
  std::move(cells_.begin() + 1, cells_.end(), cells_.begin());
  cells_.back().fill(Cell{});
  Touch();
}

namespace {

// Where Teletype output of one character leaves the cursor: BS, CR and LF move it, a printing
// character moves it on and wraps at the end of the row; BEL leaves it. The row may come to
// lie below the screen, which then scrolls.
void MoveCursor(std::uint8_t character, int& row, int& column) {
  switch (character) {
    case 0x07:
      return;
    case 0x08:
      if (column > 0) --column;
      return;
    case '\r':
      column = 0;
      return;
    case '\n':
      // DOS standard output in text mode writes a line feed as CR LF.
      column = 0;
      ++row;
      return;
    default:
      if (++column == kScreenColumns) {
        column = 0;
        ++row;
      }
      return;
  }
}

bool IsPrinting(std::uint8_t character) {
  return character != 0x07 && character != 0x08 && character != '\r' && character != '\n';
}

}  // namespace

void TextScreen::Teletype(std::uint8_t character) {
  if (character == 0x07) {
    Bell();
    return;
  }
  if (IsPrinting(character)) cells_[cursor_row_][cursor_column_].character = character;
  MoveCursor(character, cursor_row_, cursor_column_);
  if (cursor_row_ == kScreenRows) {
    ScrollUp();
    cursor_row_ = kScreenRows - 1;
  }
  Touch();
}

bool TextScreen::WouldScroll(const char* text, std::size_t length) const {
  int row = cursor_row_;
  int column = cursor_column_;
  for (std::size_t i = 0; i < length; ++i) {
    MoveCursor(static_cast<std::uint8_t>(text[i]), row, column);
    if (row == kScreenRows) return true;
  }
  return false;
}

void TextScreen::Write(const char* text, std::size_t length) {
  if (!WouldScroll(text, length)) {
    for (std::size_t i = 0; i < length; ++i) Teletype(static_cast<std::uint8_t>(text[i]));
    return;
  }
  bool row_full = false;  // the line reached the row's last cell, where the cursor stays
  for (std::size_t i = 0; i < length; ++i) {
    const auto character = static_cast<std::uint8_t>(text[i]);
    switch (character) {
      case 0x07:
        Teletype(character);
        continue;
      case 0x08:
      case '\r':
        row_full = false;
        Teletype(character);
        continue;
      case '\n':
        if (cursor_row_ == kScreenRows - 1) return;
        row_full = false;
        Teletype(character);
        continue;
      default:
        if (cursor_column_ < kScreenColumns - 1) {
          Teletype(character);
        } else if (!row_full) {
          cells_[cursor_row_][cursor_column_].character = character;
          row_full = true;
          Touch();
        }
        continue;
    }
  }
}

std::array<char, kScreenColumns + 1> TextScreen::RowText(int row) const {
  std::array<char, kScreenColumns + 1> text{};
  for (int column = 0; column < kScreenColumns; ++column) {
    text[column] = static_cast<char>(cells_[row][column].character);
  }
  return text;
}

}  // namespace pc
