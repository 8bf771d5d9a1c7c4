// A device on COM1 whose every answer a test writes in advance, or works out from each line
// as it is heard (a fuzzer's bytes). It records each byte the host sent, with the line settings
// the UART had pushed when the byte left, and answers each line it hears: a reply text after a
// delay, with line errors on its first byte when asked, or silence. Bytes take their character
// time at the host's line settings both ways, on the machine's clock, so waits and timeouts run
// as on a real line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pc/clock.h"
#include "pc/serial_backend.h"
#include "pc/text_screen.h"

namespace support {

// What the device does with one line it hears.
struct Answer {
  std::string text;  // empty: silence
  pc::Nanos delay = pc::kMillisecond;
  std::uint8_t first_byte_errors = 0;  // pc::ReceivedByte's error bits on the first byte
};

inline Answer Reply(std::string text, pc::Nanos delay = pc::kMillisecond) {
  return Answer{std::move(text), delay};
}
inline Answer Silence() {
  return Answer{};
}

// The device's replies with their checksums.
inline const std::string kAccepted = "S0044F4B0061\n";
inline const std::string kErasing = "S00457410063\n";
inline std::string ErrorRecord(int code) {
  static const char kDigits[] = "0123456789ABCDEF";
  const unsigned checksum = (0x64 - code) & 0xFF;
  return std::string("S00445520") + static_cast<char>('0' + code) + kDigits[checksum >> 4] +
         kDigits[checksum & 0x0F] + "\n";
}

// One line the device heard, as it stood when its line feed had arrived.
struct HeardLine {
  std::string text;         // line feed included
  pc::Nanos at = 0;         // its line feed had fully arrived
  pc::LineSettings line;    // the host's settings while its last byte was on the wire
  pc::TextScreen screen;    // the host's screen at that moment (when the device was given it)
  pc::Nanos reply_end = 0;  // the answer's last byte had arrived (0: silence)
};

class ScriptedDevice final : public pc::SerialBackend {
 public:
  ScriptedDevice(const pc::Clock& clock, const pc::TextScreen& screen)
      : clock_(clock), screen_(&screen) {}
  explicit ScriptedDevice(const pc::Clock& clock) : clock_(clock) {}

  // Answers for the next lines heard, in order; once they are used up, the default answer.
  void Then(Answer answer) { script_.push_back(std::move(answer)); }
  void Then(int times, const Answer& answer) {
    for (int i = 0; i < times; ++i) script_.push_back(answer);
  }
  void SetDefault(Answer answer) { default_ = std::move(answer); }
  // Works out the answer to each line heard in place of the script.
  void AnswerWith(std::function<Answer(const HeardLine&)> answerer) {
    answerer_ = std::move(answerer);
  }
  // Called for each line heard, after its answer was scheduled: a test types keys from here.
  void OnHeard(std::function<void(const HeardLine&)> hook) { on_heard_ = std::move(hook); }

  const std::vector<HeardLine>& heard() const { return heard_; }
  std::vector<std::string> HeardTexts() const {
    std::vector<std::string> texts;
    for (const HeardLine& line : heard_) texts.push_back(line.text);
    return texts;
  }
  // Every byte the host sent, whole lines or not.
  const std::string& bytes() const { return bytes_; }
  // Every line setting the UART pushed, in order.
  const std::vector<pc::LineSettings>& applied() const { return applied_; }

  void ApplyLine(const pc::LineSettings& line) override {
    Update();
    line_ = line;
    applied_.push_back(line);
  }
  void SetModemLines(bool, bool) override {}

  bool ReadyToSend() override {
    Update();
    return in_flight_.empty();
  }
  void Send(std::uint8_t byte) override {
    Update();
    const pc::Nanos start = in_flight_.empty() ? clock_.Now() : in_flight_.back().end;
    in_flight_.push_back(WireByte{byte, start + CharacterTime(line_), line_});
    Update();
  }
  bool Drained() override {
    Update();
    return in_flight_.empty();
  }
  bool Receive(pc::ReceivedByte& out) override {
    Update();
    if (to_host_.empty() || to_host_.front().end > clock_.Now()) return false;
    out = pc::ReceivedByte{to_host_.front().value, to_host_.front().errors};
    to_host_.pop_front();
    return true;
  }
  pc::Nanos NextEvent() const override {
    const pc::Nanos now = clock_.Now();
    pc::Nanos next = pc::kNever;
    if (!in_flight_.empty()) next = in_flight_.front().end;
    for (const WireByte& byte : to_host_) {
      if (byte.end > now) {
        next = std::min(next, byte.end);
        break;
      }
    }
    return next;
  }
  void Pump() override { Update(); }

 private:
  struct WireByte {
    std::uint8_t value = 0;
    pc::Nanos end = 0;
    pc::LineSettings line;
    std::uint8_t errors = 0;
  };

  // A line without a speed still moves its bytes one by one.
  static pc::Nanos CharacterTime(const pc::LineSettings& line) {
    return std::max<pc::Nanos>(line.CharacterTime(), pc::kMicrosecond);
  }

  void Update() {
    const pc::Nanos now = clock_.Now();
    while (!in_flight_.empty() && in_flight_.front().end <= now) {
      const WireByte byte = in_flight_.front();
      in_flight_.pop_front();
      Hear(byte);
    }
  }

  void Hear(const WireByte& byte) {
    bytes_.push_back(static_cast<char>(byte.value));
    partial_.push_back(static_cast<char>(byte.value));
    if (byte.value != '\n') return;
    HeardLine line{partial_, byte.end, byte.line, screen_ ? *screen_ : pc::TextScreen(), 0};
    partial_.clear();
    Answer answer = default_;
    if (answerer_) {
      answer = answerer_(line);
    } else if (!script_.empty()) {
      answer = script_.front();
      script_.pop_front();
    }
    if (!answer.text.empty()) {
      // The device answers at the host's line setting, as a device that was set up alike.
      const pc::Nanos character = CharacterTime(byte.line);
      pc::Nanos at = std::max(byte.end + answer.delay, reply_free_);
      std::uint8_t errors = answer.first_byte_errors;
      for (char c : answer.text) {
        at += character;
        to_host_.push_back(WireByte{static_cast<std::uint8_t>(c), at, byte.line, errors});
        errors = 0;
      }
      reply_free_ = at;
      line.reply_end = at;
    }
    heard_.push_back(std::move(line));
    if (on_heard_) on_heard_(heard_.back());
  }

  const pc::Clock& clock_;
  const pc::TextScreen* screen_ = nullptr;
  pc::LineSettings line_;
  std::deque<WireByte> in_flight_;
  std::deque<WireByte> to_host_;
  pc::Nanos reply_free_ = 0;
  std::deque<Answer> script_;
  Answer default_;
  std::string partial_;
  std::string bytes_;
  std::vector<HeardLine> heard_;
  std::vector<pc::LineSettings> applied_;
  std::function<void(const HeardLine&)> on_heard_;
  std::function<Answer(const HeardLine&)> answerer_;
};

}  // namespace support
