// A Windows COM port behind a UART: a PC serial port or a USB serial adapter, opened
// exclusively and overlapped (\\.\COM3). The line is set through the DCB when the UART pushes
// it; DTR and RTS through EscapeCommFunction; the settings found at open go back at Restore.
//
// Receiving is one overlapped read of one byte with no timeouts at all, which completes when
// a byte has come; its event is what the machine waits on. Then the rest of what
// ClearCommError says is queued is read at once, and the next one-byte read is started. (The
// first-byte timeouts (MAXDWORD, MAXDWORD, n) and WaitCommEvent would be the textbook way, but
// under Wine the first never complete and the second wakes every few milliseconds with
// nothing.) Line errors come from ClearCommError too and go with the first byte read after.
//
// Asked again whether the line has drained, it waits for the last write to complete, then for
// the UART to empty (FlushFileBuffers: with no flow control only its FIFO is left), and no
// sooner than the line takes on the wire at its speed, reading what comes in meanwhile. A
// port that fails a read or a write (a pulled adapter) has gone away: the line is silent.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pc/received_bytes.h"
#include "pc/serial_backend.h"

namespace windows {

class SerialPort final : public pc::SerialBackend {
 public:
  static constexpr std::size_t kOutputCapacity = 4096;
  static constexpr std::size_t kInputCapacity = 64 * 1024;
  // Queued bytes are written once this many have come, whatever the program does meanwhile.
  static constexpr std::size_t kWriteBurst = 256;

  // label names the PC's port in messages ("COM1"); name is the Windows port ("COM3", or the
  // device path "\\.\COM3").
  SerialPort(std::string label, std::string name);
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the port and saves its settings. An empty text on success (or when already open),
  // else the message for the user: "flashtx: COM1 (COM3): Access is denied" and a hint.
  std::string Open();

  void ApplyLine(const pc::LineSettings& line) override;
  void SetModemLines(bool dtr, bool rts) override;
  std::uint8_t ModemStatus() override;

  bool ReadyToSend() override;
  void Send(std::uint8_t byte) override;
  bool Drained() override;
  bool Receive(pc::ReceivedByte& out) override;
  std::size_t ReceivedWhileSending() override;

  // While output is queued with no write in flight, an event that is always signalled, so that
  // the machine's wait returns at once and Pump writes it; the pending write's event while
  // output waits behind it; else the pending read's.
  pc::WaitObject Waitable() const override;
  bool Gone() const override { return gone_; }
  void Pump() override;
  std::string TakeNote() override;
  void Restore() override;

  // The device path of a port name: "COM3" gives \\.\COM3 (the only form that reaches COM10
  // and above); a path is kept.
  static std::wstring DevicePath(const std::string& name);
  // The DCB for a line, from the one found on the port: binary, no flow control of any kind,
  // no error replacement, and the modem lines as given.
  static DCB MakeDcb(const DCB& found, const pc::LineSettings& line, bool dtr, bool rts);
  // ClearCommError's error bits as the UART's line-status bits.
  static std::uint8_t LineErrors(DWORD comm_errors);

  const pc::LineSettings& requested() const { return requested_; }
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool modem_lines_supported() const { return modem_supported_; }
  unsigned long overruns() const { return received_.overruns(); }

 private:
  static pc::Nanos Now();
  void ApplyState();
  void ApplyModemLines();
  void StartRead();
  // The one-byte read has completed: takes its byte and what is queued behind it.
  void CollectRead();
  void StartWrite();
  // A completed write makes room for the next.
  void CollectWrite(bool wait);
  bool WaitDrained();
  // Waits up to `time` for input, taking what comes.
  void WaitReading(pc::Nanos time);
  void Note(const std::string& text);
  void GoSilent();
  std::string Failure(const std::string& what, DWORD error) const;

  std::string label_;
  std::string name_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  DCB original_dcb_{};
  COMMTIMEOUTS original_timeouts_{};
  bool gone_ = false;
  bool pseudo_terminal_ = false;  // Wine's mapping of the port to a pseudo-terminal
  std::string notes_;

  pc::LineSettings requested_{};
  bool line_known_ = false;
  bool break_applied_ = false;
  bool modem_supported_ = true;
  bool modem_known_ = false;
  bool dtr_ = false;
  bool rts_ = false;

  HANDLE timer_ = nullptr;      // the drain's wait for the line's end, finer than a wait's timeout
  HANDLE signalled_ = nullptr;  // never reset: queued output is written before the wait
  OVERLAPPED read_{};
  bool read_pending_ = false;
  std::uint8_t read_byte_ = 0;

  OVERLAPPED write_{};
  bool write_pending_ = false;
  std::array<std::uint8_t, kOutputCapacity> writing_{};  // the bytes of the write in flight
  DWORD writing_length_ = 0;
  std::array<std::uint8_t, kOutputCapacity> output_{};  // queued, or waiting behind it
  std::size_t output_length_ = 0;

  bool drain_asked_ = false;
  bool known_drained_ = true;
  pc::Nanos sending_since_ = 0;
  long bytes_sending_ = 0;
  // Received bytes not yet taken.
  pc::ReceivedBytes received_;
};

}  // namespace windows
