// The simulated device behind a pseudo-terminal, for flashtx-sim: the host opens the slave
// like any serial device. One poll() loop on the real monotonic clock; it wakes for the
// host's characters, for the due time of the next reply character, and for a stop request.
//
// A pseudo-terminal carries bytes at once and keeps only the speed (and CSTOPB) of the line,
// not its word length or parity. So each character the host writes is taken to arrive one
// character time after the one before, at the speed read from the slave's termios, and the
// format is taken as the device expects it at that speed (7N1 at any other speed). With
// pace=on the replies leave one character time apart, on a schedule computed from the
// clock so that it does not drift; with pace=off each reply is written whole as soon as it
// is due (the host's characters are still heard at the line's speed: a reply never comes
// before the line it answers could have crossed the wire).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "pc/clock.h"
#include "sim/device.h"
#include "sim/options.h"

namespace sim {

// What crossed the line in one transfer, from the first image byte heard to the last reply
// byte written.
struct TransferReport {
  double wire_seconds = 0;  // the sum of the character times of those bytes, both ways
  double wall_seconds = 0;
  int lines = 0;
  int replies = 0;
};

class PtyServer {
 public:
  explicit PtyServer(const Options& options);
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // Opens the pseudo-terminal, the slave in raw mode at the device's own speed. False with
  // the reason in error.
  bool Open(std::string& error);
  // The path the host opens, like /dev/pts/7.
  const std::string& slave_path() const { return slave_path_; }

  // Serves until RequestStop() or, with exit-after-transfer, until the end record was
  // accepted and its reply read by the host. Writes flash-out and the report before it
  // returns. False with the reason in error after a failure of the line.
  bool Run(std::string& error);
  // Ends Run soon. Async-signal-safe, and safe from another thread.
  void RequestStop();

  // Only while Run is not running.
  const Device& device() const { return device_; }
  const std::deque<TransferReport>& reports() const { return reports_; }

 private:
  struct OutByte {
    std::uint8_t value = 0;
    pc::Nanos due = 0;
    pc::Nanos character_time = 0;
    bool in_transfer = false;
  };

  pc::LineSettings HostLine() const;
  bool ReadHost(pc::Nanos now, std::string& error);
  void ScheduleReplies();
  bool WriteDue(pc::Nanos now, std::string& error);
  void CloseTransfer();
  void WriteOutputs();
  void WaitForHostToRead();

  Options options_;
  Device device_;
  int master_fd_ = -1;
  int slave_fd_ = -1;  // held open, so the line stays up while the host reopens it
  int stop_pipe_[2] = {-1, -1};
  std::string slave_path_;

  pc::Nanos last_arrival_ = 0;
  std::deque<OutByte> out_;
  pc::Nanos out_free_ = 0;
  bool write_blocked_ = false;

  bool transfer_open_ = false;
  pc::Nanos transfer_start_ = 0;
  TransferReport current_;
  int lines_at_start_ = 0;
  bool end_seen_ = false;
  bool vanished_ = false;  // the device went away (vanish-at): the terminal is closed
  std::deque<TransferReport> reports_;
};

}  // namespace sim
