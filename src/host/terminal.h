// The PC's screen and keyboard on the host's terminal, through ncursesw. The 80x25 cells are
// drawn at the terminal's top-left (code page 437 as Unicode where the locale has it, else as
// the terminal's line-drawing set or ASCII stand-ins; the attribute byte as colours), with the
// PC's cursor and bell; keys are read as raw bytes from the terminal and decoded into PC key
// codes. A terminal of 24 rows shows rows 2 to 25, which hold everything the system draws (see
// ViewTop). A terminal smaller than 80x24 shows a notice instead, until it grows again, and the
// keys typed on it meanwhile are discarded: nobody could see what they would do.
//
// Only one terminal is open at a time: ncurses and the signal handlers share process-wide
// state with it.
#pragma once

#include <termios.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "host/key_decoder.h"
#include "pc/console_backend.h"
#include "pc/machine.h"

struct screen;

namespace host {

class Terminal final : public pc::ConsoleBackend {
 public:
  // The controlling terminal: standard input and output when both are terminals, otherwise
  // /dev/tty. nullptr when there is none or it cannot be used, with the reason in error
  // ("terminal (/dev/tty): No such device or address"), for the caller to print after
  // "flashtx: ".
  static std::unique_ptr<Terminal> Open(std::string& error);
  // A given terminal device (a pseudo-terminal's slave in tests) with the named terminal
  // type, or $TERM for nullptr. The descriptor stays the caller's.
  static std::unique_ptr<Terminal> OpenOn(int fd, const char* terminal_type, std::string& error);

  ~Terminal() override;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void Render(pc::TextScreen& screen) override;
  pc::WaitObject InputWaitable() const override;
  // The lone ESC's deadline; at once after a change of the terminal's size, so that the
  // machine calls Pump to redraw even while the screen stays as it was.
  pc::Nanos NextEvent() const override;
  // Reads what the terminal has sent (never blocks), decodes it, and completes a lone ESC
  // whose delay has passed. Also redraws after a change of the terminal's size.
  void Pump(pc::Nanos now) override;
  // Nothing while the notice shows: what is typed then is discarded.
  bool TakeKey(pc::KeyCode& key) override;
  bool InputClosed() const override { return input_closed_; }
  void Restore() override;
  // Shown where the terminal has a title (xterm and its kin, screen, tmux); the title found
  // at open is put back by Restore.
  void SetTitle(const std::string& title) override;
  // Text made safe to write inside a terminal control sequence (the title's OSC string): every
  // C0 control, DEL and C1 control becomes a blank, whether it is a raw byte or UTF-8-encoded,
  // and so does every bidirectional control (U+202E and its kin); on a UTF-8 terminal a byte
  // that is no part of a well-formed character becomes '?'.
  static std::string SafeInControlSequence(std::string_view text, bool utf8);

  // The terminal changed its size (SIGWINCH). Async-signal-safe: sets a flag that the next
  // Pump or Render acts on.
  static void NoteResize();
  // For a crash: resets and clears the terminal by a fixed escape sequence and puts back the
  // terminal modes found at open. Async-signal-safe; does nothing when no terminal is open.
  static void EmergencyRestore();

  // Before the run sends or writes anything: while the terminal is too small, shows the notice
  // and lets the machine wait until it grows. The keys typed meanwhile are discarded; Esc among
  // them ends the program with escape_status, and a signal ends it as always.
  void AwaitRoom(pc::Machine& machine, int escape_status);

  // The smallest terminal the screen is shown on.
  static constexpr int kMinimumRows = pc::kScreenRows - 1;
  static constexpr int kMinimumColumns = pc::kScreenColumns;
  // The largest size ncurses is told of: the screen is drawn at the top-left, so a bigger
  // window costs no memory for cells that stay blank.
  static constexpr int kMaximumRows = 60;
  static constexpr int kMaximumColumns = 160;

  // The first PC row shown on the terminal's top row: 0 on a terminal of 25 rows or more. On 24
  // rows, 1 (rows 2 to 25), since the system never writes the top row; should the top row hold
  // something while the last row is blank, 0, so nothing drawn goes unseen.
  static int ViewTop(const pc::TextScreen& screen, int terminal_rows);

  // The size ncurses draws on, as the terminal last reported it (at most kMaximumRows by
  // kMaximumColumns).
  int Rows() const;
  int Columns() const;
  bool UsesColour() const { return colour_; }

 private:
  Terminal() = default;
  static std::unique_ptr<Terminal> Start(int input_fd, int output_fd, bool owns_fd,
                                         const char* terminal_type, std::string& error);
  void ApplyResize();
  void DrawCells(const pc::TextScreen& screen);
  bool TooSmall() const;
  void DiscardKeys();
  void DrawCell(int row, int column, pc::Cell cell);
  void DrawCursor(const pc::TextScreen& screen);
  void DrawNotice();
  void ReadInput(pc::Nanos now);
  void DrawTitle();
  void ChooseGlyphs();
  static void NoteTitlePushed();  // for EmergencyRestore

  int input_fd_ = -1;
  int output_fd_ = -1;    // the one ncurses sets the modes on
  bool owns_fd_ = false;  // /dev/tty, opened here; both descriptors are it
  std::FILE* output_ = nullptr;
  std::FILE* input_ = nullptr;
  struct screen* screen_ = nullptr;
  termios saved_modes_{};
  bool open_ = false;
  bool colour_ = false;
  bool unicode_ = false;
  // Outside a UTF-8 locale, how each code page 437 byte is drawn: the line-drawing letter when
  // the terminal has one for it (else 0), and the character of the locale or ASCII otherwise.
  std::array<char, 256> acs_letter_{};
  std::array<wchar_t, 256> narrow_glyph_{};
  bool input_closed_ = false;
  KeyDecoder decoder_;

  // What the terminal shows now, so a render sends only what changed. Invalid after a
  // resize or the notice: the next render draws every cell.
  std::array<std::array<pc::Cell, pc::kScreenColumns>, pc::kScreenRows> shown_{};
  bool shown_valid_ = false;
  bool notice_shown_ = false;
  int view_top_ = 0;               // the PC row on the terminal's top row, as drawn
  bool escape_discarded_ = false;  // an Esc was typed while the notice showed
  int cursor_mode_ = -1;           // as last passed to curs_set
  unsigned bells_seen_ = 0;
  bool bells_known_ = false;
  pc::TextScreen* last_screen_ = nullptr;
  bool has_title_ = false;     // the terminal type takes OSC 2 titles
  bool title_pushed_ = false;  // the old title is on the terminal's title stack
  std::string title_;
  std::string title_shown_;
};

}  // namespace host
