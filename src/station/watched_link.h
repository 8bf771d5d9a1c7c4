// A serial backend as the run record sees it: a decorator that passes every call on to the
// backend it wraps, unchanged, and shows the record what only the wire can tell: the line
// settings each port is given, and the moment the host device goes away (its descriptor is
// gone).
#pragma once

#include <memory>

#include "pc/serial_backend_decorator.h"
#include "station/run_record.h"

namespace station {

class WatchedLink final : public pc::SerialBackendDecorator {
 public:
  WatchedLink(std::unique_ptr<pc::SerialBackend> inner, int port, RunRecord& record)
      : SerialBackendDecorator(std::move(inner)), port_(port), record_(record) {}

  void ApplyLine(const pc::LineSettings& line) override {
    record_.OnLineSettings(port_, line);
    SerialBackendDecorator::ApplyLine(line);
  }

 private:
  void DeviceGone() override { record_.OnPortGone(port_); }

  const int port_;
  RunRecord& record_;
};

}  // namespace station
