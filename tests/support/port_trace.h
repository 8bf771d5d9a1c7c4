// Watches a port bus and keeps every access as text: "W 3FC 09" for a write, "R 3FD" for a
// read (the value read is kept apart, since a test of a sequence names what the code does, not
// what the device answered).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "pc/port_bus.h"

class PortTrace {
 public:
  explicit PortTrace(pc::PortBus& bus) : bus_(bus) {
    bus_.SetObserver([this](const pc::PortAccess& access) {
      if (!recording_) return;
      steps_.push_back(access.write ? WriteStep(access.port, access.value) : ReadStep(access.port));
      accesses_.push_back(access);
    });
  }
  ~PortTrace() { bus_.SetObserver(nullptr); }
  PortTrace(const PortTrace&) = delete;
  PortTrace& operator=(const PortTrace&) = delete;

  // The text of one access, as steps() keeps it.
  static std::string WriteStep(std::uint16_t port, std::uint8_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "W %03X %02X", port, value);
    return text;
  }
  static std::string ReadStep(std::uint16_t port) {
    char text[16];
    std::snprintf(text, sizeof text, "R %03X", port);
    return text;
  }

  const std::vector<std::string>& steps() const { return steps_; }
  const std::vector<pc::PortAccess>& accesses() const { return accesses_; }
  void Clear() {
    steps_.clear();
    accesses_.clear();
  }
  void Pause() { recording_ = false; }
  void Resume() { recording_ = true; }
  // How many reads of the port gave the value.
  int CountReads(std::uint16_t port, std::uint8_t value) const {
    int count = 0;
    for (const pc::PortAccess& a : accesses_)
      count += !a.write && a.port == port && a.value == value;
    return count;
  }
  int CountWrites(std::uint16_t port) const {
    int count = 0;
    for (const pc::PortAccess& a : accesses_) count += a.write && a.port == port;
    return count;
  }

 private:
  pc::PortBus& bus_;
  bool recording_ = true;
  std::vector<std::string> steps_;
  std::vector<pc::PortAccess> accesses_;
};
