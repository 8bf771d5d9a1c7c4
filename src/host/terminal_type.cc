/*
 * Probes a terminal type by loading its terminfo entry, testing for cursor addressing and dropping
 * the entry again, so that curses' global current terminal is the same before and after. The
 * line-drawing query instead reads whichever terminal is current, so it needs one set up first.
 */
#include "host/terminal_type.h"

#include <ncursesw/curses.h>
#include <ncursesw/term.h>

#include <cstdlib>

namespace host {

bool CheckTerminalType(const char* type, int fd, std::string& reason) {
  const char* name = type != nullptr ? type : std::getenv("TERM");
  const std::string shown = name != nullptr ? name : "";
  if (name == nullptr || *name == '\0') {
    reason = "no terminal type (TERM is not set)";
    return false;
  }
  TERMINAL* const saved = cur_term;
  int status = 0;
  // Passing &status makes setupterm return on failure; with a null pointer it would print a
  // message and exit the program.
  if (setupterm(name, fd, &status) != OK) {
    set_curterm(saved);
    reason = status == -1 ? "no terminfo database for terminal type \"" + shown + "\""
                          : "unknown terminal type \"" + shown + "\"";
    return false;
  }
  const char* const placement = tigetstr("cup");
  const bool addressable = placement != nullptr && placement != (char*)-1;
  // Swapping the saved terminal back hands over the probe's entry, which can then be freed. The
  // placement string belongs to that entry, so it is tested before this.
  TERMINAL* const probe = set_curterm(saved);
  del_curterm(probe);
  if (!addressable) {
    reason = "terminal type \"" + shown + "\" cannot place the cursor";
    return false;
  }
  return true;
}

std::string LineDrawingLetters() {
  auto capability = [](const char* name) -> const char* {
    const char* value = tigetstr(name);
    return value == reinterpret_cast<char*>(-1) ? nullptr : value;
  };
  const char* const pairs = capability("acsc");
  if (pairs == nullptr || capability("smacs") == nullptr) return "";
  // In pairs: the letter, then what the terminal shows for it.
  std::string letters;
  // For "qqxx" this collects "qx"; an unpaired last character is ignored.
  for (std::size_t i = 0; pairs[i] != '\0' && pairs[i + 1] != '\0'; i += 2) {
    letters.push_back(pairs[i]);
  }
  return letters;
}

}  // namespace host
