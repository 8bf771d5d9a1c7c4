// The PC's screen and keyboard on the Windows console. The 80x25 cells are drawn with
// WriteConsoleOutputW into a screen buffer of the program's own, made active while it runs,
// so that the window's earlier contents come back at the end: each cell as its code page 437
// glyph and its attribute byte as it is, since the console's colour attributes have the PC's
// layout (foreground in the low nibble, background in the high). Keys come from
// ReadConsoleInputW with the scan codes the keyboard gives, as the BIOS passes them on; a
// change of the window's size redraws the screen. Ctrl-C and Ctrl-Break stay with the console
// control handler (console_control.h).
#pragma once

#include <windows.h>

#include <array>
#include <deque>
#include <memory>
#include <string>

#include "pc/console_backend.h"

namespace windows {

class Console final : public pc::ConsoleBackend {
 public:
  // The process's console. nullptr when there is none or it cannot be used, with the reason
  // in error ("console (CONOUT$): The handle is invalid"), for the caller to print after
  // "flashtx: ".
  static std::unique_ptr<Console> Open(std::string& error);
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void Render(pc::TextScreen& screen) override;
  pc::WaitObject InputWaitable() const override { return {input_}; }
  // Takes every input record waiting (never blocks): keys, and changes of the window's size.
  void Pump(pc::Nanos now) override;
  bool TakeKey(pc::KeyCode& key) override;
  void SetTitle(const std::string& title) override;
  bool InputClosed() const override { return input_closed_; }
  // The console's own screen buffer, input mode and title back as they were found.
  void Restore() override;

  // The PC key code of a key event, 0 for none (a key let go, Shift alone): the scan code
  // the keyboard gave in the high byte (or the PC's own for F11, F12 and the keys typed with
  // Shift, Ctrl or Alt that the BIOS reports under codes of their own), the character in the
  // low byte, as code page 437.
  static pc::KeyCode KeyFor(const KEY_EVENT_RECORD& key);
  // A cell as the console holds it.
  static CHAR_INFO CellFor(const pc::Cell& cell);
  // The console cursor for the PC's shape: its height in per cent, 0 when hidden.
  static DWORD CursorSizeFor(std::uint16_t shape, bool visible);

 private:
  Console() = default;
  void DrawCells(const pc::TextScreen& screen);
  void DrawCursor(const pc::TextScreen& screen);

  HANDLE input_ = nullptr;
  HANDLE original_output_ = nullptr;
  HANDLE output_ = nullptr;  // the program's own screen buffer
  DWORD original_input_mode_ = 0;
  std::wstring original_title_;
  bool open_ = false;
  bool input_closed_ = false;
  std::deque<pc::KeyCode> keys_;
  std::wstring title_;
  bool title_due_ = false;

  std::array<std::array<pc::Cell, pc::kScreenColumns>, pc::kScreenRows> shown_{};
  bool shown_valid_ = false;
  DWORD cursor_size_ = 0;
  unsigned bells_seen_ = 0;
  bool bells_known_ = false;
  pc::TextScreen* last_screen_ = nullptr;
};

}  // namespace windows
