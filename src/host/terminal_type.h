// Whether the terminfo database knows a terminal type well enough to draw the PC screen on
// it. Asked before ncurses starts on the terminal, since ncurses gives a failed start no way
// back (it keeps what it had set up for it).
#pragma once

#include <string>

namespace host {

// type nullptr means $TERM. False, with the reason, for a type the database lacks or one
// that cannot place the cursor (a printing terminal, "dumb").
bool CheckTerminalType(const char* type, int fd, std::string& reason);

// The letters of the alternate character set (VT100 line drawing) that the current terminal
// has, as its terminfo entry names them (acsc); none when it cannot switch to that set.
std::string LineDrawingLetters();

}  // namespace host
