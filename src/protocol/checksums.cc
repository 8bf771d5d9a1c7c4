#include <cstring>

#include "protocol/protocol.h"

namespace {

char HexDigit(unsigned nibble) {
  unsigned code = 0x30 + nibble;
  if (code > 0x39) code += 7;
  return static_cast<char>(code);
}

// A reply character as a hexadecimal digit: letters (and everything from 0x41 to 0x7F) have 9
// added first, so 'A' to 'F' and 'a' to 'f' both give 10 to 15. No character is refused.
unsigned DigitOf(unsigned char character) {
  unsigned code = character;
  if (code >= 0x41 && code <= 0x7F) code += 9;
  return code & 0x0F;
}

}  // namespace

void HexByteText(unsigned value, char* destination) {
  destination[0] = HexDigit((value >> 4) & 0x0F);
  destination[1] = HexDigit(value & 0x0F);
  destination[2] = 0;
}

void CommandChecksumText() {
  std::uint16_t sum = 0;
  for (int i = 0; i < 6; ++i)
    sum = static_cast<std::uint16_t>(sum + static_cast<unsigned char>(ResetCommand[i]));
  HexByteText(sum & 0xFF, ChecksumText);
}

void RecordChecksumText(const char* record, std::size_t length, char* destination) {
  const int last = static_cast<int>(length);
  std::uint16_t sum = 0;
  for (int i = 2; i <= last - 4; i += 2) {
    const unsigned high = DigitOf(static_cast<unsigned char>(record[i]));
    const unsigned low = DigitOf(static_cast<unsigned char>(record[i + 1]));
    sum = static_cast<std::uint16_t>(sum + 16 * high + low);
  }
  HexByteText(255 - (sum & 0xFF), destination);
}

void ReplyChecksumText() {
  RecordChecksumText(ReplyLine, strnlen(ReplyLine, sizeof ReplyLine), ChecksumText);
}
