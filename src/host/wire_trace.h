// A readable record of what crosses a serial line, for finding out what a device really said:
// a decorator that passes every call on to the backend it wraps, unchanged, and writes one
// timestamped text line per event. Bytes are grouped per direction until a line feed, a pause
// or a turn of direction, and shown as text with escapes for control characters:
//
//   0.012345 COM1 line 38400 7E1
//   0.013000 COM1 RTS off
//   0.013100 COM1 > S1130000...\n
//   0.090000 COM1 < S0044F4B0061\n
//
// A trace has a bound: the lines that would take it past its limit are not written, and the
// first of them is replaced by a note of the cut, so a device that floods the line for a day
// cannot fill the disk, and the reader sees where the record ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "pc/clock.h"
#include "pc/serial_backend_decorator.h"

namespace host {

// The room of one trace file, shared by the traces of the ports that write to it.
struct TraceLimit {
  std::uint64_t max_bytes;
  std::uint64_t written = 0;
  bool cut = false;
};

class WireTrace final : public pc::SerialBackendDecorator {
 public:
  // A group of bytes ends after this much silence (or three character times at slow speeds),
  // and in any case after this many bytes.
  static constexpr pc::Nanos kPause = 10 * pc::kMillisecond;
  static constexpr std::size_t kMaxGroupBytes = 512;

  // Traces inner as the port label ("COM1") into out, which stays the caller's (both ports
  // may share one file), with times in seconds on clock (the machine's). With a limit (the
  // caller's, which outlives the trace), the file holds at most limit->max_bytes.
  WireTrace(std::unique_ptr<pc::SerialBackend> inner, std::string label, std::FILE* out,
            const pc::Clock& clock, TraceLimit* limit = nullptr);
  // Room kept for the note of the cut: every line written fits beside it in the limit.
  static constexpr std::size_t kCutNoteRoom = 160;
  ~WireTrace() override;
  WireTrace(const WireTrace&) = delete;
  WireTrace& operator=(const WireTrace&) = delete;

  void ApplyLine(const pc::LineSettings& line) override;
  void SetModemLines(bool dtr, bool rts) override;
  void Send(std::uint8_t byte) override;
  bool Receive(pc::ReceivedByte& out) override;
  void Pump() override;
  void Restore() override;

  // Writes out the bytes still being grouped.
  void Flush();
  // A note of the program's about the line, in its place among the bytes.
  void Note(const std::string& text) { Event("note: " + text); }

 private:
  enum Direction { kSent, kReceived };
  struct Group {
    std::string text;
    std::size_t bytes = 0;
    pc::Nanos first = 0;
    pc::Nanos last = 0;
  };

  // `arrived`: when a received byte had arrived, if the backend tells (0: now).
  void AddByte(Direction direction, std::uint8_t value, std::uint8_t errors, pc::Nanos arrived = 0);
  void EndGroup(Direction direction);
  void EndQuietGroups(pc::Nanos now);
  void Event(const std::string& text);
  void WriteLine(pc::Nanos when, const std::string& text);
  void DeviceGone() override;
  pc::Nanos PauseLength() const;

  std::string label_;
  std::FILE* out_;
  const pc::Clock& clock_;
  TraceLimit* limit_;

  Group groups_[2];
  bool line_known_ = false;
  pc::LineSettings line_{};
  bool modem_known_ = false;
  bool dtr_ = false;
  bool rts_ = false;
};

// How a byte reads in the trace: itself when printable, else an escape (\n, \r, \t, \\, \xHH).
std::string EscapeTraceByte(std::uint8_t value);

}  // namespace host
