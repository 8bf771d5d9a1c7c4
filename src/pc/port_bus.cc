#include "pc/port_bus.h"

namespace pc {

void PortBus::Map(std::uint16_t first, std::uint16_t count, PortDevice* device) {
  for (unsigned port = first; port < first + count && port < kDecodedPorts; ++port) {
    decoded_[port] = Range{first, count, device};
  }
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
