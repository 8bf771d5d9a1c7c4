// A scripted serial line for tests: what the UART sends is recorded with the time and the RTS
// state it left with, received characters arrive at scripted times on the machine's clock, and
// the transmitter stays busy for a chosen time after each byte, as a real line does.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "pc/clock.h"
#include "pc/serial_backend.h"

class RecordingBackend final : public pc::SerialBackend {
 public:
  struct Sent {
    pc::Nanos time;
    std::uint8_t byte;
    bool rts;  // RTS as the UART had set it when the byte was handed over
  };
  struct ModemChange {
    pc::Nanos time;
    bool dtr;
    bool rts;
  };

  explicit RecordingBackend(const pc::Clock& clock) : clock_(clock) {}

  // --- script ---
  void ReceiveAt(pc::Nanos when, std::uint8_t byte, std::uint8_t errors = 0) {
    auto it = incoming_.begin();
    while (it != incoming_.end() && it->when <= when) ++it;
    incoming_.insert(it, Incoming{when, pc::ReceivedByte{byte, errors}});
  }
  // The characters of text, the first at `when`, each `spacing` after the one before.
  void ReceiveTextAt(pc::Nanos when, std::string_view text, pc::Nanos spacing = 0) {
    for (char c : text) {
      ReceiveAt(when, static_cast<std::uint8_t>(c));
      when += spacing;
    }
  }
  void ReceiveNow(std::string_view text) { ReceiveTextAt(clock_.Now(), text); }
  // How long after each byte Drained() stays false.
  void SetDrainTime(pc::Nanos time) { drain_time_ = time; }
  void SetReadyToSend(bool ready) { ready_ = ready; }
  // Paced: the next byte is taken only once the one before has left (one character on the
  // wire at a time, as a UART's shift register), so every byte costs the drain time.
  void SetPaced(bool paced) { paced_ = paced; }
  void SetModemInputs(std::uint8_t inputs) { modem_inputs_ = inputs; }

  // --- records ---
  const std::vector<pc::LineSettings>& lines() const { return lines_; }
  const std::vector<Sent>& sent() const { return sent_; }
  std::string SentText() const {
    std::string text;
    for (const Sent& s : sent_) text.push_back(static_cast<char>(s.byte));
    return text;
  }
  const std::vector<ModemChange>& modem_changes() const { return modem_changes_; }
  bool dtr() const { return dtr_; }
  bool rts() const { return rts_; }
  pc::Nanos drained_at() const { return drained_at_; }
  std::size_t waiting() const { return incoming_.size(); }
  void ClearRecords() {
    lines_.clear();
    sent_.clear();
    modem_changes_.clear();
  }

  // --- pc::SerialBackend ---
  void ApplyLine(const pc::LineSettings& line) override { lines_.push_back(line); }
  void SetModemLines(bool dtr, bool rts) override {
    dtr_ = dtr;
    rts_ = rts;
    modem_changes_.push_back(ModemChange{clock_.Now(), dtr, rts});
  }
  std::uint8_t ModemStatus() override { return modem_inputs_; }
  bool ReadyToSend() override { return ready_ && (!paced_ || Drained()); }
  void Send(std::uint8_t byte) override {
    sent_.push_back(Sent{clock_.Now(), byte, rts_});
    drained_at_ = clock_.Now() + drain_time_;
  }
  bool Drained() override { return clock_.Now() >= drained_at_; }
  bool Receive(pc::ReceivedByte& out) override {
    if (incoming_.empty() || incoming_.front().when > clock_.Now()) return false;
    out = incoming_.front().byte;
    incoming_.pop_front();
    return true;
  }
  // Everything arrived while the line is leaving; once it has left, what came before its end.
  std::size_t ReceivedWhileSending() override {
    const pc::Nanos until = Drained() ? drained_at_ : clock_.Now();
    std::size_t count = 0;
    while (count < incoming_.size() && incoming_[count].when <= until) ++count;
    return count;
  }
  // The next moment something changes by itself: a character arriving or the line draining.
  pc::Nanos NextEvent() const override {
    const pc::Nanos now = clock_.Now();
    pc::Nanos next = pc::kNever;
    for (const Incoming& in : incoming_) {
      if (in.when > now) {
        next = in.when;
        break;
      }
    }
    if (drained_at_ > now && drained_at_ < next) next = drained_at_;
    return next;
  }

 private:
  struct Incoming {
    pc::Nanos when;
    pc::ReceivedByte byte;
  };
  const pc::Clock& clock_;
  std::deque<Incoming> incoming_;
  std::vector<pc::LineSettings> lines_;
  std::vector<Sent> sent_;
  std::vector<ModemChange> modem_changes_;
  pc::Nanos drain_time_ = 0;
  pc::Nanos drained_at_ = 0;
  bool ready_ = true;
  bool paced_ = false;
  bool dtr_ = false;
  bool rts_ = false;
  std::uint8_t modem_inputs_ = pc::kModemCts | pc::kModemDsr | pc::kModemDcd;
};
