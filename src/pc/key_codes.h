// PC keyboard codes as the BIOS keyboard service returns them: scan code in the high byte,
// ASCII code in the low byte (0 for keys that have none).
#pragma once

#include <cstdint>

namespace pc {

using KeyCode = std::uint16_t;

// The ASCII code of Esc: the low byte of its key code, and the byte a terminal sends for it.
inline constexpr std::uint8_t kAsciiEscape = 0x1B;

inline constexpr KeyCode kKeyEscape = 0x0100 | kAsciiEscape;  // scan code 0x01
inline constexpr KeyCode kKeyEnter = 0x1C0D;
inline constexpr KeyCode kKeyBackspace = 0x0E08;
inline constexpr KeyCode kKeyTab = 0x0F09;
inline constexpr KeyCode kKeySpace = 0x3920;
inline constexpr KeyCode kKeyUp = 0x4800;
inline constexpr KeyCode kKeyDown = 0x5000;
inline constexpr KeyCode kKeyLeft = 0x4B00;
inline constexpr KeyCode kKeyRight = 0x4D00;
inline constexpr KeyCode kKeyHome = 0x4700;
inline constexpr KeyCode kKeyEnd = 0x4F00;
inline constexpr KeyCode kKeyPageUp = 0x4900;
inline constexpr KeyCode kKeyPageDown = 0x5100;
inline constexpr KeyCode kKeyInsert = 0x5200;
inline constexpr KeyCode kKeyDelete = 0x5300;
inline constexpr KeyCode kKeyF1 = 0x3B00;  // F1 to F10 are 0x3B00 to 0x4400
inline constexpr KeyCode kKeyF11 = 0x8500;
inline constexpr KeyCode kKeyF12 = 0x8600;

// The key code a PC keyboard gives for a printable ASCII character or a control character
// typed as Ctrl+letter (US layout, unshifted and shifted scan codes alike); 0 when none.
KeyCode KeyCodeForAscii(std::uint8_t ascii);

inline std::uint8_t AsciiOf(KeyCode code) {
  return static_cast<std::uint8_t>(code & 0xFF);
}

}  // namespace pc
