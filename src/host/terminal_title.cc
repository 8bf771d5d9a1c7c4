// The terminal window's title: a line of progress while the image is sent. Terminals of the
// xterm family take it as OSC 2 and keep a stack of titles, so the one found at open comes back
// at exit.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "host/terminal.h"

namespace host {
namespace {

bool TerminalTakesTitles() {
  const char* type = std::getenv("TERM");
  if (type == nullptr) return false;
  for (const char* family : {"xterm", "screen", "tmux", "rxvt", "alacritty", "foot", "kitty",
                             "gnome", "konsole", "vte", "putty"}) {
    if (std::strncmp(type, family, std::strlen(family)) == 0) return true;
  }
  return false;
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void Terminal::SetTitle(const std::string& title) {
  std::string clean;
  for (char c : title) clean.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  title_ = clean;
}

void Terminal::DrawTitle() {
  if (title_ == title_shown_) return;
  if (!title_pushed_) {
    has_title_ = TerminalTakesTitles();
    if (!has_title_) {
      title_shown_ = title_;
      return;
    }
    WriteAll(output_fd_, "\033[22;0t");  // keep the window's own title
    title_pushed_ = true;
  }
  if (has_title_) WriteAll(output_fd_, "\033]2;" + title_ + "\007");
  title_shown_ = title_;
}

}  // namespace host
