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

void TextScreen::Teletype(std::uint8_t character) {
  switch (character) {
    case 0x07:
      Bell();
      return;
    case 0x08:
      if (cursor_column_ > 0) --cursor_column_;
      Touch();
      return;
    case '\r':
      cursor_column_ = 0;
      Touch();
      return;
    case '\n':
      // DOS standard output in text mode writes a line feed as CR LF.
      cursor_column_ = 0;
      ++cursor_row_;
      break;
    default:
      cells_[cursor_row_][cursor_column_].character = character;
      if (++cursor_column_ == kScreenColumns) {
        cursor_column_ = 0;
        ++cursor_row_;
      }
      break;
  }
  if (cursor_row_ == kScreenRows) {
    ScrollUp();
    cursor_row_ = kScreenRows - 1;
  }
  Touch();
}

std::array<char, kScreenColumns + 1> TextScreen::RowText(int row) const {
  std::array<char, kScreenColumns + 1> text{};
  for (int column = 0; column < kScreenColumns; ++column) {
    text[column] = static_cast<char>(cells_[row][column].character);
  }
  return text;
}

}  // namespace pc
