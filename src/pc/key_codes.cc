// The US keyboard layout as the BIOS reports it: each printable character with the scan code
// of the key that types it (shifted or not), and the control codes with the key a PC user
// presses for them.
#include "pc/key_codes.h"

#include <array>

namespace pc {
namespace {

struct AsciiKey {
  char ascii;
  std::uint8_t scan;
};

// Both characters of a key share its scan code.
constexpr AsciiKey kPrintableKeys[] = {
    {'`', 0x29}, {'~', 0x29}, {'1', 0x02}, {'!', 0x02}, {'2', 0x03},  {'@', 0x03}, {'3', 0x04},
    {'#', 0x04}, {'4', 0x05}, {'$', 0x05}, {'5', 0x06}, {'%', 0x06},  {'6', 0x07}, {'^', 0x07},
    {'7', 0x08}, {'&', 0x08}, {'8', 0x09}, {'*', 0x09}, {'9', 0x0A},  {'(', 0x0A}, {'0', 0x0B},
    {')', 0x0B}, {'-', 0x0C}, {'_', 0x0C}, {'=', 0x0D}, {'+', 0x0D},  {'[', 0x1A}, {'{', 0x1A},
    {']', 0x1B}, {'}', 0x1B}, {';', 0x27}, {':', 0x27}, {'\'', 0x28}, {'"', 0x28}, {'\\', 0x2B},
    {'|', 0x2B}, {',', 0x33}, {'<', 0x33}, {'.', 0x34}, {'>', 0x34},  {'/', 0x35}, {'?', 0x35},
    {' ', 0x39},
};

// Scan codes of the letter keys A to Z.
constexpr std::array<std::uint8_t, 26> kLetterScans = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,
};

constexpr KeyCode Key(std::uint8_t scan, std::uint8_t ascii) {
  return static_cast<KeyCode>((scan << 8) | ascii);
}

}  // namespace

KeyCode KeyCodeForAscii(std::uint8_t ascii) {
  // Control codes that have a key of their own come from that key rather than from
  // Ctrl+letter: Backspace, Tab, Enter (Ctrl+Enter for a line feed), Esc.
  switch (ascii) {
    case 0x08:
      return kKeyBackspace;
    case 0x09:
      return kKeyTab;
    case 0x0A:
      return Key(0x1C, 0x0A);
    case 0x0D:
      return kKeyEnter;
    case kAsciiEscape:
      return kKeyEscape;
    case 0x1C:  // Ctrl+Backslash
      return Key(0x2B, ascii);
    case 0x1D:  // Ctrl+]
      return Key(0x1B, ascii);
    case 0x1E:  // Ctrl+6
      return Key(0x07, ascii);
    case 0x1F:  // Ctrl+-
      return Key(0x0C, ascii);
    case 0x7F:  // Ctrl+Backspace
      return Key(0x0E, ascii);
    default:
      break;
  }
  if (ascii >= 0x01 && ascii <= 0x1A) return Key(kLetterScans[ascii - 0x01], ascii);
  if (ascii >= 'a' && ascii <= 'z') return Key(kLetterScans[ascii - 'a'], ascii);
  if (ascii >= 'A' && ascii <= 'Z') return Key(kLetterScans[ascii - 'A'], ascii);
  for (const AsciiKey& key : kPrintableKeys) {
    if (static_cast<std::uint8_t>(key.ascii) == ascii) return Key(key.scan, ascii);
  }
  return 0;
}

}  // namespace pc
