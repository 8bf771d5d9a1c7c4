// The real terminal backend, run on a pseudo-terminal: what it writes is replayed into a
// virtual terminal and compared with the PC screen it was asked to show.
#include "host/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "host/cp437.h"
#include "host/virtual_terminal.h"
#include "pc/text_screen.h"

namespace host {
namespace {

using testing::VirtualCell;
using testing::VirtualTerminal;

// Written after what the terminal wrote; once it has come back through the pseudo-terminal,
// so has everything before it. An OSC string, which a terminal ignores.
constexpr char kMarker[] = "\033]flashtx-test-mark\007";

// A pseudo-terminal whose master side is drained by a thread of its own, so that the
// program's writes never block on a full buffer.
class Pty {
 public:
  Pty(int rows, int columns) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    reader_ = std::thread([this] { Drain(); });
  }
  ~Pty() {
    CloseMaster();
    if (slave_ >= 0) close(slave_);
  }

  int slave() const { return slave_; }

  // Everything the slave side wrote since the last call.
  std::string Take() {
    const ssize_t written = write(slave_, kMarker, sizeof kMarker - 1);
    EXPECT_EQ(written, static_cast<ssize_t>(sizeof kMarker - 1));
    std::unique_lock<std::mutex> lock(mutex_);
    const bool arrived = arrived_.wait_for(lock, std::chrono::seconds(10), [this] {
      return output_.find(kMarker) != std::string::npos;
    });
    EXPECT_TRUE(arrived) << "the terminal's output never came back";
    const std::size_t at = output_.find(kMarker);
    if (at == std::string::npos) return std::exchange(output_, "");
    std::string taken = output_.substr(0, at);
    output_.erase(0, at + sizeof kMarker - 1);
    return taken;
  }

  void Resize(int rows, int columns) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
  }

  // Types on the terminal's keyboard and waits until the program side can read it.
  void Type(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    pollfd ready{slave_, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
  }

  // The terminal goes away, as when its window is closed.
  void CloseMaster() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  void Drain() {
    while (!stop_) {
      pollfd ready{master_, POLLIN, 0};
      if (poll(&ready, 1, 5) <= 0) continue;
      char bytes[4096];
      const ssize_t count = read(master_, bytes, sizeof bytes);
      if (count <= 0) {
        if (count < 0 && errno == EIO) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(bytes, static_cast<std::size_t>(count));
      arrived_.notify_all();
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string output_;
};

// What a cell of the PC screen must look like on an xterm with eight colours: light grey on
// black for the normal attribute, and the PC's reverse video as the terminal's, on the same
// colours.
VirtualCell ExpectedCell(pc::Cell cell, bool colour) {
  static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // PC colour order to ANSI
  VirtualCell expected;
  expected.character = Cp437ToUnicode(cell.character);
  expected.bold = (cell.attribute & 0x08) != 0;
  const int foreground = kAnsi[cell.attribute & 0x07];
  const int background = kAnsi[(cell.attribute >> 4) & 0x07];
  if ((cell.attribute & 0x77) == 0x70) {
    expected.reverse = true;
    if (colour) {
      expected.foreground = 7;
      expected.background = 0;
    }
  } else if (!colour) {
    expected.reverse = (cell.attribute & 0x70) != 0;
  } else {
    expected.foreground = foreground;
    expected.background = background;
  }
  return expected;
}

// The foreground and boldness of a blank do not show; a terminal may erase instead of
// writing blanks.
VirtualCell Visible(VirtualCell cell) {
  if (cell.character == U' ' || cell.character == U'\u00A0') {
    cell.character = U' ';
    cell.foreground = -1;
    cell.bold = false;
  }
  return cell;
}

void ExpectShows(const VirtualTerminal& shown, const pc::TextScreen& screen, bool colour) {
  int mismatches = 0;
  for (int row = 0; row < pc::kScreenRows; ++row) {
    for (int column = 0; column < pc::kScreenColumns; ++column) {
      const VirtualCell expected = Visible(ExpectedCell(screen.At(row, column), colour));
      const VirtualCell actual = Visible(shown.At(row, column));
      if (expected == actual) continue;
      if (++mismatches > 5) continue;
      ADD_FAILURE() << "cell (" << row << ", " << column << ") attribute 0x" << std::hex
                    << int{screen.At(row, column).attribute} << " character 0x"
                    << int{screen.At(row, column).character} << ": shows U+"
                    << static_cast<unsigned>(actual.character) << std::dec << " fg "
                    << actual.foreground << " bg " << actual.background << " bold " << actual.bold
                    << " reverse " << actual.reverse << ", expected fg " << expected.foreground
                    << " bg " << expected.background << " bold " << expected.bold << " reverse "
                    << expected.reverse;
    }
  }
  EXPECT_EQ(mismatches, 0);
  if (screen.CursorVisible()) {
    EXPECT_EQ(shown.CursorRow(), screen.CursorRow());
    EXPECT_EQ(shown.CursorColumn(), screen.CursorColumn());
  }
}

std::string ToUtf8(char32_t character) {
  std::string text;
  if (character < 0x80) {
    text.push_back(static_cast<char>(character));
  } else if (character < 0x800) {
    text.push_back(static_cast<char>(0xC0 | (character >> 6)));
    text.push_back(static_cast<char>(0x80 | (character & 0x3F)));
  } else {
    text.push_back(static_cast<char>(0xE0 | (character >> 12)));
    text.push_back(static_cast<char>(0x80 | ((character >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (character & 0x3F)));
  }
  return text;
}

// The title screen as the program draws it, with colours and glyphs from all over the code
// page around it.
void DrawSample(pc::TextScreen& screen) {
  screen.Clear();
  const std::string title = "        ZELT FLASH FILE TRANSMITTER        ";
  for (int i = 0; i < 43; ++i) {
    screen.At(1, 17 + i) = {static_cast<std::uint8_t>(title[i]), pc::kReverseAttribute};
  }
  for (int column = 18; column < 59; ++column) {
    screen.At(4, column).character = 0xC4;
    screen.At(15, column).character = 0xC4;
  }
  for (int row = 5; row < 15; ++row) {
    screen.At(row, 17).character = 0xB3;
    screen.At(row, 59).character = 0xB3;
  }
  screen.At(4, 17).character = 0xDA;
  screen.At(4, 59).character = 0xBF;
  screen.At(15, 17).character = 0xC0;
  screen.At(15, 59).character = 0xD9;
  for (int code = 0; code < 256; ++code) {
    screen.At(18 + code / 80, code % 80) = {
        static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code % 80 < 40 ? 0x07 : 0x1F)};
  }
  const std::uint8_t attributes[] = {0x00, 0x01, 0x0F, 0x17, 0x2A, 0x3B, 0x4E, 0x5D, 0x6C,
                                     0x70, 0x78, 0x7F, 0x87, 0xF0, 0xCE, 0x47, 0x08, 0x77};
  for (int i = 0; i < static_cast<int>(sizeof attributes); ++i) {
    screen.At(23, i * 4) = {'A', attributes[i]};
    screen.At(23, i * 4 + 1) = {0xDB, attributes[i]};
    screen.At(23, i * 4 + 2) = {' ', attributes[i]};
  }
  screen.At(24, 79) = {'Z', 0x70};  // the bottom-right cell, where a careless write scrolls
  screen.SetCursor(13, 25);
  screen.Touch();
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* locale = std::getenv("LC_ALL");
    if (locale != nullptr) saved_locale_ = locale;
    had_locale_ = locale != nullptr;
    setenv("LC_ALL", "C.UTF-8", 1);
  }
  void TearDown() override {
    if (had_locale_) {
      setenv("LC_ALL", saved_locale_.c_str(), 1);
    } else {
      unsetenv("LC_ALL");
    }
    std::setlocale(LC_ALL, "C");
  }

  static std::unique_ptr<Terminal> OpenOn(Pty& pty, const char* type) {
    std::string error;
    std::unique_ptr<Terminal> terminal = Terminal::OpenOn(pty.slave(), type, error);
    EXPECT_NE(terminal, nullptr) << error;
    return terminal;
  }

  std::string saved_locale_;
  bool had_locale_ = false;
};

// A terminal backend on a pseudo-terminal of a given size, read back by a virtual terminal.
struct Session {
  // utf8 false: the terminal reads ISO-8859-1.
  Session(int rows, int columns, const char* type, bool utf8 = true)
      : pty(rows, columns), shown(rows, columns), latin1(!utf8) {
    std::string error;
    terminal = Terminal::OpenOn(pty.slave(), type, error);
    EXPECT_NE(terminal, nullptr) << error;
  }
  // Renders the screen and lets the virtual terminal read what was written.
  void Show(pc::TextScreen& screen) {
    terminal->Render(screen);
    std::string written = pty.Take();
    if (latin1) {
      std::string utf8;
      for (char byte : written) utf8 += ToUtf8(static_cast<unsigned char>(byte));
      written = utf8;
    }
    shown.Feed(written);
  }
  void Resize(int rows, int columns) {
    pty.Resize(rows, columns);
    shown.Resize(rows, columns);
    Terminal::NoteResize();
  }

  Pty pty;
  VirtualTerminal shown;
  std::unique_ptr<Terminal> terminal;
  bool latin1;
};

// How the sample screen looks in a locale on a terminal type.
struct LookCase {
  const char* name;
  const char* type;
  const char* locale;
  bool colour;
  bool unicode;                 // every cell shows its code page 437 glyph as Unicode
  const char* frame_top;        // (4, 17) to (4, 20): a corner and three lines
  const char* frame_side;       // (5, 17)
  const char* up_arrow;         // code 0x18 at (18, 24)
  const char* double_corner;    // code 0xC9 at (20, 41)
  const char* accented_letter;  // code 0x82 at (19, 50)
  bool utf8_terminal = true;    // else the terminal reads ISO-8859-1
};

void PrintTo(const LookCase& test, std::ostream* out) {
  *out << test.name;
}

const LookCase kLooks[] = {
    {"XtermUtf8", "xterm", "C.UTF-8", true, true, "┌───", "│", "↑", "╔", "é"},
    {"MonochromeUtf8", "xterm-mono", "C.UTF-8", false, true, "┌───", "│", "↑", "╔", "é"},
    // Outside UTF-8 the frames are the terminal's line drawing, doubles as singles; what it
    // has no line drawing for is an ASCII stand-in.
    {"XtermC", "xterm", "C", true, false, "┌───", "│", "^", "┌", "?"},
    {"XtermPosix", "xterm", "POSIX", true, false, "┌───", "│", "^", "┌", "?"},
    {"Vt220C", "vt220", "C", false, false, "┌───", "│", "^", "┌", "?"},
    // An ISO-8859-1 locale has the accented letters of its own.
    {"XtermLatin1", "xterm", "en_US.ISO-8859-1", true, false, "┌───", "│", "^", "┌", "é", false},
    {"NoLineDrawingC", "xterm-r5", "C", false, false, "+---", "|", "^", "+", "?"},
};

class TerminalLookTest : public TerminalTest, public ::testing::WithParamInterface<LookCase> {};

// An ISO-8859-1 locale of our own (Debian installs none by default), or "" if localedef
// cannot make one.
std::string Latin1Locales() {
  static const std::string folder = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "flashtx_locale_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return std::string();
    const std::string command =
        "localedef -i en_US -f ISO-8859-1 " + pattern + "/en_US.ISO-8859-1 >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 ? pattern : std::string();
  }();
  return folder;
}

TEST_P(TerminalLookTest, DrawsCellsGlyphsColoursAndReverseVideo) {
  const LookCase& test = GetParam();
  if (!test.utf8_terminal) {
    const std::string locales = Latin1Locales();
    if (locales.empty()) GTEST_SKIP() << "localedef cannot make an ISO-8859-1 locale";
    setenv("LOCPATH", locales.c_str(), 1);
  }
  setenv("LC_ALL", test.locale, 1);
  Session session(25, 80, test.type, test.utf8_terminal);
  unsetenv("LOCPATH");
  ASSERT_NE(session.terminal, nullptr);
  EXPECT_EQ(session.terminal->UsesColour(), test.colour);
  pc::TextScreen screen;
  DrawSample(screen);
  session.Show(screen);
  EXPECT_FALSE(screen.Dirty());
  const VirtualTerminal& shown = session.shown;
  if (test.unicode) {
    EXPECT_TRUE(shown.Unknown().empty()) << shown.Unknown().front();
    ExpectShows(shown, screen, test.colour);
  }
  EXPECT_EQ(shown.RowText(1).substr(17, 43), "        ZELT FLASH FILE TRANSMITTER        ");
  auto text = [&shown](int row, int column, int count) {
    std::string cells;
    for (int i = 0; i < count; ++i) cells += ToUtf8(shown.At(row, column + i).character);
    return cells;
  };
  EXPECT_EQ(text(4, 17, 4), test.frame_top);
  EXPECT_EQ(text(5, 17, 1), test.frame_side);
  EXPECT_EQ(text(18, 24, 1), test.up_arrow);
  EXPECT_EQ(text(20, 41, 1), test.double_corner);
  EXPECT_EQ(text(19, 50, 1), test.accented_letter);
  EXPECT_TRUE(shown.At(1, 30).reverse);
  EXPECT_FALSE(shown.At(4, 17).reverse);
  if (!test.colour) {
    EXPECT_EQ(shown.At(1, 17).background, -1);
  }
  EXPECT_TRUE(shown.CursorVisible());
}

INSTANTIATE_TEST_SUITE_P(Looks, TerminalLookTest, ::testing::ValuesIn(kLooks),
                         [](const ::testing::TestParamInfo<LookCase>& info) {
                           return std::string(info.param.name);
                         });

// Random changes, each rendered on its own, leave the terminal showing exactly what one full
// redraw of the final screen shows; and a render sends only what changed.
TEST_F(TerminalTest, IncrementalUpdatesEndLikeAFullRedraw) {
  Session session(25, 80, "xterm");
  auto& [pty, shown, terminal, latin1] = session;
  ASSERT_NE(terminal, nullptr);
  pc::TextScreen screen;
  DrawSample(screen);
  session.Show(screen);

  terminal->Render(screen);
  EXPECT_EQ(pty.Take(), "") << "an unchanged screen is not sent again";

  screen.At(10, 40).character = 'Q';
  screen.Touch();
  terminal->Render(screen);
  const std::string one_cell = pty.Take();
  EXPECT_LT(one_cell.size(), 40u) << "one changed cell";
  shown.Feed(one_cell);
  EXPECT_EQ(shown.At(10, 40).character, U'Q');

  std::mt19937 random(2024);
  const std::uint8_t attributes[] = {0x07, 0x70, 0x1F, 0x4E, 0x0F, 0x02, 0x78, 0x30};
  for (int round = 0; round < 40; ++round) {
    const int changes = static_cast<int>(random() % 60);
    for (int i = 0; i < changes; ++i) {
      pc::Cell& cell = screen.At(static_cast<int>(random() % 25), static_cast<int>(random() % 80));
      cell.character = static_cast<std::uint8_t>(random() % 256);
      cell.attribute = attributes[random() % sizeof attributes];
    }
    if (round % 7 == 3) {
      const int row = static_cast<int>(random() % 25);
      for (int column = 0; column < 80; ++column) screen.At(row, column) = pc::Cell{};
    }
    if (round == 20) screen.Clear();
    if (round % 5 == 0) screen.ScrollUp();
    screen.SetCursor(static_cast<int>(random() % 25), static_cast<int>(random() % 80));
    screen.SetCursorVisible(round % 3 != 0);
    screen.Touch();
    terminal->Render(screen);
    shown.Feed(pty.Take());
  }
  screen.SetCursorVisible(true);
  session.Show(screen);
  EXPECT_TRUE(shown.Unknown().empty()) << shown.Unknown().front();
  ExpectShows(shown, screen, true);

  terminal.reset();
  Session fresh(25, 80, "xterm");
  ASSERT_NE(fresh.terminal, nullptr);
  const VirtualTerminal& redrawn = fresh.shown;
  screen.Touch();
  fresh.Show(screen);
  for (int row = 0; row < pc::kScreenRows; ++row) {
    for (int column = 0; column < pc::kScreenColumns; ++column) {
      ASSERT_EQ(Visible(shown.At(row, column)), Visible(redrawn.At(row, column)))
          << "cell (" << row << ", " << column << ")";
    }
  }
  EXPECT_EQ(shown.CursorRow(), redrawn.CursorRow());
  EXPECT_EQ(shown.CursorColumn(), redrawn.CursorColumn());
}

TEST_F(TerminalTest, CursorVisibilityAndBell) {
  Session session(25, 80, "xterm");
  auto& [pty, shown, terminal, latin1] = session;
  ASSERT_NE(terminal, nullptr);
  pc::TextScreen screen;
  screen.SetCursor(5, 7);
  session.Show(screen);
  EXPECT_TRUE(shown.CursorVisible());
  EXPECT_EQ(shown.CursorRow(), 5);
  EXPECT_EQ(shown.CursorColumn(), 7);
  EXPECT_EQ(shown.Bells(), 0);

  screen.SetCursorVisible(false);
  session.Show(screen);
  EXPECT_FALSE(shown.CursorVisible());

  screen.SetCursorShape(0x0007);  // a block, still hidden
  session.Show(screen);
  EXPECT_FALSE(shown.CursorVisible());
  screen.SetCursorVisible(true);
  screen.SetCursor(24, 79);
  terminal->Render(screen);
  const std::string block = pty.Take();
  EXPECT_NE(block.find("\033[?12;25h"), std::string::npos) << "the very visible cursor";
  shown.Feed(block);
  EXPECT_TRUE(shown.CursorVisible());
  EXPECT_EQ(shown.CursorRow(), 24);
  EXPECT_EQ(shown.CursorColumn(), 79);

  screen.SetCursorShape(0x0607);
  terminal->Render(screen);
  EXPECT_NE(pty.Take().find("\033[?12l\033[?25h"), std::string::npos) << "the normal cursor";

  screen.Bell();
  screen.Bell();
  session.Show(screen);
  EXPECT_EQ(shown.Bells(), 2) << "every bell rung since the last render rings";
  session.Show(screen);
  EXPECT_EQ(shown.Bells(), 2);
  screen.Bell();
  screen.ClearDirty();  // a bell alone still rings
  session.Show(screen);
  EXPECT_EQ(shown.Bells(), 3);
}

TEST_F(TerminalTest, SmallTerminalShowsANoticeUntilItGrows) {
  Session session(20, 60, "xterm");
  auto& [pty, shown, terminal, latin1] = session;
  ASSERT_NE(terminal, nullptr);
  pc::TextScreen screen;
  DrawSample(screen);
  session.Show(screen);
  const std::string first = "flashtx needs a terminal of at least 80x24;";
  const std::string second = "this one is 60x20";
  EXPECT_EQ(shown.RowText(9), std::string((60 - first.size()) / 2, ' ') + first +
                                  std::string(60 - first.size() - (60 - first.size()) / 2, ' '));
  EXPECT_EQ(shown.RowText(10).find(second), (60 - second.size()) / 2);
  for (int row = 0; row < 20; ++row) {
    if (row == 9 || row == 10) continue;
    EXPECT_EQ(shown.RowText(row), std::string(60, ' ')) << row;
  }

  // Changes while the terminal is too small are kept for later.
  screen.At(0, 0).character = 'X';
  screen.Touch();
  session.Show(screen);
  EXPECT_EQ(shown.RowText(0), std::string(60, ' '));

  pty.Resize(30, 100);
  shown.Resize(30, 100);
  EXPECT_EQ(terminal->NextEvent(), pc::kNever);
  Terminal::NoteResize();  // what Session::Resize does, looked at step by step
  // The machine is asked to Pump at once, and the Pump redraws, changed screen or not.
  EXPECT_EQ(terminal->NextEvent(), 0);
  terminal->Pump(pc::kSecond);
  EXPECT_EQ(terminal->NextEvent(), pc::kNever);
  shown.Feed(pty.Take());
  EXPECT_TRUE(shown.Unknown().empty()) << shown.Unknown().front();
  EXPECT_EQ(terminal->Columns(), 100);
  EXPECT_EQ(terminal->Rows(), 30);
  ExpectShows(shown, screen, true);
  for (int row = 0; row < 30; ++row) {
    for (int column = row < 25 ? 80 : 0; column < 100; ++column) {
      EXPECT_EQ(shown.At(row, column).character, U' ') << row << ", " << column;
    }
  }

  // Shrunk again, and a wide but short terminal, with the notice on one line.
  session.Resize(10, 120);
  session.Show(screen);
  const std::string whole = "flashtx needs a terminal of at least 80x24; this one is 120x10";
  EXPECT_EQ(shown.RowText(5).find(whole), (120 - whole.size()) / 2);

  session.Resize(25, 80);
  session.Show(screen);
  ExpectShows(shown, screen, true);
}

// Which PC row a terminal of 24 rows starts with: the system never writes the top row, so it
// shows rows 2 to 25, unless the top row holds something and the last row nothing.
TEST(TerminalViewTest, TwentyFourRowsShowEveryRowThatHoldsSomething) {
  struct Case {
    const char* name;
    int terminal_rows;
    bool top_row_used;
    bool last_row_used;
    int view_top;
  };
  const Case cases[] = {
      {"Full25", 25, true, true, 0},      {"Tall", 40, false, false, 0},
      {"Rows2To25", 24, false, false, 1}, {"CursorRowUsed", 24, false, true, 1},
      {"TopRowOnly", 24, true, false, 0}, {"BothUsedKeepsTheBottom", 24, true, true, 1},
  };
  for (const Case& test : cases) {
    pc::TextScreen screen;
    screen.Clear();
    if (test.top_row_used) screen.At(0, 40).character = 'T';
    if (test.last_row_used) screen.At(24, 0) = {' ', pc::kReverseAttribute};
    EXPECT_EQ(Terminal::ViewTop(screen, test.terminal_rows), test.view_top) << test.name;
  }
}

TEST_F(TerminalTest, TwentyFourRowsDrawRowsTwoToTwentyFive) {
  Session session(24, 80, "xterm");
  ASSERT_NE(session.terminal, nullptr);
  pc::TextScreen screen;
  DrawSample(screen);
  screen.SetCursor(24, 3);
  session.Show(screen);
  const VirtualTerminal& shown = session.shown;
  EXPECT_TRUE(shown.Unknown().empty()) << shown.Unknown().front();
  for (int row = 1; row < pc::kScreenRows; ++row) {
    for (int column = 0; column < pc::kScreenColumns; ++column) {
      ASSERT_EQ(Visible(shown.At(row - 1, column)),
                Visible(ExpectedCell(screen.At(row, column), true)))
          << "PC cell (" << row << ", " << column << ")";
    }
  }
  EXPECT_EQ(shown.RowText(0).substr(17, 43), "        ZELT FLASH FILE TRANSMITTER        ");
  EXPECT_EQ(shown.CursorRow(), 23);
  EXPECT_EQ(shown.CursorColumn(), 3);

  // Something on the top row while the last is blank: rows 1 to 24, redrawn whole.
  for (int column = 0; column < pc::kScreenColumns; ++column) screen.At(24, column) = pc::Cell{};
  screen.At(0, 0).character = 'X';
  screen.SetCursor(5, 5);
  screen.Touch();
  session.Show(screen);
  EXPECT_EQ(shown.At(0, 0).character, U'X');
  EXPECT_EQ(shown.RowText(1).substr(17, 43), "        ZELT FLASH FILE TRANSMITTER        ");
  EXPECT_EQ(shown.CursorRow(), 5);
}

// What is typed while the notice shows is discarded, so it cannot act unseen; an Esc among it
// is noted for the wait at start.
TEST_F(TerminalTest, KeysTypedWhileTheNoticeShowsAreDiscarded) {
  Session session(20, 60, "xterm");
  ASSERT_NE(session.terminal, nullptr);
  pc::TextScreen screen;
  session.Show(screen);
  session.pty.Type("\x1b[C\x1b[Cq");
  pc::KeyCode key = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < give_up) {
    session.terminal->Pump(1000);
    ASSERT_FALSE(session.terminal->TakeKey(key)) << std::hex << key;
  }
  session.Resize(25, 80);
  session.terminal->Pump(2000);
  session.pty.Type("q");
  for (int i = 0; i < 1000 && !session.terminal->TakeKey(key); ++i) {
    session.terminal->Pump(3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(key, 0x1071) << "only what was typed after it grew";
}

// The window title carries the image's name: nothing in it may end the title's sequence or
// start another, on an 8-bit terminal or a UTF-8 one.
TEST(TerminalTitleTest, ControlsBecomeBlanksInEveryEncoding) {
  struct Case {
    const char* name;
    std::string text;
    bool utf8;
    std::string safe;
  };
  const Case cases[] = {
      {"Plain", "BOOT.PPR  12%", true, "BOOT.PPR  12%"},
      {"C0AndDel",
       "a\x07"
       "b\x1b]2;x\x7f",
       true, "a b ]2;x "},
      {"RawC1OnUtf8",
       "a\x9c\x9d"
       "b",
       true, "a??b"},
      {"EncodedC1",
       "a\xc2\x9c\xc2\x9d"
       "b",
       true, "a  b"},
      {"Utf8Letters", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", true, "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
      {"OverlongEscape",
       "\xc0\x9b"
       "x",
       true, "??x"},
      {"CutShort", "a\xe2\x82", true, "a??"},
      {"RawC1On8Bit",
       "a\x9c\x9d\x9b"
       "b\xe9",
       false, "a   b\xe9"},
      {"EncodedC1On8Bit", "\xc2\x9c", false, "\xc2 "},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Terminal::SafeInControlSequence(test.text, test.utf8), test.safe) << test.name;
  }
}

TEST_F(TerminalTest, TitleSequenceHoldsNoControl) {
  const char* type = std::getenv("TERM");
  const std::string saved_type = type ? type : "";
  setenv("TERM", "xterm", 1);
  Session session(25, 80, "xterm");
  ASSERT_NE(session.terminal, nullptr);
  pc::TextScreen screen;
  session.Show(screen);
  session.terminal->SetTitle("x\x9c\x1b]2;owned\x07\xc2\x9d.PPR");
  session.terminal->Render(screen);
  const std::string written = session.pty.Take();
  // A crash gives the window its own title back too.
  Terminal::EmergencyRestore();
  EXPECT_NE(session.pty.Take().find("\033[23;0t"), std::string::npos);
  if (type) {
    setenv("TERM", saved_type.c_str(), 1);
  } else {
    unsetenv("TERM");
  }
  const std::size_t start = written.find("\033]2;");
  ASSERT_NE(start, std::string::npos) << written;
  const std::size_t end = written.find('\007', start);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(written.substr(start + 4, end - start - 4), "x? ]2;owned  .PPR");
}

// A window of any size costs the memory of one no bigger than kMaximumRows by
// kMaximumColumns: the screen is drawn at its top-left all the same.
TEST_F(TerminalTest, HugeWindowIsDrawnWithinTheCap) {
  Session session(25, 80, "xterm");
  ASSERT_NE(session.terminal, nullptr);
  pc::TextScreen screen;
  DrawSample(screen);
  session.Show(screen);
  session.Resize(200, 400);
  session.Show(screen);
  EXPECT_EQ(session.terminal->Rows(), Terminal::kMaximumRows);
  EXPECT_EQ(session.terminal->Columns(), Terminal::kMaximumColumns);
  ExpectShows(session.shown, screen, true);
  for (int row = 0; row < 200; row += 7) {
    for (int column = row < 25 ? 80 : 0; column < 400; column += 3) {
      ASSERT_EQ(session.shown.At(row, column).character, U' ') << row << ", " << column;
    }
  }
}

TEST_F(TerminalTest, KeysTypedOnTheTerminal) {
  Pty pty(25, 80);
  auto terminal = OpenOn(pty, "xterm");
  ASSERT_NE(terminal, nullptr);
  EXPECT_EQ(terminal->InputWaitable().fd, pty.slave());
  EXPECT_EQ(terminal->NextEvent(), pc::kNever);
  pty.Take();  // what ncurses sends to set the terminal up
  pty.Type("\x1b[Aq\r\x7f\x1b");
  std::vector<pc::KeyCode> keys;
  pc::KeyCode key = 0;
  // The bytes may reach the program side in more than one piece.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (keys.size() < 4 && std::chrono::steady_clock::now() < give_up) {
    terminal->Pump(1000);
    while (terminal->TakeKey(key)) keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<pc::KeyCode>{pc::kKeyUp, 0x1071, pc::kKeyEnter, pc::kKeyBackspace}));
  EXPECT_EQ(terminal->NextEvent(), 1000 + KeyDecoder::kEscapeDelay);
  terminal->Pump(1000 + KeyDecoder::kEscapeDelay);
  ASSERT_TRUE(terminal->TakeKey(key));
  EXPECT_EQ(key, pc::kKeyEscape);
  EXPECT_EQ(terminal->NextEvent(), pc::kNever);
  // Nothing typed: Pump returns at once.
  terminal->Pump(pc::kSecond);
  EXPECT_FALSE(terminal->TakeKey(key));
  EXPECT_EQ(pty.Take(), "") << "typed keys are not echoed";
  EXPECT_FALSE(terminal->InputClosed());

  pty.CloseMaster();
  terminal->Pump(2 * pc::kSecond);
  EXPECT_TRUE(terminal->InputClosed());
  EXPECT_FALSE(terminal->InputWaitable().Valid());
}

TEST_F(TerminalTest, RestoreGivesTheTerminalBack) {
  Pty pty(25, 80);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  auto terminal = OpenOn(pty, "xterm");
  ASSERT_NE(terminal, nullptr);
  termios during{};
  ASSERT_EQ(tcgetattr(pty.slave(), &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_NE(during.c_lflag & ISIG, 0u) << "Ctrl-C stays a signal";

  VirtualTerminal shown(25, 80);
  pc::TextScreen screen;
  DrawSample(screen);
  screen.SetCursorVisible(false);
  terminal->Render(screen);
  shown.Feed(pty.Take());
  EXPECT_TRUE(shown.AlternateScreen());
  terminal->Restore();
  shown.Feed(pty.Take());
  terminal->Restore();
  EXPECT_EQ(pty.Take(), "") << "a second Restore does nothing";
  EXPECT_TRUE(shown.CursorVisible());
  EXPECT_FALSE(shown.AlternateScreen());
  EXPECT_FALSE(terminal->InputWaitable().Valid());

  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.c_cc), NCCS),
            std::string(reinterpret_cast<const char*>(before.c_cc), NCCS));

  // Rendering after the end is harmless, and a terminal can be opened again.
  terminal->Render(screen);
  EXPECT_EQ(pty.Take(), "");
  terminal.reset();
  auto again = OpenOn(pty, "xterm");
  EXPECT_NE(again, nullptr);
}

TEST_F(TerminalTest, EmergencyRestoreResetsByFixedSequence) {
  Pty pty(25, 80);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
  auto terminal = OpenOn(pty, "xterm");
  ASSERT_NE(terminal, nullptr);
  pc::TextScreen screen;
  terminal->Render(screen);
  pty.Take();

  Terminal::EmergencyRestore();
  VirtualTerminal shown(25, 80);
  shown.Feed("\033[?1049h\033[?25l");
  const std::string reset = pty.Take();
  shown.Feed(reset);
  EXPECT_TRUE(shown.CursorVisible());
  EXPECT_FALSE(shown.AlternateScreen());
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  Terminal::EmergencyRestore();
  EXPECT_EQ(pty.Take(), "") << "only once";
}

TEST_F(TerminalTest, OnlyOneTerminalAtATime) {
  Pty pty(25, 80);
  auto terminal = OpenOn(pty, "xterm");
  ASSERT_NE(terminal, nullptr);
  Pty other(25, 80);
  std::string error;
  EXPECT_EQ(Terminal::OpenOn(other.slave(), "xterm", error), nullptr);
  EXPECT_NE(error.find("already in use"), std::string::npos) << error;
}

TEST_F(TerminalTest, OpenFailsWithAReason) {
  std::string error;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(Terminal::OpenOn(pipe_fds[1], "xterm", error), nullptr);
  EXPECT_EQ(error.rfind("terminal (", 0), 0u) << error;
  EXPECT_NE(error.find(std::strerror(ENOTTY)), std::string::npos) << error;
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  Pty pty(25, 80);
  error.clear();
  EXPECT_EQ(Terminal::OpenOn(pty.slave(), "no-such-terminal-type", error), nullptr);
  EXPECT_NE(error.find("unknown terminal type \"no-such-terminal-type\""), std::string::npos)
      << error;
  error.clear();
  EXPECT_EQ(Terminal::OpenOn(pty.slave(), "dumb", error), nullptr);
  EXPECT_NE(error.find("cannot place the cursor"), std::string::npos) << error;
  // Nothing was left half open.
  auto terminal = OpenOn(pty, "xterm");
  EXPECT_NE(terminal, nullptr);
}

// Without a controlling terminal, and with standard input and output elsewhere, there is no
// terminal to open, and the reason names /dev/tty.
TEST_F(TerminalTest, OpenWithoutAnyTerminal) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    std::string error;
    const bool failed = Terminal::Open(error) == nullptr;
    const bool named = error.find("(/dev/tty)") != std::string::npos;
    _exit(failed && named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace host
