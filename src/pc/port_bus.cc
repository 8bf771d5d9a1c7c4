/*
 * Fills the bus's table port by port; where ranges overlap, the later mapping wins.
 */
#include "pc/port_bus.h"

namespace pc {

void PortBus::Map(std::uint16_t first, std::uint16_t count, PortDevice* device) {
  for (unsigned port = first; port < first + count && port < kDecodedPorts; ++port) {
    decoded_[port] = Range{first, count, device};
  }
}

}  // namespace pc
