#include "host/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <ncursesw/curses.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "host/cp437.h"
#include "host/signals.h"
#include "host/terminal_type.h"

namespace host {
namespace {

constexpr const char* kTtyPath = "/dev/tty";

// The terminal as the crash path finds it: plain data written before it is armed.
termios g_emergency_modes{};
volatile std::sig_atomic_t g_emergency_fd = -1;
volatile std::sig_atomic_t g_resize_pending = 0;
volatile std::sig_atomic_t g_title_pushed = 0;  // the window's own title waits on its stack

// An escape sequence cut short by the crash cancelled (CAN), attributes off, the line-drawing
// set off, cursor shown, the screen cleared, and out of the alternate screen that full-screen
// programs draw on.
constexpr char kEmergencyReset[] =
    "\030\017\033(B\033[0m\033[2J\033[H\033[?12l\033[?25h\033[?1049l\r\n";

// Pops the window's own title back from the terminal's title stack.
constexpr char kTitleBack[] = "\033[23;0t";

// PC colour numbers (blue is 1, red 4) to ncurses' (red 1, blue 4).
constexpr short kCursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// One pair for each foreground and background, numbered so that light grey on black, the
// PC's normal attribute, is pair 0: the terminal's own colours.
short PairFor(short foreground, short background) {
  return static_cast<short>(background * 8 + (COLOR_WHITE - foreground));
}

constexpr std::uint8_t kForeground = 0x07;
constexpr std::uint8_t kBright = 0x08;
constexpr std::uint8_t kBackground = 0x70;

struct Style {
  attr_t attributes = A_NORMAL;
  short pair = 0;
};

// The attribute byte: foreground in the low nibble (bit 3 bright), background in bits 4 to
// 6; the blink bit is ignored. Black on light grey, the PC's reverse video, is drawn as the
// terminal's reverse video, so it reads right with or without colours.
Style StyleFor(std::uint8_t attribute, bool colour) {
  Style style;
  if (attribute & kBright) style.attributes |= A_BOLD;
  const int foreground = attribute & kForeground;
  const int background = (attribute & kBackground) >> 4;
  if ((attribute & (kForeground | kBackground)) == pc::kReverseAttribute) {
    style.attributes |= A_REVERSE;
    return style;
  }
  if (colour) {
    style.pair = PairFor(kCursesColour[foreground], kCursesColour[background]);
  } else if (background != 0) {
    style.attributes |= A_REVERSE;
  }
  return style;
}

// curs_set's modes for the PC cursor shape (top scan line in the high byte, bottom in the
// low byte): 0 hidden, 1 the normal underline, 2 a block. The BIOS hides the cursor for a
// top line with bit 5 set.
int CursorModeFor(std::uint16_t shape, bool visible) {
  const int top = (shape >> 8) & 0x7F;
  const int bottom = shape & 0x1F;
  if (!visible || (top & 0x60) == 0x20) return 0;
  if ((top & 0x1F) <= 2 || (top & 0x1F) > bottom) return 2;
  return 1;
}

}  // namespace

std::unique_ptr<Terminal> Terminal::Open(std::string& error) {
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    return Start(STDIN_FILENO, STDOUT_FILENO, false, nullptr, error);
  }
  const int fd = open(kTtyPath, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("terminal (") + kTtyPath + "): " + std::strerror(errno);
    return nullptr;
  }
  return Start(fd, fd, true, nullptr, error);
}

std::unique_ptr<Terminal> Terminal::OpenOn(int fd, const char* terminal_type, std::string& error) {
  return Start(fd, fd, false, terminal_type, error);
}

std::unique_ptr<Terminal> Terminal::Start(int input_fd, int output_fd, bool owns_fd,
                                          const char* terminal_type, std::string& error) {
  std::unique_ptr<Terminal> terminal(new Terminal());
  const char* name = ttyname(output_fd);
  const std::string path = owns_fd ? kTtyPath : (name ? name : "standard output");
  auto fail = [&](const std::string& reason) {
    error = "terminal (" + path + "): " + reason;
    if (owns_fd) close(output_fd);
    return nullptr;
  };
  if (g_emergency_fd >= 0) return fail("already in use");
  if (tcgetattr(output_fd, &terminal->saved_modes_) != 0) return fail(std::strerror(errno));
  terminal->input_fd_ = input_fd;
  terminal->output_fd_ = output_fd;
  terminal->decoder_ = KeyDecoder(KeyDecoder::EscapeDelayFrom(std::getenv("ESCDELAY")));
  terminal->owns_fd_ = owns_fd;

  // ncurses gets streams of its own on duplicates, so that closing them leaves ours alone.
  const int stream_output_fd = fcntl(output_fd, F_DUPFD_CLOEXEC, 0);
  const int stream_input_fd = fcntl(input_fd, F_DUPFD_CLOEXEC, 0);
  terminal->output_ = stream_output_fd >= 0 ? fdopen(stream_output_fd, "w") : nullptr;
  terminal->input_ = stream_input_fd >= 0 ? fdopen(stream_input_fd, "r") : nullptr;
  if (terminal->output_ == nullptr || terminal->input_ == nullptr) {
    const std::string reason = std::strerror(errno);
    if (terminal->output_) {
      std::fclose(terminal->output_);
    } else if (stream_output_fd >= 0) {
      close(stream_output_fd);
    }
    if (terminal->input_) {
      std::fclose(terminal->input_);
    } else if (stream_input_fd >= 0) {
      close(stream_input_fd);
    }
    terminal->output_ = terminal->input_ = nullptr;
    return fail(reason);
  }

  // Only the character set is the user's to choose: numbers in the log and the system's
  // messages stay as the program writes them, and the other categories' files are not read.
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  terminal->unicode_ = codeset != nullptr &&
                       (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);

  // The terminal's own size (TIOCGWINSZ) wins over LINES and COLUMNS in the environment, so
  // that a resize is followed; use_env(FALSE) would take terminfo's fixed size instead.
  use_tioctl(TRUE);
  std::string reason;
  if (CheckTerminalType(terminal_type, output_fd, reason)) {
    terminal->screen_ = newterm(terminal_type, terminal->output_, terminal->input_);
    if (terminal->screen_ == nullptr) reason = "ncurses cannot start on it";
  }
  if (terminal->screen_ == nullptr) {
    std::fclose(terminal->output_);
    std::fclose(terminal->input_);
    terminal->output_ = terminal->input_ = nullptr;
    return fail(reason);
  }
  set_term(terminal->screen_);
  terminal->open_ = true;
  terminal->ChooseGlyphs();

  g_emergency_modes = terminal->saved_modes_;
  g_emergency_fd = output_fd;
  g_resize_pending = 0;
  RegisterEmergencyRestore(&Terminal::EmergencyRestore);

  // Keys are read raw from the descriptor; ncurses only draws. Ctrl-C stays a signal.
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, FALSE);
  intrflush(stdscr, FALSE);
  // Cell updates as plain writes: no insert/delete-character or scrolling tricks.
  idlok(stdscr, FALSE);
  idcok(stdscr, FALSE);
  scrollok(stdscr, FALSE);
  // Keys are not ncurses' to read: it need not look for typed-ahead input before each update.
  typeahead(-1);

  if (has_colors() && start_color() == OK && COLORS >= 8 && COLOR_PAIRS >= 64) {
    for (short background = 0; background < 8; ++background) {
      for (short foreground = 0; foreground < 8; ++foreground) {
        const short pair = PairFor(foreground, background);
        if (pair != 0) init_pair(pair, foreground, background);
      }
    }
    terminal->colour_ = true;
  }
  return terminal;
}

Terminal::~Terminal() {
  Restore();
}

int Terminal::Rows() const {
  return open_ ? LINES : 0;
}
int Terminal::Columns() const {
  return open_ ? COLS : 0;
}

bool Terminal::TakeKey(pc::KeyCode& key) {
  if (TooSmall()) {
    DiscardKeys();
    return false;
  }
  return decoder_.TakeKey(key);
}

bool Terminal::TooSmall() const {
  return open_ && (LINES < kMinimumRows || COLS < kMinimumColumns);
}

void Terminal::DiscardKeys() {
  pc::KeyCode key = 0;
  while (decoder_.TakeKey(key)) {
    if (key == pc::kKeyEscape) escape_discarded_ = true;
  }
}

void Terminal::AwaitRoom(pc::Machine& machine, int escape_status) {
  if (!open_ || !TooSmall()) return;
  escape_discarded_ = false;
  machine.FlushScreen();
  while (TooSmall()) {
    // The timer wakes the machine at least every 55 ms; a resize or a key sooner.
    machine.WaitForInterrupt();
    if (escape_discarded_) machine.Fail(escape_status, "");
    // A terminal that is gone will not grow: the run ends as on its hang-up.
    if (input_closed_) machine.Fail(128 + SIGHUP, "");
  }
  escape_discarded_ = false;
  machine.FlushScreen();
}

int Terminal::ViewTop(const pc::TextScreen& screen, int terminal_rows) {
  if (terminal_rows >= pc::kScreenRows) return 0;
  auto blank = [&screen](int row) {
    for (int column = 0; column < pc::kScreenColumns; ++column) {
      const pc::Cell cell = screen.At(row, column);
      const bool empty = cell.character == ' ' || cell.character == 0 || cell.character == 0xFF;
      if (!empty || (cell.attribute & kBackground) != 0) return false;
    }
    return true;
  };
  if (!blank(0) && blank(pc::kScreenRows - 1)) return 0;
  return 1;
}

void Terminal::ChooseGlyphs() {
  if (unicode_) return;
  std::array<bool, 128> has_letter{};
  for (char letter : LineDrawingLetters())
    has_letter[static_cast<unsigned char>(letter) & 0x7F] = true;
  for (int code = 0; code < 256; ++code) {
    const auto byte = static_cast<std::uint8_t>(code);
    const char letter = Cp437ToAcs(byte);
    acs_letter_[code] = letter != 0 && has_letter[letter] ? letter : 0;
    // A character of the locale's own set (the accented letters of ISO-8859-1), else ASCII.
    const char32_t unicode = Cp437ToUnicode(byte);
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    const bool printable =
        unicode >= 0x20 && unicode != 0x7F && (unicode < 0x80 || unicode >= 0xA0);
    const bool in_locale =
        printable && std::wcrtomb(bytes, static_cast<wchar_t>(unicode), &state) == 1;
    narrow_glyph_[code] =
        in_locale ? static_cast<wchar_t>(unicode) : static_cast<wchar_t>(Cp437ToAscii(byte));
  }
}

pc::WaitObject Terminal::InputWaitable() const {
  if (!open_ || input_closed_) return {};
  return {input_fd_, POLLIN};
}

pc::Nanos Terminal::NextEvent() const {
  if (g_resize_pending && open_ && last_screen_ != nullptr) return 0;
  return decoder_.NextDeadline();
}

void Terminal::NoteTitlePushed() {
  g_title_pushed = 1;
}

void Terminal::NoteResize() {
  g_resize_pending = 1;
}

void Terminal::EmergencyRestore() {
  const int fd = g_emergency_fd;
  if (fd < 0) return;
  g_emergency_fd = -1;
  ssize_t written = write(fd, kEmergencyReset, sizeof(kEmergencyReset) - 1);
  if (g_title_pushed) {
    written = write(fd, kTitleBack, sizeof kTitleBack - 1);
  }
  (void)written;
  tcsetattr(fd, TCSANOW, &g_emergency_modes);
}

void Terminal::Pump(pc::Nanos now) {
  if (!open_) return;
  ReadInput(now);
  decoder_.Expire(now);
  if (g_resize_pending && last_screen_ != nullptr) {
    Render(*last_screen_);
  }
  if (TooSmall()) DiscardKeys();
}

void Terminal::ReadInput(pc::Nanos now) {
  // A burst of typing or a paste is taken in a few reads; the rest waits for the next Pump.
  for (int reads = 0; reads < 16 && !input_closed_; ++reads) {
    pollfd ready{input_fd_, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) return;
    if ((ready.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return;
    std::uint8_t bytes[256];
    const ssize_t count = read(input_fd_, bytes, sizeof bytes);
    if (count > 0) {
      decoder_.Feed(bytes, static_cast<std::size_t>(count), now);
      continue;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // End of input or a hang-up (EIO): the terminal is gone, and polling it again would only
    // report the same at once, for ever.
    input_closed_ = true;
  }
}

void Terminal::ApplyResize() {
  g_resize_pending = 0;
  winsize size{};
  if (ioctl(output_fd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    resize_term(std::min<int>(size.ws_row, kMaximumRows),
                std::min<int>(size.ws_col, kMaximumColumns));
  }
  // Whatever the terminal kept of the old picture is unknown now.
  clearok(curscr, TRUE);
  shown_valid_ = false;
  notice_shown_ = false;
}

void Terminal::Render(pc::TextScreen& screen) {
  if (!open_) return;
  last_screen_ = &screen;
  const bool resized = g_resize_pending != 0;
  if (resized) ApplyResize();

  // Every bell rung since the last refresh: five missed replies ring five times, however
  // quickly they follow each other.
  const unsigned bells = bells_known_ ? screen.Bells() - bells_seen_ : 0;
  const bool bell = bells != 0;
  bells_seen_ = screen.Bells();
  bells_known_ = true;

  const int view_top = ViewTop(screen, LINES);
  if (view_top != view_top_) {
    view_top_ = view_top;
    shown_valid_ = false;
  }
  if (TooSmall()) {
    if (!notice_shown_) DrawNotice();
  } else if (screen.Dirty() || !shown_valid_ || resized) {
    notice_shown_ = false;
    DrawCells(screen);
    DrawCursor(screen);
  } else if (!bell) {
    DrawTitle();
    return;
  }
  screen.ClearDirty();
  for (unsigned rung = 0; rung < bells; ++rung) beep();
  refresh();
  std::fflush(output_);
  DrawTitle();
}

void Terminal::DrawCells(const pc::TextScreen& screen) {
  if (!shown_valid_) erase();
  for (int row = view_top_; row < pc::kScreenRows; ++row) {
    for (int column = 0; column < pc::kScreenColumns; ++column) {
      const pc::Cell cell = screen.At(row, column);
      if (shown_valid_ && shown_[row][column] == cell) continue;
      DrawCell(row - view_top_, column, cell);
      shown_[row][column] = cell;
    }
  }
  shown_valid_ = true;
}

void Terminal::DrawCell(int row, int column, pc::Cell cell) {
  const Style style = StyleFor(cell.attribute, colour_);
  if (!unicode_ && acs_letter_[cell.character] != 0) {
    const chtype line = NCURSES_ACS(acs_letter_[cell.character]);
    mvaddch(row, column, line | style.attributes | COLOR_PAIR(style.pair));
    return;
  }
  wchar_t text[2] = {0, 0};
  text[0] = unicode_ ? static_cast<wchar_t>(Cp437ToUnicode(cell.character))
                     : narrow_glyph_[cell.character];
  cchar_t glyph;
  setcchar(&glyph, text, style.attributes, style.pair, nullptr);
  // The bottom-right cell of a terminal of exactly 80x25 or 80x24 is written too: ncurses
  // takes care not to scroll there.
  mvadd_wch(row, column, &glyph);
}

void Terminal::DrawCursor(const pc::TextScreen& screen) {
  const int mode = CursorModeFor(screen.CursorShape(), screen.CursorVisible());
  if (mode != cursor_mode_) {
    // A terminal without a block cursor shows the normal one.
    if (curs_set(mode) == ERR && mode == 2) curs_set(1);
    cursor_mode_ = mode;
  }
  move(std::max(0, screen.CursorRow() - view_top_), screen.CursorColumn());
}

void Terminal::DrawNotice() {
  erase();
  const std::string size = std::to_string(COLS) + "x" + std::to_string(LINES);
  const std::string minimum = std::to_string(kMinimumColumns) + "x" + std::to_string(kMinimumRows);
  const std::string first = "flashtx needs a terminal of at least " + minimum + ";";
  const std::string whole = first + " this one is " + size;
  const std::string second = "this one is " + size;
  auto centred = [](int row, const std::string& text) {
    const int width = static_cast<int>(text.size());
    const int column = width >= COLS ? 0 : (COLS - width) / 2;
    mvaddnstr(row, column, text.c_str(), COLS);
  };
  if (static_cast<int>(whole.size()) <= COLS || LINES < 2) {
    centred(LINES / 2, whole);
  } else {
    const int top = (LINES - 2) / 2;
    centred(top, first);
    centred(top + 1, second);
  }
  if (cursor_mode_ != 0) {
    curs_set(0);
    cursor_mode_ = 0;
  }
  notice_shown_ = true;
  shown_valid_ = false;
}

void Terminal::Restore() {
  if (!open_) return;
  open_ = false;
  erase();
  curs_set(1);
  refresh();
  endwin();
  delscreen(screen_);
  screen_ = nullptr;
  std::fclose(output_);
  std::fclose(input_);
  output_ = input_ = nullptr;
  // ncurses puts back the modes it found, but they may not be the ones found at open.
  tcsetattr(output_fd_, TCSADRAIN, &saved_modes_);
  if (title_pushed_) {
    ssize_t popped = write(output_fd_, kTitleBack, sizeof kTitleBack - 1);
    (void)popped;
  }
  // Leaving the alternate screen brings back what the shell showed before; every run of the
  // program ends with a cleared screen instead.
  static constexpr char kClear[] = "\033[H\033[2J";
  ssize_t cleared = write(output_fd_, kClear, sizeof kClear - 1);
  (void)cleared;
  g_emergency_fd = -1;
  g_title_pushed = 0;
  if (owns_fd_) close(output_fd_);
  input_fd_ = output_fd_ = -1;
}

}  // namespace host
