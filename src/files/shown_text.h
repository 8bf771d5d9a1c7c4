// Texts as a person reads them on a terminal: names from the command line and the file
// system with their controls escaped, and the device's texts without their padding.
#pragma once

#include <string>

// A text from the command line or the file system, safe to print on a terminal: C0 controls,
// DEL and C1 controls (raw or UTF-8-encoded), the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069) and bytes that are not UTF-8 become \xHH, byte by byte
// (a backslash becomes \\); other UTF-8 characters are kept.
std::string EscapeForTerminal(const std::string& text);

namespace station {

// The labels of the two serial ports, as messages and the log name them.
inline constexpr const char* kPortLabels[2] = {"COM1", "COM2"};

// The text without the blanks around it.
std::string Trimmed(const std::string& text);

}  // namespace station
