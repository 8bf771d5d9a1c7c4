#include "sim/sim_backend.h"

#include <algorithm>

namespace sim {

SimBackend::SimBackend(const pc::Clock& clock, const Options& options)
    : clock_(clock), device_(options) {}

SimBackend::~SimBackend() {
  WriteFlash();
}

void SimBackend::ApplyLine(const pc::LineSettings& line) {
  Update();
  host_line_ = line;
}

bool SimBackend::ReadyToSend() {
  Update();
  if (to_device_.empty()) return true;
  // The UART asks only with a byte in its holding register: that byte waits for this one.
  holding_waits_ = true;
  return false;
}

void SimBackend::Send(std::uint8_t byte) {
  Update();
  pc::Nanos start = clock_.Now();
  if (!to_device_.empty()) {
    start = to_device_.back().end;  // handed over early: follows the one in flight
  } else if (holding_waits_) {
    // The byte waited in the holding register while the one before was on the wire. An 8250
    // moves it into the shift register the moment that one's last stop bit has left; the
    // machine only hands it over when it next looks, which may be a little later.
    start = std::min(start, wire_free_);
  }
  holding_waits_ = false;
  wire_free_ = start + host_line_.CharacterTime();
  to_device_.push_back(WireByte{byte, wire_free_, host_line_});
}

bool SimBackend::Drained() {
  Update();
  return to_device_.empty();
}

bool SimBackend::Receive(pc::ReceivedByte& out) {
  Update();
  if (received_.empty()) return false;
  out = received_.front();
  received_.pop_front();
  return true;
}

std::size_t SimBackend::ReceivedWhileSending() {
  Update();
  if (!to_device_.empty()) return received_.size();
  // The device heard the host's last byte at wire_free_; its answer takes at least a character
  // time after that to arrive.
  std::size_t early = 0;
  while (early < received_.size() && received_[early].arrived <= wire_free_) ++early;
  return early;
}

pc::Nanos SimBackend::NextEvent() const {
  pc::Nanos next = pc::kNever;
  if (!to_device_.empty()) next = to_device_.front().end;
  if (!to_host_.empty()) next = std::min(next, to_host_.front().end);
  return next;
}

void SimBackend::Pump() {
  Update();
}

void SimBackend::Restore() {
  WriteFlash();
}

void SimBackend::Update() {
  const pc::Nanos now = clock_.Now();
  // Bytes both ways, in the order of their arrival: a reply can start only after the line
  // feed it answers was heard, so hearing first keeps the order.
  while (!to_device_.empty() && to_device_.front().end <= now) {
    const WireByte byte = to_device_.front();
    to_device_.pop_front();
    device_.Hear(byte.value, byte.end, byte.line);
    TakeReplies();
  }
  while (!to_host_.empty() && to_host_.front().end <= now) {
    const WireByte& byte = to_host_.front();
    pc::ReceivedByte received{byte.value, 0, byte.end};
    if (!SameCharacterFormat(byte.line, host_line_)) {
      // A receiver at another speed or format samples the wrong bits and misses the stop bit.
      received.value = static_cast<std::uint8_t>(byte.value ^ 0xA5);
      received.errors = pc::kRxFramingError;
    }
    received_.push_back(received);
    to_host_.pop_front();
  }
}

void SimBackend::TakeReplies() {
  Reply reply;
  while (device_.TakeReply(reply)) {
    const pc::Nanos character = reply.line.CharacterTime();
    pc::Nanos at = std::max(reply.start, reply_wire_free_);
    for (char c : reply.text) {
      at += character;
      to_host_.push_back(WireByte{static_cast<std::uint8_t>(c), at, reply.line});
    }
    reply_wire_free_ = at;
  }
  if (device_.TakeEndOfTransfer()) WriteFlash();
}

void SimBackend::WriteFlash() {
  // A device that nobody spoke to (a run that ended before it opened the port) has no flash
  // to tell of.
  if (device_.options().flash_out.empty() || device_.counters().lines_heard == 0) return;
  flash_write_error_ = device_.WriteFlashFile(device_.options().flash_out.c_str());
}

std::unique_ptr<pc::SerialBackend> CreateSimBackend(const std::string& options,
                                                    const pc::Clock& clock, std::string& error) {
  Options parsed = ParseInProcessOptions(options, error);
  if (!error.empty()) return nullptr;
  return std::make_unique<SimBackend>(clock, parsed);
}

}  // namespace sim
