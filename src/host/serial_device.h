// A host tty behind a UART: a serial port, a USB serial adapter or a pseudo-terminal slave,
// driven through termios in raw mode. The device is opened, locked and set up on the first
// ApplyLine; what was found there (termios, DTR and RTS, the low-latency flag) is kept and
// put back by Restore, which also runs from the exit path after a signal.
//
// The descriptor never blocks except in Drained(): asked again while output is on its way,
// it waits until the last stop bit has left the UART (TIOCSERGETLSR where the driver has it,
// the kernel's queue and tcdrain otherwise), as the PC waits for its transmitter to empty, and
// never much longer than that output takes on the wire; nor shorter, on a pseudo-terminal or a
// UART that does not pace, since the far end hears the line at its speed. It reads what comes
// in while it waits, and tells which of the bytes received came in before the line had left
// (ReceivedWhileSending): the far end cannot have sent those as an answer to it. A line setting
// that a real device refuses ends the program with the setting and the reason; a pseudo-terminal
// keeps no word length or parity, which is only noted. A device that goes away (a pulled adapter, a
// closed pseudo-terminal master) becomes a silent line.
//
// Between lines, while the far end can only be answering, the device waits in the kernel's
// line mode (canonical input with every special character off): the program wakes once a
// reply's line feed is in, not once a character, and the bytes of the line are stamped back
// from it at the line's character time. While a line is leaving it reads every byte as it
// comes, so what arrived before the line had left is known as such. A line without a line
// feed is looked for now and then (sooner after bytes, less often while the line is quiet),
// and always before the next line is sent, so it is neither lost nor held back from the UART
// for long; a far end that pours out more than the kernel's 4095-byte line at once without a
// line feed (only a pseudo-terminal can) loses the rest, as a real line never does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/parmrk_decoder.h"
#include "host/serial_device_tty.h"
#include "pc/received_bytes.h"
#include "pc/serial_backend.h"

namespace host {

// Ends the program because a serial device cannot be used: Machine::Fail with the status and
// the message. The one place where this module leaves the program.
[[noreturn]] void FailDevice(int status, const std::string& message);

class SerialDevice final : public pc::SerialBackend {
 public:
  // Bytes waiting to be written before ReadyToSend() says no, and bytes received but not yet
  // taken before the oldest is dropped as an overrun.
  static constexpr std::size_t kOutputCapacity = 4096;
  static constexpr std::size_t kInputCapacity = 64 * 1024;
  // Devices that EmergencyRestoreAll() knows of at one time.
  static constexpr int kMaxOpenDevices = 8;

  // label names the port in messages ("COM1"); path is the tty ("/dev/ttyUSB0"); tty makes
  // the requests that serial_device_tty.h lists (the system's own when null; a test's to
  // watch them).
  SerialDevice(std::string label, std::string path, TtyControl* tty = nullptr);
  ~SerialDevice() override;
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Opens the device, takes the exclusive lock and saves its settings. Returns an empty text
  // on success (or when already open), else the message for the user, e.g.
  // "flashtx: COM1 (/dev/ttyUSB0): Permission denied" and a hint line. ApplyLine calls it and
  // ends the program when it fails.
  std::string Open();

  void ApplyLine(const pc::LineSettings& line) override;
  void SetModemLines(bool dtr, bool rts) override;
  std::uint8_t ModemStatus() override;

  bool ReadyToSend() override;
  void Send(std::uint8_t byte) override;
  bool Drained() override;
  bool Receive(pc::ReceivedByte& out) override;
  std::size_t ReceivedWhileSending() override;

  pc::WaitObject Waitable() const override;
  // The next look for a line without its line feed, while the device waits in line mode.
  pc::Nanos NextEvent() const override;
  // True once the device has gone away; the line is silent from then on.
  bool Gone() const override { return gone_; }
  void Pump() override;

  std::string TakeNote() override;
  void Restore() override;

  // Restores every device still open. Async-signal-safe: only tcsetattr, ioctl, flock and
  // close on state saved at open.
  static void EmergencyRestoreAll();

  const std::string& label() const { return label_; }
  const std::string& path() const { return path_; }
  // The settings last asked for, whatever the device made of them (a pseudo-terminal keeps
  // neither word length nor parity).
  const pc::LineSettings& requested() const { return requested_; }
  bool is_open() const { return slot_ >= 0; }
  // False when the device has no modem-control lines (a pseudo-terminal).
  bool modem_lines_supported() const { return modem_supported_; }
  // Received bytes dropped because nobody took them in time.
  unsigned long overruns() const { return received_.overruns(); }

 private:
  int fd() const;
  void ApplyTermios();
  // A line setting the device did not take: ends the program, or on a pseudo-terminal notes it.
  void Refused(const std::string& setting, const std::string& reason);
  void Note(const std::string& text);
  void ApplyBreak(bool on);
  void ApplyModemLines();
  void WriteQueued();
  // Drained() asked again: writes what is queued and waits for the line to empty.
  bool WaitDrained();
  // The earliest moment the bytes handed over can all have left the wire.
  pc::Nanos WireEnd() const;
  // Waits up to `time`, reading what comes in meanwhile, so that every byte is stamped when it
  // arrived rather than when the wait ended. False when nothing came.
  bool WaitReading(pc::Nanos time);
  void ReadAvailable(pc::Nanos since = -1);
  // The bytes just read. `since` >= 0: they were held back in line mode since then, and are
  // stamped back from now at the line's character time, none before `since`.
  void TakeInput(const std::uint8_t* bytes, std::size_t count, pc::Nanos since = -1);
  // Line mode on and off (one TCSETS2 each); off reads at once what line mode held back.
  // `after_line`: a line has just left, and its reply is awaited.
  void EnterLineMode(bool after_line);
  void LeaveLineMode();
  // Reads what line mode holds back of a line without its line feed, and plans the next look.
  void LookForPartialLine();
  void PlanLook(bool found);
  bool HungUp() const;
  void GoSilent();

  std::string label_;
  std::string path_;
  TtyControl* tty_;
  std::string notes_;
  bool line_status_supported_ = true;  // TIOCSERGETLSR answers
  int kept_modem_bits_ = 0;            // OUT1, OUT2 and LOOP as found, kept by every TIOCMSET
  int slot_ = -1;                      // index into the table of open devices, -1 while closed
  bool gone_ = false;

  pc::LineSettings requested_{};
  bool break_applied_ = false;

  bool modem_supported_ = true;
  bool modem_known_ = false;  // DTR and RTS have been set at least once
  bool dtr_ = false;
  bool rts_ = false;
  bool modem_applied_ = false;

  // Bytes not yet taken by the kernel, front first.
  std::array<std::uint8_t, kOutputCapacity> output_{};
  std::size_t output_length_ = 0;
  bool drain_asked_ = false;      // Drained() was asked since the last byte was sent
  bool known_drained_ = true;     // nothing was sent since Drained() last said true
  bool pseudo_terminal_ = false;  // a pty slave keeps no output queue of its own
  // The line on the wire: when its first byte was handed over and how many followed, so the
  // earliest its last stop bit can have left (a pseudo-terminal or a UART that does not pace
  // still has a far end that hears at the line's speed).
  pc::Nanos sending_since_ = 0;
  long bytes_sending_ = 0;

  // The settings of the line as applied (raw), and the same in line mode.
  InputModes input_modes_;
  bool settings_known_ = false;
  bool line_wake_ = true;  // off once a driver refuses line mode: it reads as it comes
  bool line_mode_ = false;
  pc::Nanos line_since_ = 0;         // line mode held back nothing read before this
  pc::Nanos next_look_ = 0;          // on the device's clock
  pc::Nanos look_interval_ = 0;      // grows while looks find nothing
  bool awaiting_reply_ = false;      // no whole line yet since the last line left
  pc::Nanos reply_after_ = 0;        // how long after its line the last reply was in
  pc::Nanos ready_by_ = pc::kNever;  // when to be awake for this line's reply
  pc::Nanos machine_offset_ = 0;     // the device's clock less the machine's
  bool machine_clock_real_ = false;  // arrival times can be told on the machine's clock

  // Received bytes not yet taken, and what PARMRK made of them.
  pc::ReceivedBytes received_;
  ParmrkDecoder decoder_;
};

}  // namespace host
