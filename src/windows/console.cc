#include "windows/console.h"

#include <algorithm>
#include <cctype>

#include "host/cp437.h"
#include "windows/system_text.h"

namespace windows {
namespace {

// Records taken from the console at a time.
constexpr DWORD kInputBatch = 64;

// The PC's scan codes of the function keys F1 to F10 alone, with Shift, with Ctrl and with
// Alt (the BIOS's own codes: the keyboard gives one scan code for each key whatever is held).
constexpr std::uint8_t kFirstFunction = 0x3B;
constexpr std::uint8_t kShiftF1 = 0x54;
constexpr std::uint8_t kCtrlF1 = 0x5E;
constexpr std::uint8_t kAltF1 = 0x68;
// F11 and F12: scan codes 0x57 and 0x58 from the keyboard, 0x85 to 0x8C from the BIOS.
constexpr std::uint8_t kScanF11 = 0x57;
constexpr std::uint8_t kScanF12 = 0x58;

struct CtrlKey {
  std::uint8_t scan;       // as the keyboard gives it
  std::uint8_t with_ctrl;  // as the BIOS reports it with Ctrl held
};
// The cursor keys with Ctrl, as the enhanced keyboard's BIOS reports them.
constexpr CtrlKey kCtrlKeys[] = {
    {0x4B, 0x73}, {0x4D, 0x74}, {0x4F, 0x75}, {0x51, 0x76}, {0x47, 0x77},
    {0x49, 0x84}, {0x48, 0x8D}, {0x50, 0x91}, {0x52, 0x92}, {0x53, 0x93},
};

bool ModifierOnly(WORD virtual_key) {
  switch (virtual_key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS:
      return true;
    default:
      return false;
  }
}

std::uint8_t ControlCodeOf(WORD virtual_key) {
  switch (virtual_key) {
    case VK_ESCAPE:
      return pc::kAsciiEscape;
    case VK_RETURN:
      return '\r';
    case VK_BACK:
      return '\b';
    case VK_TAB:
      return '\t';
    default:
      return 0;
  }
}

// The code page 437 byte of a character typed, or 0 when it has none.
std::uint8_t Cp437Of(wchar_t character) {
  if (character > 0 && character < 0x80) return static_cast<std::uint8_t>(character);
  for (int code = 0x80; code < 0xFF; ++code) {
    if (host::Cp437ToUnicode(static_cast<std::uint8_t>(code)) == static_cast<char32_t>(character)) {
      return static_cast<std::uint8_t>(code);
    }
  }
  return 0;
}

}  // namespace

pc::KeyCode Console::KeyFor(const KEY_EVENT_RECORD& key) {
  if (!key.bKeyDown || ModifierOnly(key.wVirtualKeyCode)) return 0;
  std::uint8_t scan = static_cast<std::uint8_t>(key.wVirtualScanCode);
  if (scan == 0) scan = static_cast<std::uint8_t>(MapVirtualKeyW(key.wVirtualKeyCode, 0));
  std::uint8_t ascii = Cp437Of(key.uChar.UnicodeChar);
  // Wine's console gives Esc without its character; the PC's keys that type a control code
  // always type it.
  if (ascii == 0) ascii = ControlCodeOf(key.wVirtualKeyCode);
  const DWORD state = key.dwControlKeyState;
  const bool shift = (state & SHIFT_PRESSED) != 0;
  const bool ctrl = (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
  const bool alt = (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
  auto code = [](std::uint8_t high, std::uint8_t low) {
    return static_cast<pc::KeyCode>((high << 8) | low);
  };
  if (scan >= kFirstFunction && scan < kFirstFunction + 10 && ascii == 0) {
    const int index = scan - kFirstFunction;
    if (alt) return code(static_cast<std::uint8_t>(kAltF1 + index), 0);
    if (ctrl) return code(static_cast<std::uint8_t>(kCtrlF1 + index), 0);
    if (shift) return code(static_cast<std::uint8_t>(kShiftF1 + index), 0);
    return code(scan, 0);
  }
  if (scan == kScanF11 || scan == kScanF12) {
    const std::uint8_t base = scan == kScanF11 ? 0x85 : 0x86;
    const std::uint8_t step = alt ? 6 : ctrl ? 4 : shift ? 2 : 0;
    return code(static_cast<std::uint8_t>(base + step), 0);
  }
  // Alt with a letter or a digit: the BIOS gives the scan code alone.
  if (alt && !ctrl && ascii != 0 && ascii < 0x80 && std::isalnum(ascii)) return code(scan, 0);
  if (ascii == 0) {
    if (ctrl) {
      for (const CtrlKey& entry : kCtrlKeys) {
        if (entry.scan == scan) return code(entry.with_ctrl, 0);
      }
    }
    // A key with no character (the cursor keys, Alt with a letter): its scan code alone.
    return scan == 0 ? 0 : code(scan, 0);
  }
  // A character without a key of its own on the PC's keyboard (typed through a layout or an
  // input method): its key code as the US layout would type it.
  if (scan == 0) return pc::KeyCodeForAscii(ascii);
  return code(scan, ascii);
}

CHAR_INFO Console::CellFor(const pc::Cell& cell) {
  CHAR_INFO info{};
  info.Char.UnicodeChar = static_cast<WCHAR>(host::Cp437ToUnicode(cell.character));
  info.Attributes = cell.attribute;
  return info;
}

DWORD Console::CursorSizeFor(std::uint16_t shape, bool visible) {
  const int top = (shape >> 8) & 0x7F;
  const int bottom = shape & 0x1F;
  // Bit 5 of the start line hides the cursor on the PC's CRT controller.
  if (!visible || (top & 0x60) == 0x20) return 0;
  // A start line at the top, or one below the end (the controller wraps it): a block.
  if ((top & 0x1F) <= 2 || (top & 0x1F) > bottom) return 100;
  return 25;
}

std::unique_ptr<Console> Console::Open(std::string& error) {
  std::unique_ptr<Console> console(new Console());
  console->input_ =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (console->input_ == INVALID_HANDLE_VALUE ||
      !GetConsoleMode(console->input_, &console->original_input_mode_)) {
    error = "console (CONIN$): " + SystemMessage(GetLastError());
    if (console->input_ != INVALID_HANDLE_VALUE) CloseHandle(console->input_);
    console->input_ = nullptr;
    return nullptr;
  }
  console->original_output_ =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  console->output_ =
      CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (console->original_output_ == INVALID_HANDLE_VALUE ||
      console->output_ == INVALID_HANDLE_VALUE) {
    error = "console (CONOUT$): " + SystemMessage(GetLastError());
    CloseHandle(console->input_);
    if (console->original_output_ != INVALID_HANDLE_VALUE) CloseHandle(console->original_output_);
    console->input_ = nullptr;
    return nullptr;
  }
  wchar_t title[1024] = {};
  const DWORD length = GetConsoleTitleW(title, 1024);
  console->original_title_.assign(title, length);
  // Keys one by one, without echo; Ctrl-C still goes to the control handler; the window's
  // size changes come in as records; the mouse selects nothing.
  SetConsoleMode(console->input_,
                 ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS);
  COORD size{pc::kScreenColumns, pc::kScreenRows};
  SetConsoleScreenBufferSize(console->output_, size);
  SetConsoleActiveScreenBuffer(console->output_);
  console->open_ = true;
  return console;
}

Console::~Console() {
  Restore();
}

void Console::Render(pc::TextScreen& screen) {
  if (!open_) return;
  last_screen_ = &screen;
  const unsigned bells = bells_known_ ? screen.Bells() - bells_seen_ : 0;
  bells_seen_ = screen.Bells();
  bells_known_ = true;
  if (screen.Dirty() || !shown_valid_) {
    DrawCells(screen);
    DrawCursor(screen);
    screen.ClearDirty();
  }
  // Every bell rung since the last look: the console rings on BEL written with processed
  // output, which is its default.
  for (unsigned rung = 0; rung < bells; ++rung) {
    DWORD written = 0;
    WriteConsoleW(output_, L"\a", 1, &written, nullptr);
  }
  if (title_due_) {
    SetConsoleTitleW(title_.c_str());
    title_due_ = false;
  }
}

void Console::DrawCells(const pc::TextScreen& screen) {
  // Only the rows between the first and the last that changed.
  int first = pc::kScreenRows;
  int last = -1;
  for (int row = 0; row < pc::kScreenRows; ++row) {
    for (int column = 0; column < pc::kScreenColumns; ++column) {
      if (!shown_valid_ || !(screen.At(row, column) == shown_[row][column])) {
        first = std::min(first, row);
        last = row;
        break;
      }
    }
  }
  if (last < 0) return;
  static CHAR_INFO cells[pc::kScreenRows * pc::kScreenColumns];
  for (int row = first; row <= last; ++row) {
    for (int column = 0; column < pc::kScreenColumns; ++column) {
      shown_[row][column] = screen.At(row, column);
      cells[(row - first) * pc::kScreenColumns + column] = CellFor(shown_[row][column]);
    }
  }
  const COORD size{pc::kScreenColumns, static_cast<SHORT>(last - first + 1)};
  SMALL_RECT region{0, static_cast<SHORT>(first), pc::kScreenColumns - 1, static_cast<SHORT>(last)};
  WriteConsoleOutputW(output_, cells, size, COORD{0, 0}, &region);
  shown_valid_ = true;
}

void Console::DrawCursor(const pc::TextScreen& screen) {
  const DWORD size = CursorSizeFor(screen.CursorShape(), screen.CursorVisible());
  if (size != cursor_size_) {
    CONSOLE_CURSOR_INFO info{size == 0 ? 25 : size, size != 0};
    SetConsoleCursorInfo(output_, &info);
    cursor_size_ = size;
  }
  SetConsoleCursorPosition(output_, COORD{static_cast<SHORT>(screen.CursorColumn()),
                                          static_cast<SHORT>(screen.CursorRow())});
}

void Console::Pump(pc::Nanos now) {
  (void)now;
  if (!open_ || input_closed_) return;
  for (;;) {
    DWORD waiting = 0;
    if (!GetNumberOfConsoleInputEvents(input_, &waiting)) {
      input_closed_ = true;
      return;
    }
    if (waiting == 0) return;
    INPUT_RECORD records[kInputBatch];
    DWORD count = 0;
    if (!ReadConsoleInputW(input_, records, kInputBatch, &count)) {
      input_closed_ = true;
      return;
    }
    for (DWORD i = 0; i < count; ++i) {
      const INPUT_RECORD& record = records[i];
      if (record.EventType == KEY_EVENT) {
        const pc::KeyCode key = KeyFor(record.Event.KeyEvent);
        if (key == 0) continue;
        for (WORD repeat = 0; repeat < std::max<WORD>(1, record.Event.KeyEvent.wRepeatCount);
             ++repeat) {
          keys_.push_back(key);
        }
      } else if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
        // The console may have moved or cut the buffer: everything is drawn anew.
        shown_valid_ = false;
        if (last_screen_) Render(*last_screen_);
      }
    }
  }
}

bool Console::TakeKey(pc::KeyCode& key) {
  if (keys_.empty()) return false;
  key = keys_.front();
  keys_.pop_front();
  return true;
}

void Console::SetTitle(const std::string& title) {
  title_ = Widen(title);
  title_due_ = true;
}

void Console::Restore() {
  if (!open_) return;
  open_ = false;
  SetConsoleActiveScreenBuffer(original_output_);
  CloseHandle(output_);
  CloseHandle(original_output_);
  SetConsoleMode(input_, original_input_mode_);
  SetConsoleTitleW(original_title_.c_str());
  CloseHandle(input_);
  output_ = original_output_ = nullptr;
  input_ = nullptr;
}

}  // namespace windows
