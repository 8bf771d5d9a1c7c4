// Texts between the program (UTF-8) and the Windows API (UTF-16), and the system's own message
// for an error code, as a Linux tool shows strerror.
#pragma once

#include <string>
#include <string_view>

namespace windows {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's message for a GetLastError() code, without its closing full stop and line end:
// "The system cannot find the file specified". Unknown codes read "error 1234".
std::string SystemMessage(unsigned long error);

}  // namespace windows
