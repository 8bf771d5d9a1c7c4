// A serial backend as the run watch sees it: a decorator that passes every call on to the
// backend it wraps, unchanged, and shows the watch the line settings, every byte sent and
// received, and the moment the host device goes away (its descriptor is gone).
#pragma once

#include <memory>

#include "pc/serial_backend_decorator.h"
#include "station/run_watch.h"

namespace station {

class WatchedLink final : public pc::SerialBackendDecorator {
 public:
  WatchedLink(std::unique_ptr<pc::SerialBackend> inner, int port, RunWatch& watch)
      : SerialBackendDecorator(std::move(inner)), port_(port), watch_(watch) {}

  void ApplyLine(const pc::LineSettings& line) override {
    watch_.OnLineSettings(port_, line);
    SerialBackendDecorator::ApplyLine(line);
  }
  void Send(std::uint8_t byte) override {
    watch_.OnSent(port_, byte);
    SerialBackendDecorator::Send(byte);
  }
  bool Receive(pc::ReceivedByte& out) override {
    if (!SerialBackendDecorator::Receive(out)) return false;
    watch_.OnReceived(port_, out.value);
    return true;
  }

 private:
  void DeviceGone() override { watch_.OnPortGone(port_); }

  const int port_;
  RunWatch& watch_;
};

}  // namespace station
