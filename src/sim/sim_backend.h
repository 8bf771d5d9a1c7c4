// The simulated device on a modelled wire, attached where a host serial device would be.
// Every byte takes its character time: the host's at the host's line settings, the device's
// at its own. The device hears a character when its last stop bit has arrived, and only as
// noise when the host's format differs from the one it listens at; a reply character sent
// while the host listens at another format reaches the host as a framing error. Runs on the
// machine's clock, so on a virtual clock a whole transfer is deterministic and takes no time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "pc/clock.h"
#include "pc/serial_backend.h"
#include "sim/device.h"
#include "sim/options.h"

namespace sim {

class SimBackend final : public pc::SerialBackend {
 public:
  SimBackend(const pc::Clock& clock, const Options& options);
  ~SimBackend() override;
  SimBackend(const SimBackend&) = delete;
  SimBackend& operator=(const SimBackend&) = delete;

  void ApplyLine(const pc::LineSettings& line) override;
  void SetModemLines(bool, bool) override {}
  bool ReadyToSend() override;
  void Send(std::uint8_t byte) override;
  bool Drained() override;
  bool Receive(pc::ReceivedByte& out) override;
  std::size_t ReceivedWhileSending() override;
  // A device that vanished (vanish-at) is gone as a pulled cable is.
  bool Gone() const override { return device_.Vanished(); }
  pc::Nanos NextEvent() const override;
  void Pump() override;
  // Writes the flash file once more (flash-out); allocates nothing.
  void Restore() override;

  Device& device() { return device_; }
  const Device& device() const { return device_; }
  const pc::LineSettings& host_line() const { return host_line_; }
  // 0, or the errno of the last failed write of the flash file.
  int flash_write_error() const { return flash_write_error_; }

 private:
  struct WireByte {
    std::uint8_t value = 0;
    pc::Nanos end = 0;  // its last stop bit has arrived
    pc::LineSettings line;
  };

  // Everything that has happened on the wire up to the clock's now.
  void Update();
  void TakeReplies();
  void WriteFlash();

  const pc::Clock& clock_;
  Device device_;
  pc::LineSettings host_line_;
  std::deque<WireByte> to_device_;         // handed over by the host, not yet heard
  std::deque<WireByte> to_host_;           // reply characters on their way
  std::deque<pc::ReceivedByte> received_;  // arrived, waiting for the UART
  pc::Nanos reply_wire_free_ = 0;          // the device's transmitter is busy until then
  pc::Nanos wire_free_ = 0;                // the host's last byte has left by then
  bool holding_waits_ = false;             // the UART's next byte waits for the one in flight
  int flash_write_error_ = 0;
};

// The simulated device for "--com1 sim:OPTIONS" (flashtx-sim's own options refused). On bad
// options: nullptr and error says why.
std::unique_ptr<pc::SerialBackend> CreateSimBackend(const std::string& options,
                                                    const pc::Clock& clock, std::string& error);

}  // namespace sim
