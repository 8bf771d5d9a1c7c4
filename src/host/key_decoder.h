// Turns the bytes a terminal sends for the keys typed on it into PC key codes (scan code in
// the high byte, ASCII in the low byte): plain characters, control characters, and the
// escape sequences of xterm, VT100 and the Linux console for cursor, editing and function
// keys. A lone ESC is the Esc key only once a short delay passes without the rest of a
// sequence, so the decoder names that deadline and is told when time has moved on. ESC followed
// at once by a key is that key with Alt, as terminals send it, and becomes the PC's Alt code
// (a scan code without ASCII, such as 0x2D00 for Alt+X) or nothing: it is never the Esc key.
//
// The decoder owns no descriptor and reads no clock: it is fed bytes with the time they
// arrived, which makes it easy to test and to fuzz. Whatever it is fed, it keeps a bounded
// amount of state, and a broken sequence never holds back the keys typed after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include "pc/clock.h"
#include "pc/key_codes.h"

namespace host {

class KeyDecoder {
 public:
  // How long an ESC waits for the rest of a sequence, unless told otherwise. A terminal sends
  // a sequence in one burst, but a slow link (ssh over a poor line) may split it across
  // packets some tens of milliseconds apart; a person hardly types ESC and another key within
  // this, and an Esc that takes effect this late still feels immediate.
  static constexpr pc::Nanos kEscapeDelay = 200 * pc::kMillisecond;
  // The longest delay taken from the environment.
  static constexpr pc::Nanos kMaxEscapeDelay = 10 * pc::kSecond;

  explicit KeyDecoder(pc::Nanos escape_delay = kEscapeDelay) : escape_delay_(escape_delay) {}
  // The delay the ESCDELAY environment variable names in milliseconds, as for ncurses
  // programs (0 to kMaxEscapeDelay); kEscapeDelay when it is unset or no such number.
  static pc::Nanos EscapeDelayFrom(const char* milliseconds);
  // The longest escape sequence collected; a longer one is dropped.
  static constexpr std::size_t kMaxSequence = 16;
  // Decoded keys kept until taken; keys beyond these are dropped.
  static constexpr std::size_t kMaxQueuedKeys = 256;

  void Feed(const std::uint8_t* bytes, std::size_t count, pc::Nanos now);
  void Feed(std::string_view bytes, pc::Nanos now) {
    Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), now);
  }
  // Completes what waited for its deadline if that has come: a lone ESC becomes the Esc key.
  void Expire(pc::Nanos now);
  // When Expire has something to do, or kNever.
  pc::Nanos NextDeadline() const;

  bool TakeKey(pc::KeyCode& key);
  bool HasKey() const { return !keys_.empty(); }

 private:
  enum class State { kGround, kEscape, kCsi, kLinuxFunction, kSs3, kUtf8 };

  void FeedByte(std::uint8_t byte, pc::Nanos now);
  void FeedGround(std::uint8_t byte, pc::Nanos now);
  void FinishCsi(std::uint8_t final_byte);
  void FinishSs3(std::uint8_t final_byte);
  int FirstParameter() const;
  void Reset();
  void Emit(pc::KeyCode key);
  static pc::KeyCode AltCode(std::uint8_t byte);

  pc::Nanos escape_delay_;
  State state_ = State::kGround;
  // Parameter and intermediate bytes of the sequence being collected.
  std::array<std::uint8_t, kMaxSequence> sequence_{};
  std::size_t sequence_length_ = 0;
  int utf8_remaining_ = 0;
  pc::Nanos deadline_ = pc::kNever;
  std::deque<pc::KeyCode> keys_;
};

}  // namespace host
