// The setup file flashtx writes when it creates one (its line settings are 9600 7N1), the line
// ended by CR LF and the file by Ctrl-Z. Tests that need a setup that simply works use it.
#pragma once

#include <string>

namespace support {

// The six fields as they stand on the file's line and on the editor's screen.
inline const std::string kDefaultSetupLine = "00 03 00 00 00 0";
// The whole file.
inline const std::string kDefaultSetupFile = kDefaultSetupLine + "\r\n\x1a";

}  // namespace support
