// The serial device's line mode: between lines it waits for whole lines in the kernel, so
// that a reply wakes the program once; it looks now and then for a line without its line
// feed, and wakes the program just before a reply can be in.
#include <algorithm>

#include "host/serial_device.h"
#include "host/serial_device_detail.h"

namespace host {

using serial_device_detail::CharacterTimeOf;
using serial_device_detail::DeviceWentAway;
using serial_device_detail::Retry;

namespace {

// In line mode the first look for a line without its line feed comes this many character
// times after the line left or after the last bytes; each look that finds nothing doubles the
// wait, up to the most, which keeps what can pile up far below the kernel's 4095-byte line
// (a third of it with every byte marked).
constexpr long kFirstLookCharacters = 64;
constexpr long kMostLookCharacters = 1024;
// A program asleep for milliseconds takes long to wake on a virtual machine or a core in a
// deep idle state; one that went to sleep a moment before is woken at once. So the device
// wakes the program this long before the reply's line feed can be in (as long after the line
// as the last reply took), and the line feed then finds it ready.
constexpr pc::Nanos kReadyLead = 200 * pc::kMicrosecond;

}  // namespace

void SerialDevice::EnterLineMode(bool after_line) {
  if (!line_wake_ || !machine_clock_real_ || !settings_known_ || line_mode_ || slot_ < 0 || gone_) {
    return;
  }
  if (const int error = Retry([&] { return tty_->SetInputMode(fd(), input_modes_, true); })) {
    if (DeviceWentAway(error)) {
      GoSilent();
    } else {
      line_wake_ = false;  // a driver without line mode: the device reads as it comes
    }
    return;
  }
  line_mode_ = true;
  line_since_ = tty_->Now();
  if (!after_line) return;  // back after a look, which plans the next one
  look_interval_ = 0;
  PlanLook(true);
  awaiting_reply_ = true;
  ready_by_ = reply_after_ > 0 ? line_since_ + reply_after_ - kReadyLead : pc::kNever;
}

void SerialDevice::LeaveLineMode() {
  if (!line_mode_) return;
  line_mode_ = false;
  if (const int error = Retry([&] { return tty_->SetInputMode(fd(), input_modes_, false); })) {
    if (DeviceWentAway(error)) GoSilent();
    return;
  }
  // Most often nothing was held back: one question instead of a read that answers nothing.
  int waiting = 1;
  if (Retry([&] { return tty_->InputQueue(fd(), waiting); }) != 0 || waiting > 0) {
    ReadAvailable(line_since_);
  }
}

void SerialDevice::LookForPartialLine() {
  const std::size_t before = received_.size();
  const unsigned long lost_before = received_.overruns();
  LeaveLineMode();
  if (gone_) return;
  EnterLineMode(false);
  if (line_mode_) PlanLook(received_.size() != before || received_.overruns() != lost_before);
}

void SerialDevice::PlanLook(bool found) {
  const pc::Nanos character = CharacterTimeOf(requested_);
  look_interval_ = found || look_interval_ == 0
                       ? kFirstLookCharacters * character
                       : std::min(2 * look_interval_, kMostLookCharacters * character);
  next_look_ = tty_->Now() + look_interval_;
}

pc::Nanos SerialDevice::NextEvent() const {
  return line_mode_ ? std::min(next_look_, ready_by_) - machine_offset_ : pc::kNever;
}

}  // namespace host
