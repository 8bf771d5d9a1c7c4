#include "host/key_decoder.h"

#include <cerrno>
#include <cstdlib>

namespace host {
namespace {

constexpr pc::KeyCode kKeyShiftTab = 0x0F00;

constexpr bool IsParameterOrIntermediate(std::uint8_t byte) {
  return byte >= 0x20 && byte <= 0x3F;
}
constexpr bool IsFinal(std::uint8_t byte) {
  return byte >= 0x40 && byte <= 0x7E;
}

pc::KeyCode FunctionKey(int number) {  // 1 to 12
  if (number <= 10) return static_cast<pc::KeyCode>(pc::kKeyF1 + (number - 1) * 0x100);
  return number == 11 ? pc::kKeyF11 : pc::kKeyF12;
}

// Keys whose VT sequence ends in '~', by the sequence's first parameter.
pc::KeyCode TildeKey(int parameter) {
  switch (parameter) {
    case 1:
    case 7:  // rxvt
      return pc::kKeyHome;
    case 2:
      return pc::kKeyInsert;
    case 3:
      return pc::kKeyDelete;
    case 4:
    case 8:  // rxvt
      return pc::kKeyEnd;
    case 5:
      return pc::kKeyPageUp;
    case 6:
      return pc::kKeyPageDown;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return FunctionKey(parameter - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return FunctionKey(parameter - 11);
    case 23:
    case 24:
      return FunctionKey(parameter - 12);
    default:
      return 0;
  }
}

// The final byte that xterm and VT100 share between CSI and SS3 forms of the cursor keys,
// Home, End and F1 to F4.
pc::KeyCode CursorOrFunctionKey(std::uint8_t final_byte) {
  switch (final_byte) {
    case 'A':
      return pc::kKeyUp;
    case 'B':
      return pc::kKeyDown;
    case 'C':
      return pc::kKeyRight;
    case 'D':
      return pc::kKeyLeft;
    case 'H':
      return pc::kKeyHome;
    case 'F':
      return pc::kKeyEnd;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return FunctionKey(final_byte - 'P' + 1);
    default:
      return 0;
  }
}

}  // namespace

pc::Nanos KeyDecoder::EscapeDelayFrom(const char* milliseconds) {
  if (milliseconds == nullptr || *milliseconds < '0' || *milliseconds > '9') return kEscapeDelay;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(milliseconds, &end, 10);
  if (*end != '\0') return kEscapeDelay;
  if (errno == ERANGE ||
      value >= static_cast<unsigned long long>(kMaxEscapeDelay / pc::kMillisecond)) {
    return kMaxEscapeDelay;
  }
  return static_cast<pc::Nanos>(value) * pc::kMillisecond;
}

// The PC's code for a key typed with Alt: the key's scan code and no ASCII code. The top row's
// digits, '-' and '=' have Alt codes of their own (0x7800 to 0x8300); a control character other
// than Enter, Backspace and Tab, or a character the PC keyboard cannot type, has none.
pc::KeyCode KeyDecoder::AltCode(std::uint8_t byte) {
  constexpr pc::KeyCode kAltTab = 0xA500;
  constexpr int kFirstTopRowScan = 0x02;  // '1'
  constexpr int kLastTopRowScan = 0x0D;   // '='
  constexpr int kTopRowAltOffset = 0x76;  // Alt+1 is 0x7800
  if (byte == '\r' || byte == '\n') return pc::kKeyEnter & 0xFF00;
  if (byte == 0x7F || byte == 0x08) return pc::kKeyBackspace & 0xFF00;
  if (byte == '\t') return kAltTab;
  if (byte == ' ') return pc::kKeySpace;
  if (byte < 0x20 || byte >= 0x7F) return 0;
  int scan = pc::KeyCodeForAscii(byte) >> 8;
  if (scan >= kFirstTopRowScan && scan <= kLastTopRowScan) scan += kTopRowAltOffset;
  return static_cast<pc::KeyCode>(scan << 8);
}

void KeyDecoder::Feed(const std::uint8_t* bytes, std::size_t count, pc::Nanos now) {
  for (std::size_t i = 0; i < count; ++i) FeedByte(bytes[i], now);
}

void KeyDecoder::Expire(pc::Nanos now) {
  if (deadline_ == pc::kNever || now < deadline_) return;
  // ESC alone is the Esc key; ESC and then '[' or 'O' with nothing after them, Alt with that
  // key. Part of a longer sequence that never ended is dropped.
  if (state_ == State::kEscape) {
    Emit(pc::kKeyEscape);
  } else if ((state_ == State::kCsi || state_ == State::kSs3) && sequence_length_ == 0) {
    Emit(AltCode(state_ == State::kCsi ? '[' : 'O'));
  }
  Reset();
}

pc::Nanos KeyDecoder::NextDeadline() const {
  return deadline_;
}

bool KeyDecoder::TakeKey(pc::KeyCode& key) {
  if (keys_.empty()) return false;
  key = keys_.front();
  keys_.pop_front();
  return true;
}

void KeyDecoder::FeedByte(std::uint8_t byte, pc::Nanos now) {
  switch (state_) {
    case State::kGround:
      FeedGround(byte, now);
      return;
    case State::kUtf8:
      if ((byte & 0xC0) == 0x80) {
        if (--utf8_remaining_ == 0) Reset();
        return;
      }
      Reset();
      FeedGround(byte, now);
      return;
    case State::kEscape:
      deadline_ = now + escape_delay_;
      if (byte == '[') {
        state_ = State::kCsi;
      } else if (byte == 'O') {
        state_ = State::kSs3;
      } else if (byte == pc::kAsciiEscape) {
        Emit(pc::kKeyEscape);  // the first of two; the second waits for its own deadline
      } else if (byte < 0x80) {
        // ESC and a key in one burst: Alt+key on terminals that send Alt as a prefix.
        Reset();
        Emit(AltCode(byte));
      } else {
        // Alt and a character the PC keyboard cannot type: its bytes are skipped.
        Reset();
        FeedGround(byte, now);
      }
      return;
    case State::kCsi:
    case State::kSs3:
      if (state_ == State::kCsi && sequence_length_ == 0 && byte == '[') {
        state_ = State::kLinuxFunction;
        deadline_ = now + escape_delay_;
        return;
      }
      if (IsParameterOrIntermediate(byte)) {
        // An over-long sequence is collected to its end and then ignored.
        if (sequence_length_ < kMaxSequence) sequence_[sequence_length_] = byte;
        if (sequence_length_ <= kMaxSequence) ++sequence_length_;
        deadline_ = now + escape_delay_;
        return;
      }
      if (IsFinal(byte)) {
        if (sequence_length_ <= kMaxSequence) {
          if (state_ == State::kCsi) {
            FinishCsi(byte);
          } else {
            FinishSs3(byte);
          }
        }
        Reset();
        return;
      }
      // A control character or a non-ASCII byte cannot be part of a sequence: the sequence
      // was broken, and the byte is a key of its own (or the start of the next sequence).
      Reset();
      FeedGround(byte, now);
      return;
    case State::kLinuxFunction:
      Reset();
      if (byte >= 'A' && byte <= 'E') {
        Emit(FunctionKey(byte - 'A' + 1));
      } else if (!IsFinal(byte)) {
        FeedGround(byte, now);
      }
      return;
  }
}

void KeyDecoder::FeedGround(std::uint8_t byte, pc::Nanos now) {
  if (byte == pc::kAsciiEscape) {
    state_ = State::kEscape;
    sequence_length_ = 0;
    deadline_ = now + escape_delay_;
    return;
  }
  if (byte == '\r' || byte == '\n') {
    Emit(pc::kKeyEnter);
  } else if (byte == 0x7F || byte == 0x08) {
    Emit(pc::kKeyBackspace);
  } else if (byte < 0x80) {
    Emit(pc::KeyCodeForAscii(byte));
  } else if (byte >= 0xC2 && byte <= 0xDF) {
    // UTF-8: a character the PC keyboard cannot type. Its continuation bytes are skipped.
    state_ = State::kUtf8;
    utf8_remaining_ = 1;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    state_ = State::kUtf8;
    utf8_remaining_ = 2;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    state_ = State::kUtf8;
    utf8_remaining_ = 3;
  }
  // Anything else above 0x7F is no valid start of a character and is dropped.
}

int KeyDecoder::FirstParameter() const {
  int value = 0;
  for (std::size_t i = 0; i < sequence_length_ && sequence_[i] >= '0' && sequence_[i] <= '9'; ++i) {
    value = value * 10 + (sequence_[i] - '0');
    if (value > 999) return -1;
  }
  return value;
}

void KeyDecoder::FinishCsi(std::uint8_t final_byte) {
  for (std::size_t i = 0; i < sequence_length_; ++i) {
    const std::uint8_t byte = sequence_[i];
    // Private markers ('<', '=', '>', '?') and intermediate bytes belong to reports and mouse
    // events, not to keys.
    if (byte < 0x30 || byte > 0x3B) return;
  }
  if (final_byte == '~') {
    Emit(TildeKey(FirstParameter()));
  } else if (final_byte == 'Z') {
    Emit(kKeyShiftTab);
  } else {
    // Modified keys (CSI 1;5A for Ctrl+Up) come as the plain key.
    Emit(CursorOrFunctionKey(final_byte));
  }
}

void KeyDecoder::FinishSs3(std::uint8_t final_byte) {
  // The numeric keypad in application mode: SS3 p to y are the digits.
  if (final_byte >= 'p' && final_byte <= 'y') {
    Emit(pc::KeyCodeForAscii(static_cast<std::uint8_t>('0' + (final_byte - 'p'))));
    return;
  }
  switch (final_byte) {
    case 'M':
      Emit(pc::kKeyEnter);
      return;
    case 'j':
      Emit(pc::KeyCodeForAscii('*'));
      return;
    case 'k':
      Emit(pc::KeyCodeForAscii('+'));
      return;
    case 'l':
      Emit(pc::KeyCodeForAscii(','));
      return;
    case 'm':
      Emit(pc::KeyCodeForAscii('-'));
      return;
    case 'n':
      Emit(pc::KeyCodeForAscii('.'));
      return;
    case 'o':
      Emit(pc::KeyCodeForAscii('/'));
      return;
    case 'X':
      Emit(pc::KeyCodeForAscii('='));
      return;
    default:
      Emit(CursorOrFunctionKey(final_byte));
      return;
  }
}

void KeyDecoder::Reset() {
  state_ = State::kGround;
  sequence_length_ = 0;
  utf8_remaining_ = 0;
  deadline_ = pc::kNever;
}

void KeyDecoder::Emit(pc::KeyCode key) {
  if (key == 0 || keys_.size() >= kMaxQueuedKeys) return;
  keys_.push_back(key);
}

}  // namespace host
