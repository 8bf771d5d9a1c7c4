// A terminal for tests, libvterm behind it: takes the bytes a terminal program writes and keeps
// the cells, their colours and attributes, the cursor and the bell, as xterm would show them.
// It names every sequence libvterm does not understand, so a test can insist there are none.
#pragma once

#include <memory>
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
  ~VirtualTerminal();
  VirtualTerminal(const VirtualTerminal&) = delete;
  VirtualTerminal& operator=(const VirtualTerminal&) = delete;

  void Feed(std::string_view bytes);
  void Resize(int rows, int columns);

  int Rows() const { return rows_; }
  int Columns() const { return columns_; }
  VirtualCell At(int row, int column) const;
  // One row's characters as UTF-8.
  std::string RowText(int row) const;
  int CursorRow() const;
  int CursorColumn() const;
  bool CursorVisible() const { return cursor_visible_; }
  bool AlternateScreen() const { return alternate_; }
  int Bells() const { return bells_; }
  const std::vector<std::string>& Unknown() const { return unknown_; }

  struct Callbacks;  // libvterm's calls into this terminal

 private:
  struct Library;

  int rows_;
  int columns_;
  std::unique_ptr<Library> vterm_;
  bool cursor_visible_ = true;
  bool alternate_ = false;
  int bells_ = 0;
  std::vector<std::string> unknown_;
};

}  // namespace host::testing
