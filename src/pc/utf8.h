// UTF-8 as the host's texts hold it (file names, arguments, the window title): one decoder for
// every place that shows such a text on a terminal or writes it to a log, and the code points
// that a terminal acts on instead of showing them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pc {

// The length of the well-formed UTF-8 sequence that starts at text[at], with its code point;
// 0 when the bytes there are none (a stray continuation byte, an overlong form, a surrogate, a
// code point above U+10FFFF, a sequence cut off by the end of the text).
inline std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& code) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// A byte as the escapes of texts for terminals and logs write it: \xHH, upper-case digits.
inline void AppendHexEscape(std::string& out, unsigned char byte) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

// The bidirectional formatting controls: a terminal or a log viewer that follows them shows
// what comes after them reordered (U+202E turns "BOOT\u202ERPP.exe" into "BOOTexe.PPR").
constexpr bool IsBidiControl(char32_t code) {
  return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

// C0 controls, DEL, C1 controls and the bidirectional controls: what a terminal acts on.
constexpr bool IsTerminalControl(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || IsBidiControl(code);
}

}  // namespace pc
