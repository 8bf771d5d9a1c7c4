// The terminal window's title: a line of progress while the image is sent. Terminals of the
// xterm family take it as OSC 2 and keep a stack of titles, so the one found at open comes back
// at exit.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/terminal.h"
#include "pc/utf8.h"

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

std::string Terminal::SafeInControlSequence(std::string_view text, bool utf8) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (!utf8) {
      // An 8-bit terminal takes every byte from 0x80 to 0x9F as a C1 control (0x9C ends the
      // sequence, 0x9D starts another).
      clean.push_back(pc::IsTerminalControl(byte) ? ' ' : static_cast<char>(byte));
      ++at;
      continue;
    }
    char32_t code = 0;
    const std::size_t length = pc::DecodeUtf8(text, at, code);
    if (length == 0) {
      clean.push_back('?');  // no character: a terminal might read the byte as a C1 control
      ++at;
    } else if (pc::IsTerminalControl(code)) {
      // A control, or a bidirectional one that would reorder the rest of the title.
      clean.push_back(' ');
      at += length;
    } else {
      clean.append(text.substr(at, length));
      at += length;
    }
  }
  return clean;
}

void Terminal::SetTitle(const std::string& title) {
  title_ = SafeInControlSequence(title, unicode_);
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
    NoteTitlePushed();
  }
  if (has_title_) WriteAll(output_fd_, "\033]2;" + title_ + "\007");
  title_shown_ = title_;
}

}  // namespace host
