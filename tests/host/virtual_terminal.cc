#include "host/virtual_terminal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace host::testing {
namespace {

void AppendUtf8(std::string& text, char32_t character) {
  if (character < 0x80) {
    text.push_back(static_cast<char>(character));
  } else if (character < 0x800) {
    text.push_back(static_cast<char>(0xC0 | (character >> 6)));
    text.push_back(static_cast<char>(0x80 | (character & 0x3F)));
  } else if (character < 0x10000) {
    text.push_back(static_cast<char>(0xE0 | (character >> 12)));
    text.push_back(static_cast<char>(0x80 | ((character >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (character & 0x3F)));
  } else {
    text.push_back(static_cast<char>(0xF0 | (character >> 18)));
    text.push_back(static_cast<char>(0x80 | ((character >> 12) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | ((character >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (character & 0x3F)));
  }
}

std::string Printable(const std::string& sequence) {
  std::string text;
  for (unsigned char byte : sequence) {
    if (byte < 0x20 || byte >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      text += hex;
    } else {
      text.push_back(static_cast<char>(byte));
    }
  }
  return text;
}

}  // namespace

VirtualTerminal::VirtualTerminal(int rows, int columns)
    : rows_(rows),
      columns_(columns),
      main_(rows, std::vector<VirtualCell>(columns)),
      alternate_screen_(rows, std::vector<VirtualCell>(columns)),
      cells_(&main_),
      scroll_bottom_(rows - 1) {}

void VirtualTerminal::Resize(int rows, int columns) {
  for (Screen* screen : {&main_, &alternate_screen_}) {
    screen->resize(rows);
    for (auto& row : *screen) row.resize(columns);
  }
  rows_ = rows;
  columns_ = columns;
  scroll_top_ = 0;
  scroll_bottom_ = rows - 1;
  MoveTo(cursor_row_, cursor_column_);
}

const VirtualCell& VirtualTerminal::At(int row, int column) const {
  return (*cells_)[row][column];
}

std::string VirtualTerminal::RowText(int row) const {
  std::string text;
  for (const VirtualCell& cell : (*cells_)[row]) AppendUtf8(text, cell.character);
  return text;
}

void VirtualTerminal::Note(const std::string& what) {
  unknown_.push_back(Printable(what));
}

void VirtualTerminal::Feed(std::string_view bytes) {
  for (unsigned char byte : bytes) {
    switch (state_) {
      case State::kGround:
        if (utf8_remaining_ > 0) {
          if ((byte & 0xC0) == 0x80) {
            utf8_value_ = (utf8_value_ << 6) | (byte & 0x3F);
            if (--utf8_remaining_ == 0) Print(utf8_value_);
            continue;
          }
          utf8_remaining_ = 0;
          Print(0xFFFD);
        }
        if (byte == 0x1B) {
          state_ = State::kEscape;
          sequence_.clear();
        } else if (byte < 0x20 || byte == 0x7F) {
          Control(byte);
        } else if (byte < 0x80) {
          Print(byte);
        } else if ((byte & 0xE0) == 0xC0) {
          utf8_value_ = byte & 0x1F;
          utf8_remaining_ = 1;
        } else if ((byte & 0xF0) == 0xE0) {
          utf8_value_ = byte & 0x0F;
          utf8_remaining_ = 2;
        } else if ((byte & 0xF8) == 0xF0) {
          utf8_value_ = byte & 0x07;
          utf8_remaining_ = 3;
        } else {
          Print(0xFFFD);
        }
        break;
      case State::kEscape:
        if (byte == '[') {
          state_ = State::kCsi;
        } else if (byte == ']') {
          state_ = State::kOsc;
        } else if (byte == '(' || byte == ')') {
          sequence_.push_back(static_cast<char>(byte));
          state_ = State::kCharset;
        } else {
          state_ = State::kGround;
          EscapeFinal(byte);
        }
        break;
      case State::kCharset:
        // ASCII ('B') or the VT100 line-drawing set ('0') in G0 or G1.
        if (byte == 'B' || byte == '0') {
          (sequence_ == "(" ? g0_graphics_ : g1_graphics_) = byte == '0';
        } else {
          Note(std::string("\x1b") + sequence_ + static_cast<char>(byte));
        }
        state_ = State::kGround;
        break;
      case State::kCsi:
        if (byte >= 0x40 && byte <= 0x7E) {
          state_ = State::kGround;
          CsiFinal(byte);
        } else if (byte < 0x20) {
          Control(byte);  // as a VT100 does, inside a sequence
        } else {
          sequence_.push_back(static_cast<char>(byte));
        }
        break;
      case State::kOsc:
        if (byte == 0x07) {
          state_ = State::kGround;
        } else if (byte == 0x1B) {
          state_ = State::kOscEscape;
        }
        break;
      case State::kOscEscape:
        state_ = byte == '\\' ? State::kGround : State::kOsc;
        break;
    }
  }
}

void VirtualTerminal::Control(unsigned char byte) {
  switch (byte) {
    case 0x07:
      ++bells_;
      break;
    case 0x08:
      MoveTo(cursor_row_, cursor_column_ - 1);
      break;
    case 0x09:
      MoveTo(cursor_row_, std::min(columns_ - 1, (cursor_column_ / 8 + 1) * 8));
      break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      LineFeed();
      break;
    case 0x0D:
      MoveTo(cursor_row_, 0);
      break;
    case 0x0E:
      shifted_out_ = true;
      break;
    case 0x0F:
      shifted_out_ = false;
      break;
    case 0x00:
      Note(std::string(1, static_cast<char>(byte)));
      break;
    default:
      break;
  }
}

void VirtualTerminal::Print(char32_t character) {
  // The VT100 line-drawing set, from 0x60 to 0x7E, as xterm shows it.
  static constexpr char32_t kGraphics[] = U"◆▒␉␌␍␊°±␤␋┘┐┌└┼⎺⎻─⎼⎽├┤┴┬│≤≥π≠£·";
  if ((shifted_out_ ? g1_graphics_ : g0_graphics_) && character >= 0x60 && character <= 0x7E) {
    character = kGraphics[character - 0x60];
  } else if ((shifted_out_ ? g1_graphics_ : g0_graphics_) && character == '0') {
    character = U'█';
  }
  if (pending_wrap_) {
    pending_wrap_ = false;
    cursor_column_ = 0;
    LineFeed();
  }
  VirtualCell cell = pen_;
  cell.character = character;
  auto& row = (*cells_)[cursor_row_];
  if (insert_) {
    row.insert(row.begin() + cursor_column_, cell);
    row.pop_back();
  } else {
    row[cursor_column_] = cell;
  }
  last_printed_ = character;
  if (cursor_column_ == columns_ - 1) {
    pending_wrap_ = autowrap_;
  } else {
    ++cursor_column_;
  }
}

void VirtualTerminal::LineFeed() {
  if (cursor_row_ == scroll_bottom_) {
    ScrollUp(scroll_top_, scroll_bottom_, 1);
  } else if (cursor_row_ < rows_ - 1) {
    ++cursor_row_;
  }
  pending_wrap_ = false;
}

void VirtualTerminal::ReverseLineFeed() {
  if (cursor_row_ == scroll_top_) {
    ScrollDown(scroll_top_, scroll_bottom_, 1);
  } else if (cursor_row_ > 0) {
    --cursor_row_;
  }
  pending_wrap_ = false;
}

VirtualCell VirtualTerminal::Blank() const {
  VirtualCell blank;
  blank.background = pen_.background;  // xterm erases with the current background
  return blank;
}

void VirtualTerminal::ScrollUp(int top, int bottom, int count) {
  for (int i = 0; i < count; ++i) {
    for (int row = top; row < bottom; ++row) (*cells_)[row] = (*cells_)[row + 1];
    (*cells_)[bottom].assign(columns_, Blank());
  }
}

void VirtualTerminal::ScrollDown(int top, int bottom, int count) {
  for (int i = 0; i < count; ++i) {
    for (int row = bottom; row > top; --row) (*cells_)[row] = (*cells_)[row - 1];
    (*cells_)[top].assign(columns_, Blank());
  }
}

void VirtualTerminal::EraseCells(int row, int from, int to) {
  for (int column = std::max(0, from); column <= std::min(columns_ - 1, to); ++column) {
    (*cells_)[row][column] = Blank();
  }
}

void VirtualTerminal::MoveTo(int row, int column) {
  cursor_row_ = std::clamp(row, 0, rows_ - 1);
  cursor_column_ = std::clamp(column, 0, columns_ - 1);
  pending_wrap_ = false;
}

void VirtualTerminal::EscapeFinal(unsigned char byte) {
  switch (byte) {
    case '7':
      saved_row_ = cursor_row_;
      saved_column_ = cursor_column_;
      break;
    case '8':
      MoveTo(saved_row_, saved_column_);
      break;
    case 'M':
      ReverseLineFeed();
      break;
    case 'D':
      LineFeed();
      break;
    case 'E':
      cursor_column_ = 0;
      LineFeed();
      break;
    case '=':
    case '>':
      break;
    default:
      Note(std::string("\x1b") + static_cast<char>(byte));
      break;
  }
}

int VirtualTerminal::Parameter(std::size_t index, int fallback) const {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    start = sequence_.find(';', start);
    if (start == std::string::npos) return fallback;
    ++start;
  }
  int value = 0;
  bool any = false;
  for (std::size_t i = start; i < sequence_.size() && sequence_[i] >= '0' && sequence_[i] <= '9';
       ++i) {
    value = value * 10 + (sequence_[i] - '0');
    any = true;
  }
  return any && value != 0 ? value : fallback;
}

void VirtualTerminal::CsiFinal(unsigned char byte) {
  const bool is_private = !sequence_.empty() && (sequence_[0] == '?' || sequence_[0] == '>' ||
                                                 sequence_[0] == '!' || sequence_[0] == '=');
  if (is_private && byte != 'h' && byte != 'l' && byte != 'p') {
    Note("\x1b[" + sequence_ + static_cast<char>(byte));
    return;
  }
  const int n = Parameter(0, 1);
  switch (byte) {
    case 'A':
      MoveTo(cursor_row_ - n, cursor_column_);
      break;
    case 'B':
      MoveTo(cursor_row_ + n, cursor_column_);
      break;
    case 'C':
      MoveTo(cursor_row_, cursor_column_ + n);
      break;
    case 'D':
      MoveTo(cursor_row_, cursor_column_ - n);
      break;
    case 'E':
      MoveTo(cursor_row_ + n, 0);
      break;
    case 'F':
      MoveTo(cursor_row_ - n, 0);
      break;
    case 'G':
    case '`':
      MoveTo(cursor_row_, n - 1);
      break;
    case 'd':
      MoveTo(n - 1, cursor_column_);
      break;
    case 'H':
    case 'f':
      MoveTo(Parameter(0, 1) - 1, Parameter(1, 1) - 1);
      break;
    case 'J': {
      const int mode = Parameter(0, 0);
      if (mode == 0) {
        EraseCells(cursor_row_, cursor_column_, columns_ - 1);
        for (int row = cursor_row_ + 1; row < rows_; ++row) EraseCells(row, 0, columns_ - 1);
      } else if (mode == 1) {
        for (int row = 0; row < cursor_row_; ++row) EraseCells(row, 0, columns_ - 1);
        EraseCells(cursor_row_, 0, cursor_column_);
      } else {
        for (int row = 0; row < rows_; ++row) EraseCells(row, 0, columns_ - 1);
      }
      break;
    }
    case 'K': {
      const int mode = Parameter(0, 0);
      if (mode == 0) {
        EraseCells(cursor_row_, cursor_column_, columns_ - 1);
      } else if (mode == 1) {
        EraseCells(cursor_row_, 0, cursor_column_);
      } else {
        EraseCells(cursor_row_, 0, columns_ - 1);
      }
      break;
    }
    case 'X':
      EraseCells(cursor_row_, cursor_column_, cursor_column_ + n - 1);
      break;
    case '@': {
      auto& row = (*cells_)[cursor_row_];
      for (int i = 0; i < n; ++i) {
        row.insert(row.begin() + cursor_column_, Blank());
        row.pop_back();
      }
      break;
    }
    case 'P': {
      auto& row = (*cells_)[cursor_row_];
      for (int i = 0; i < n; ++i) {
        row.erase(row.begin() + cursor_column_);
        row.push_back(Blank());
      }
      break;
    }
    case 'L':
      if (cursor_row_ >= scroll_top_ && cursor_row_ <= scroll_bottom_) {
        ScrollDown(cursor_row_, scroll_bottom_, n);
      }
      break;
    case 'M':
      if (cursor_row_ >= scroll_top_ && cursor_row_ <= scroll_bottom_) {
        ScrollUp(cursor_row_, scroll_bottom_, n);
      }
      break;
    case 'S':
      ScrollUp(scroll_top_, scroll_bottom_, n);
      break;
    case 'T':
      ScrollDown(scroll_top_, scroll_bottom_, n);
      break;
    case 'b':
      for (int i = 0; i < n; ++i) Print(last_printed_);
      break;
    case 'm':
      Sgr();
      break;
    case 'r':
      scroll_top_ = std::clamp(Parameter(0, 1) - 1, 0, rows_ - 1);
      scroll_bottom_ = std::clamp(Parameter(1, rows_) - 1, scroll_top_, rows_ - 1);
      MoveTo(0, 0);
      break;
    case 'h':
    case 'l':
      Mode(byte == 'h');
      break;
    case 'p':  // soft reset (CSI ! p)
      pen_ = VirtualCell();
      break;
    case 't':  // window title stack
      break;
    default:
      Note("\x1b[" + sequence_ + static_cast<char>(byte));
      break;
  }
}

void VirtualTerminal::Mode(bool set) {
  if (sequence_.empty() || sequence_[0] != '?') {
    if (Parameter(0, 0) == 4) {
      insert_ = set;
    } else {
      Note("\x1b[" + sequence_ + (set ? "h" : "l"));
    }
    return;
  }
  const std::string list = sequence_.substr(1);
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    const int mode = std::atoi(list.substr(start, end - start).c_str());
    switch (mode) {
      case 25:
        cursor_visible_ = set;
        break;
      case 7:
        autowrap_ = set;
        break;
      case 1049:
        if (set != alternate_) {
          if (set) {
            saved_row_ = cursor_row_;
            saved_column_ = cursor_column_;
            for (auto& row : alternate_screen_) row.assign(columns_, VirtualCell());
          }
          alternate_ = set;
          cells_ = set ? &alternate_screen_ : &main_;
          if (!set) MoveTo(saved_row_, saved_column_);
        }
        break;
      case 47:  // the alternate screen as older terminal types switch to it
        alternate_ = set;
        cells_ = set ? &alternate_screen_ : &main_;
        break;
      case 1:
      case 3:
      case 4:
      case 12:
      case 1034:
        break;
      default:
        Note("\x1b[?" + list.substr(start, end - start) + (set ? "h" : "l"));
        break;
    }
    start = end + 1;
  }
}

void VirtualTerminal::Sgr() {
  if (sequence_.empty()) {
    pen_ = VirtualCell();
    return;
  }
  std::vector<int> values;
  std::size_t start = 0;
  while (start <= sequence_.size()) {
    const std::size_t end = std::min(sequence_.find(';', start), sequence_.size());
    values.push_back(std::atoi(sequence_.substr(start, end - start).c_str()));
    start = end + 1;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int value = values[i];
    if (value == 0) {
      pen_ = VirtualCell();
    } else if (value == 1) {
      pen_.bold = true;
    } else if (value == 22) {
      pen_.bold = false;
    } else if (value == 7) {
      pen_.reverse = true;
    } else if (value == 27) {
      pen_.reverse = false;
    } else if (value >= 30 && value <= 37) {
      pen_.foreground = value - 30;
    } else if (value == 39) {
      pen_.foreground = -1;
    } else if (value >= 40 && value <= 47) {
      pen_.background = value - 40;
    } else if (value == 49) {
      pen_.background = -1;
    } else {
      Note("\x1b[" + sequence_ + "m");
      return;
    }
  }
}

}  // namespace host::testing
