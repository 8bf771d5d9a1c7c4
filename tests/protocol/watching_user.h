// The user in front of a headless machine: sees every frame the machine renders (kept with its
// time), and answers each message box with a key a little after it appeared, as a person would.
// A message box is the "!! PRESS A KEY !!" line at (15, 25) together with a bell rung since the
// last answer.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "pc/clock.h"
#include "pc/console_backend.h"
#include "pc/key_codes.h"
#include "pc/text_screen.h"

namespace protocol_test {

inline constexpr char kPressAKey[] = "      !! PRESS A KEY !!      ";
inline constexpr pc::KeyCode kEnterKey = 0x1C0D;

// 1-based positions, as the system passes them.
inline std::string TextAt(const pc::TextScreen& screen, int row, int column, int length) {
  std::string text;
  for (int i = 0; i < length; ++i) {
    text.push_back(static_cast<char>(screen.At(row - 1, column - 1 + i).character));
  }
  return text;
}
inline bool AllAttributesAt(const pc::TextScreen& screen, int row, int column, int count,
                            std::uint8_t attribute) {
  for (int i = 0; i < count; ++i) {
    if (screen.At(row - 1, column - 1 + i).attribute != attribute) return false;
  }
  return true;
}

struct Frame {
  pc::Nanos at = 0;
  pc::TextScreen screen;
};

struct BoxSeen {
  std::string text;  // the box's first line, (14, 25), 29 characters
  pc::Nanos at = 0;
  pc::TextScreen screen;
};

class WatchingUser final : public pc::ConsoleBackend {
 public:
  explicit WatchingUser(const pc::Clock& clock) : clock_(clock) {}

  // The keys that answer the next boxes, in order; Enter once they are used up.
  void AnswerBoxesWith(std::deque<pc::KeyCode> keys) { box_keys_ = std::move(keys); }

  const std::vector<BoxSeen>& boxes() const { return boxes_; }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const BoxSeen& box : boxes_) texts.push_back(box.text);
    return texts;
  }
  const std::vector<Frame>& frames() const { return frames_; }
  // The first frame at or after `from` whose text at the place is (or, with `shown` false, is
  // no longer) `text`.
  const Frame* FindFrame(int row, int column, const std::string& text, bool shown = true,
                         pc::Nanos from = 0) const {
    for (const Frame& frame : frames_) {
      if (frame.at < from) continue;
      const bool there = TextAt(frame.screen, row, column, static_cast<int>(text.size())) == text;
      if (there == shown) return &frame;
    }
    return nullptr;
  }
  bool EverShown(int row, int column, const std::string& text) const {
    return FindFrame(row, column, text) != nullptr;
  }

  void Render(pc::TextScreen& screen) override {
    const pc::Nanos now = clock_.Now();
    screen.ClearDirty();
    frames_.push_back(Frame{now, screen});
    if (pending_key_ || screen.Bells() == bells_answered_) return;
    if (TextAt(screen, 15, 25, 29) != kPressAKey) return;
    boxes_.push_back(BoxSeen{TextAt(screen, 14, 25, 29), now, screen});
    bells_answered_ = screen.Bells();
    pc::KeyCode key = kEnterKey;
    if (!box_keys_.empty()) {
      key = box_keys_.front();
      box_keys_.pop_front();
    }
    pending_key_ = key;
    key_due_ = now + kReaction;
  }
  pc::Nanos NextEvent() const override { return pending_key_ ? key_due_ : pc::kNever; }
  void Pump(pc::Nanos now) override {
    if (pending_key_ && now >= key_due_) {
      ready_.push_back(*pending_key_);
      pending_key_.reset();
    }
  }
  bool TakeKey(pc::KeyCode& key) override {
    if (ready_.empty()) return false;
    key = ready_.front();
    ready_.pop_front();
    return true;
  }

 private:
  static constexpr pc::Nanos kReaction = 300 * pc::kMillisecond;

  const pc::Clock& clock_;
  std::deque<pc::KeyCode> box_keys_;
  std::optional<pc::KeyCode> pending_key_;
  pc::Nanos key_due_ = 0;
  std::deque<pc::KeyCode> ready_;
  unsigned bells_answered_ = 0;
  std::vector<BoxSeen> boxes_;
  std::vector<Frame> frames_;
};

}  // namespace protocol_test
