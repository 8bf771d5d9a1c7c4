// A serial backend that wraps another and passes every call on to it unchanged: the base of the
// backends that only look on (the wire trace, the run watch's link). A wrapper overrides the
// calls it wants to see and calls the base for the rest of the work. It is told once, through
// DeviceGone, when the device goes away while the line is in use (Gone(), and the run did not
// close it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pc/serial_backend.h"

namespace pc {

class SerialBackendDecorator : public SerialBackend {
 public:
  explicit SerialBackendDecorator(std::unique_ptr<SerialBackend> inner)
      : inner_(std::move(inner)) {}

  void ApplyLine(const LineSettings& line) override {
    inner_->ApplyLine(line);
    NoteDeviceState();
  }
  void SetModemLines(bool dtr, bool rts) override { inner_->SetModemLines(dtr, rts); }
  std::uint8_t ModemStatus() override { return inner_->ModemStatus(); }
  bool ReadyToSend() override { return inner_->ReadyToSend(); }
  void Send(std::uint8_t byte) override {
    inner_->Send(byte);
    NoteDeviceState();
  }
  bool Drained() override {
    const bool drained = inner_->Drained();
    NoteDeviceState();
    return drained;
  }
  bool Receive(ReceivedByte& out) override { return inner_->Receive(out); }
  std::size_t ReceivedWhileSending() override { return inner_->ReceivedWhileSending(); }
  WaitObject Waitable() const override { return inner_->Waitable(); }
  bool Gone() const override { return inner_->Gone(); }
  Nanos NextEvent() const override { return inner_->NextEvent(); }
  void Pump() override {
    inner_->Pump();
    NoteDeviceState();
  }
  std::string TakeNote() override { return inner_->TakeNote(); }
  void Restore() override {
    restored_ = true;
    inner_->Restore();
  }

  SerialBackend& inner() { return *inner_; }

 protected:
  virtual void DeviceGone() {}
  // Looks whether the device went away; the calls above do it after the inner backend's work,
  // and a wrapper that overrides one does it where its own events are in order.
  void NoteDeviceState() {
    if (told_gone_ || restored_ || !inner_->Gone()) return;
    told_gone_ = true;
    DeviceGone();
  }

 private:
  std::unique_ptr<SerialBackend> inner_;
  bool told_gone_ = false;
  bool restored_ = false;
};

}  // namespace pc
