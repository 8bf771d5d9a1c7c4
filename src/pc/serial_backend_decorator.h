// A serial backend that wraps another and passes every call on to it unchanged: the base of the
// backends that only look on (the wire trace, the run watch's link). A wrapper overrides the
// calls it wants to see and calls the base for the rest of the work. It is told once, through
// DeviceGone, when the host device goes away while the line is in use (its descriptor is gone,
// and the run did not close it).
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
  int WaitDescriptor() const override { return inner_->WaitDescriptor(); }
  short WaitEvents() const override { return inner_->WaitEvents(); }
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
    const bool has_descriptor = inner_->WaitDescriptor() >= 0;
    if (had_descriptor_ && !has_descriptor && !restored_) DeviceGone();
    had_descriptor_ = has_descriptor;
  }

 private:
  std::unique_ptr<SerialBackend> inner_;
  bool had_descriptor_ = false;
  bool restored_ = false;
};

}  // namespace pc
