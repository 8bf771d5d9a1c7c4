// A station's options kept in a file (--options FILE): one option a line as the command line
// would have it ("--com1 /dev/ttyUSB0" or "--com1=/dev/ttyUSB0", the value being the rest of
// the line, blanks and all), blank lines and lines that begin with '#' skipped. They stand
// before the command line's own, so that an option given on the command line wins over the
// file's.
#pragma once

#include <string>
#include <vector>

namespace station {

// The command line with the options of its --options file in place: `arguments` begins with
// the program's name. Returns 0, 64 for a line that is no option (or another --options), 74
// when the file cannot be read; `error` then says why, with the file and the line.
int ExpandOptionsFile(int argc, const char* const* argv, std::vector<std::string>& arguments,
                      std::string& error);

}  // namespace station
