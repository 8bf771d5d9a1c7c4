#include "pc/port_bus.h"

namespace pc {

void PortBus::Map(std::uint16_t first, std::uint16_t count, PortDevice* device) {
  ranges_.push_back(Range{first, count, device});
}

const PortBus::Range* PortBus::Find(std::uint16_t port) const {
  for (const Range& range : ranges_) {
    if (port >= range.first && port < range.first + range.count) return &range;
  }
  return nullptr;
}

std::uint8_t PortBus::Read(std::uint16_t port) {
  const Range* range = Find(port);
  std::uint8_t value = range ? range->device->Read(port - range->first) : 0xFF;
  if (observer_) observer_(PortAccess{false, port, value});
  return value;
}

void PortBus::Write(std::uint16_t port, std::uint8_t value) {
  if (const Range* range = Find(port)) range->device->Write(port - range->first, value);
  if (observer_) observer_(PortAccess{true, port, value});
}

}  // namespace pc
