// The I/O port space: byte reads and writes routed to the device that decodes the address.
// A read of a port nobody decodes gives 0xFF, as on an ISA bus. A test can watch every access.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace pc {

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual std::uint8_t Read(std::uint16_t offset) = 0;
  virtual void Write(std::uint16_t offset, std::uint8_t value) = 0;
};

struct PortAccess {
  bool write = false;
  std::uint16_t port = 0;
  std::uint8_t value = 0;
  bool operator==(const PortAccess&) const = default;
};

class PortBus {
 public:
  void Map(std::uint16_t first, std::uint16_t count, PortDevice* device);
  std::uint8_t Read(std::uint16_t port) {
    const Range* range = Find(port);
    const std::uint8_t value = range ? range->device->Read(port - range->first) : 0xFF;
    if (observer_) observer_(PortAccess{false, port, value});
    return value;
  }
  void Write(std::uint16_t port, std::uint8_t value) {
    if (const Range* range = Find(port)) range->device->Write(port - range->first, value);
    if (observer_) observer_(PortAccess{true, port, value});
  }
  // Called after every access with what was read or written.
  void SetObserver(std::function<void(const PortAccess&)> observer) {
    observer_ = std::move(observer);
  }

 private:
  struct Range {
    std::uint16_t first;
    std::uint16_t count;
    PortDevice* device;
  };
  const Range* Find(std::uint16_t port) const {
    return port < kDecodedPorts && decoded_[port].device ? &decoded_[port] : nullptr;
  }
  // The PC decodes ten address lines for its I/O devices; a table per port keeps an access to a
  // lookup, since the UART's service makes hundreds of them for every line it sends.
  static constexpr std::uint16_t kDecodedPorts = 0x400;
  std::array<Range, kDecodedPorts> decoded_{};
  std::function<void(const PortAccess&)> observer_;
};

}  // namespace pc
