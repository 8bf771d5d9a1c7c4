// A serial backend as the run watch sees it: a decorator that passes every call on to the
// backend it wraps, unchanged, and shows the watch the line settings, every byte sent and
// received, and the moment the host device goes away (its descriptor is gone).
#pragma once

#include <memory>

#include "pc/serial_backend.h"
#include "station/run_watch.h"

namespace station {

class WatchedLink final : public pc::SerialBackend {
 public:
  WatchedLink(std::unique_ptr<pc::SerialBackend> inner, int port, RunWatch& watch)
      : inner_(std::move(inner)), port_(port), watch_(watch) {}

  void ApplyLine(const pc::LineSettings& line) override {
    watch_.OnLineSettings(port_, line);
    inner_->ApplyLine(line);
    NoteDeviceState();
  }
  void SetModemLines(bool dtr, bool rts) override { inner_->SetModemLines(dtr, rts); }
  std::uint8_t ModemStatus() override { return inner_->ModemStatus(); }
  bool ReadyToSend() override { return inner_->ReadyToSend(); }
  void Send(std::uint8_t byte) override {
    watch_.OnSent(port_, byte);
    inner_->Send(byte);
    NoteDeviceState();
  }
  bool Drained() override {
    const bool drained = inner_->Drained();
    NoteDeviceState();
    return drained;
  }
  bool Receive(pc::ReceivedByte& out) override {
    if (!inner_->Receive(out)) return false;
    watch_.OnReceived(port_, out.value);
    return true;
  }
  int WaitDescriptor() const override { return inner_->WaitDescriptor(); }
  short WaitEvents() const override { return inner_->WaitEvents(); }
  pc::Nanos NextEvent() const override { return inner_->NextEvent(); }
  void Pump() override {
    inner_->Pump();
    NoteDeviceState();
  }
  std::string TakeNote() override { return inner_->TakeNote(); }
  void Restore() override {
    restored_ = true;
    inner_->Restore();
  }

 private:
  void NoteDeviceState() {
    const bool has_descriptor = inner_->WaitDescriptor() >= 0;
    if (had_descriptor_ && !has_descriptor && !restored_) watch_.OnPortGone(port_);
    had_descriptor_ = has_descriptor;
  }

  std::unique_ptr<pc::SerialBackend> inner_;
  const int port_;
  RunWatch& watch_;
  bool had_descriptor_ = false;
  bool restored_ = false;
};

}  // namespace station
