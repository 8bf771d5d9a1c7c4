/*
 * Turns terminal output into inspectable screen state by running it through libvterm. Feed first
 * rewrites the bytes so that private modes arrive one per sequence, then hands them to the
 * emulator, which calls back into Callbacks while it parses. Those callbacks record bells, cursor
 * visibility, the alternate screen and unrecognised sequences in the VirtualTerminal. Cells and
 * cursor position are not mirrored: they are read from libvterm on demand.
 */
#include "host/virtual_terminal.h"

#include <vterm.h>

#include <cstdio>
#include <string>

namespace host::testing {
namespace {

// Picks the byte count from the size of the code point, then stores six bits in each continuation
// byte. U+2500 takes the three-byte branch and gives E2 94 80.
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

// libvterm 0.1 sets or resets only the first mode of a DEC private mode sequence
// (CSI ? 12;25 h, ncurses' very visible cursor); xterm takes every one. Each mode gets a
// sequence of its own here.
std::string OneModeEach(std::string_view bytes) {
  std::string out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t start = bytes.find("\x1b[?", at);
    if (start == std::string_view::npos) break;
    std::size_t end = start + 3;
    while (end < bytes.size() && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';')) {
      ++end;
    }
    const std::string_view modes = bytes.substr(start + 3, end - start - 3);
    // Only a list ending in h or l is split. Other sequences, and one still unfinished where the
    // input ends, pass through unchanged.
    const bool split = end < bytes.size() && (bytes[end] == 'h' || bytes[end] == 'l') &&
                       modes.find(';') != std::string_view::npos;
    out.append(bytes.substr(at, start - at));
    if (!split) {
      // Copies up to but not including the byte at end, which the next append picks up. Since end
      // is at least three past start, the loop still advances.
      out.append(bytes.substr(start, end - start));
      at = end;
      continue;
    }
    std::size_t from = 0;
    // With "12;25", from goes 0, 3, 6 and stops past size 5, giving ESC[?12h ESC[?25h. The <=
    // keeps an empty mode after a trailing semicolon.
    while (from <= modes.size()) {
      std::size_t to = modes.find(';', from);
      if (to == std::string_view::npos) to = modes.size();
      out.append("\x1b[?").append(modes.substr(from, to - from)).push_back(bytes[end]);
      from = to + 1;
    }
    at = end + 1;
  }
  out.append(bytes.substr(at));
  return out;
}

int Colour(const VTermColor& colour, bool foreground) {
  // The default flag is tested first because libvterm keeps it beside the colour's type, so a
  // default colour can also carry an index or RGB value.
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) {
    return -1;
  }
  if (VTERM_COLOR_IS_INDEXED(&colour)) return colour.indexed.idx;
  return 100;  // a true colour, which nothing here sends
}

}  // namespace

struct VirtualTerminal::Library {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
};

// Static functions fit libvterm's C function pointers. Each gets the terminal back from the user
// pointer registered in the constructor, and nesting gives access to its private fields.
struct VirtualTerminal::Callbacks {
  static VirtualTerminal& Of(void* user) { return *static_cast<VirtualTerminal*>(user); }

  static int SetProperty(VTermProp property, VTermValue* value, void* user) {
    if (property == VTERM_PROP_CURSORVISIBLE) Of(user).cursor_visible_ = value->boolean;
    if (property == VTERM_PROP_ALTSCREEN) Of(user).alternate_ = value->boolean;
    // Returning 1 accepts the property change, including for properties not recorded here.
    return 1;
  }
  static int Bell(void* user) {
    ++Of(user).bells_;
    return 1;
  }
  static int Control(unsigned char control, void* user) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", control);
    Of(user).unknown_.push_back(text);
    return 1;
  }
  static int Csi(const char* leader, const long arguments[], int count, const char* intermediate,
                 char command, void* user) {
    // The window title stack (CSI 22 t, CSI 23 t) has nothing to show.
    if (command == 't' && count > 0 &&
        (CSI_ARG(arguments[0]) == 22 || CSI_ARG(arguments[0]) == 23)) {
      return 1;
    }
    std::string text = "CSI ";
    if (leader) text += leader;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ';';
      // A missing argument leaves its place empty, so leader "?", arguments 5 and missing, and
      // command x read "CSI ?5;x".
      if (!CSI_ARG_IS_MISSING(arguments[i])) text += std::to_string(CSI_ARG(arguments[i]));
    }
    if (intermediate) text += intermediate;
    text += command;
    Of(user).unknown_.push_back(text);
    return 1;
  }
  static int Escape(const char* bytes, std::size_t length, void* user) {
    Of(user).unknown_.push_back("ESC " + std::string(bytes, length));
    return 1;
  }
  static int Dcs(const char* command, std::size_t length, void* user) {
    Of(user).unknown_.push_back("DCS " + std::string(command, length));
    return 1;
  }
};

VirtualTerminal::VirtualTerminal(int rows, int columns)
    : rows_(rows), columns_(columns), vterm_(std::make_unique<Library>()) {
  vterm_->vt = vterm_new(rows, columns);
  vterm_set_utf8(vterm_->vt, 1);
  vterm_->screen = vterm_obtain_screen(vterm_->vt);
  vterm_->state = vterm_obtain_state(vterm_->vt);
  // libvterm keeps the pointer to the callback table, not a copy, so both tables are static. It
  // also keeps this, so the object must stay at its address.
  static const VTermScreenCallbacks kScreen = [] {
    VTermScreenCallbacks callbacks{};
    callbacks.settermprop = &Callbacks::SetProperty;
    callbacks.bell = &Callbacks::Bell;
    return callbacks;
  }();
  static const VTermParserCallbacks kFallbacks = [] {
    VTermParserCallbacks callbacks{};
    callbacks.control = &Callbacks::Control;
    callbacks.escape = &Callbacks::Escape;
    callbacks.csi = &Callbacks::Csi;
    callbacks.dcs = &Callbacks::Dcs;
    return callbacks;
  }();
  vterm_screen_set_callbacks(vterm_->screen, &kScreen, this);
  vterm_screen_set_unrecognised_fallbacks(vterm_->screen, &kFallbacks, this);
  // Without this libvterm has no second buffer and refuses the switch to the alternate screen.
  vterm_screen_enable_altscreen(vterm_->screen, 1);
  // A screen must be reset before use. Doing it after the callbacks are set lets them receive the
  // initial properties.
  vterm_screen_reset(vterm_->screen, 1);
}

// Defined here because destroying the unique_ptr needs the complete Library type. vterm_free also
// releases the screen and state, which are only borrowed.
VirtualTerminal::~VirtualTerminal() {
  vterm_free(vterm_->vt);
}

void VirtualTerminal::Feed(std::string_view bytes) {
  const std::string input = OneModeEach(bytes);
  vterm_input_write(vterm_->vt, input.data(), input.size());
  vterm_screen_flush_damage(vterm_->screen);
}

void VirtualTerminal::Resize(int rows, int columns) {
  rows_ = rows;
  columns_ = columns;
  vterm_set_size(vterm_->vt, rows, columns);
}

VirtualCell VirtualTerminal::At(int row, int column) const {
  VTermScreenCell cell{};
  vterm_screen_get_cell(vterm_->screen, VTermPos{row, column}, &cell);
  VirtualCell shown;
  // A cell never written holds 0 and is shown as a space. Combining characters after the first are
  // dropped.
  shown.character = cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]);
  shown.foreground = Colour(cell.fg, true);
  shown.background = Colour(cell.bg, false);
  shown.bold = cell.attrs.bold;
  shown.reverse = cell.attrs.reverse;
  return shown;
}

// Trailing blanks are kept: "hi" on an 80-column row comes back followed by 78 spaces.
std::string VirtualTerminal::RowText(int row) const {
  std::string text;
  for (int column = 0; column < columns_; ++column) AppendUtf8(text, At(row, column).character);
  return text;
}

int VirtualTerminal::CursorRow() const {
  VTermPos position{};
  vterm_state_get_cursorpos(vterm_->state, &position);
  return position.row;
}

int VirtualTerminal::CursorColumn() const {
  VTermPos position{};
  vterm_state_get_cursorpos(vterm_->state, &position);
  return position.col;
}

}  // namespace host::testing
