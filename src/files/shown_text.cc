/*
 * Makes texts fit to show, by escaping them byte by byte or cutting the spaces around them.
 */
#include "files/shown_text.h"

#include "pc/utf8.h"

std::string EscapeForTerminal(const std::string& text) {
  std::string out;
  std::size_t length = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Doubled, so that a typed \x1B cannot be mistaken for an escaped control byte.
    if (byte == '\\') {
      out += "\\\\";
      ++i;
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      ++i;
    } else if (char32_t code = 0; byte >= 0x80 && (length = pc::DecodeUtf8(text, i, code)) > 0 &&
                                  !pc::IsTerminalControl(code)) {
      out.append(text, i, length);
      i += length;
    } else {
      // Only this byte is consumed; decoding is tried afresh at the next one.
      pc::AppendHexEscape(out, byte);
      ++i;
    }
  }
  return out;
}

namespace station {

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  // Empty or all spaces; tabs are not trimmed.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace station
