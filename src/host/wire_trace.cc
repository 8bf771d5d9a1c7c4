#include "host/wire_trace.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace host {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Line-status errors that came with a received byte, written before it.
std::string ErrorMarks(std::uint8_t errors) {
  std::string marks;
  if (errors & pc::kRxOverrun) marks += "{OE}";
  if (errors & pc::kRxParityError) marks += "{PE}";
  if (errors & pc::kRxFramingError) marks += "{FE}";
  if (errors & pc::kRxBreak) marks += "{BRK}";
  return marks;
}

}  // namespace

// Printable ASCII stays as it is and the backslash is doubled, so an escape can't be confused with
// literal text. Other bytes become two hex digits: 0x1B gives \x1B, from high nibble 1 and low
// nibble B.
std::string EscapeTraceByte(std::uint8_t value) {
  switch (value) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  if (value >= 0x20 && value < 0x7F) return std::string(1, static_cast<char>(value));
  return std::string{'\\', 'x', kHexDigits[value >> 4], kHexDigits[value & 0x0F]};
}

WireTrace::WireTrace(std::unique_ptr<pc::SerialBackend> inner, std::string label, std::FILE* out,
                     const pc::Clock& clock, TraceLimit* limit)
    : SerialBackendDecorator(std::move(inner)),
      label_(std::move(label)),
      out_(out),
      clock_(clock),
      limit_(limit) {}

WireTrace::~WireTrace() {
  Flush();
}

void WireTrace::ApplyLine(const pc::LineSettings& line) {
  pc::LineSettings without_break = line;
  // Copying the old break state masks it out of the comparison, so a change of break alone logs
  // "break on" or "break off" without repeating the line settings.
  without_break.break_on = line_.break_on;
  if (!line_known_ || !(without_break == line_)) Event("line " + line.Describe());
  // On the first call there is no earlier state to compare with, so break is logged only if it is
  // on.
  if (line_known_ ? line.break_on != line_.break_on : line.break_on) {
    Event(line.break_on ? "break on" : "break off");
  }
  line_known_ = true;
  line_ = line;
  inner().ApplyLine(line);
  // What the device could not take, where the run goes on (a pseudo-terminal's word length).
  const std::string notes = inner().TakeNote();
  // One event per line of the note. Without a final newline, find returns npos, which min turns
  // into the text's size, and start then passes the end and stops the loop.
  for (std::size_t start = 0; start < notes.size();) {
    const std::size_t end = std::min(notes.find('\n', start), notes.size());
    Event("note: " + notes.substr(start, end - start));
    start = end + 1;
  }
  NoteDeviceState();
}

void WireTrace::SetModemLines(bool dtr, bool rts) {
  // Until the first call the stored states mean nothing, so both lines are logged then whatever
  // their values.
  if (!modem_known_ || dtr != dtr_) Event(dtr ? "DTR on" : "DTR off");
  if (!modem_known_ || rts != rts_) Event(rts ? "RTS on" : "RTS off");
  modem_known_ = true;
  dtr_ = dtr;
  rts_ = rts;
  SerialBackendDecorator::SetModemLines(dtr, rts);
}

void WireTrace::Send(std::uint8_t byte) {
  // Logged before it is passed on, so the byte's timestamp is not delayed by the backend's work.
  AddByte(kSent, byte, 0);
  SerialBackendDecorator::Send(byte);
}

bool WireTrace::Receive(pc::ReceivedByte& out) {
  if (!SerialBackendDecorator::Receive(out)) return false;
  AddByte(kReceived, out.value, out.errors, out.arrived);
  return true;
}

void WireTrace::Pump() {
  inner().Pump();
  // What was heard before a device went away is written before its going.
  EndQuietGroups(clock_.Now());
  NoteDeviceState();
}

void WireTrace::Restore() {
  SerialBackendDecorator::Restore();
  Flush();
}

void WireTrace::Flush() {
  // The older group first, so that the trace stays in time order.
  const Direction first = groups_[kSent].first <= groups_[kReceived].first ? kSent : kReceived;
  EndGroup(first);
  EndGroup(first == kSent ? kReceived : kSent);
}

void WireTrace::AddByte(Direction direction, std::uint8_t value, std::uint8_t errors,
                        pc::Nanos arrived) {
  // A byte read in a burst (a whole line at its line feed) is dated when it arrived, so that
  // the trace's stamps and pauses are the line's own.
  pc::Nanos now = clock_.Now();
  if (arrived > 0 && arrived < now) now = arrived;
  EndQuietGroups(now);
  // A turn of direction ends the other side's group: the trace reads as a dialogue.
  EndGroup(direction == kSent ? kReceived : kSent);
  Group& group = groups_[direction];
  if (group.bytes == 0) group.first = now;
  group.last = now;
  group.text += ErrorMarks(errors);
  group.text += EscapeTraceByte(value);
  ++group.bytes;
  if (value == '\n' || group.bytes >= kMaxGroupBytes) EndGroup(direction);
}

void WireTrace::EndGroup(Direction direction) {
  Group& group = groups_[direction];
  if (group.bytes == 0) return;
  // Stamped with the time of the group's first byte, not the time of writing. Resetting the count
  // marks the group empty, and the next byte then sets a new start time.
  WriteLine(group.first, (direction == kSent ? "> " : "< ") + group.text);
  group.text.clear();
  group.bytes = 0;
}

void WireTrace::EndQuietGroups(pc::Nanos now) {
  for (Direction direction : {kSent, kReceived}) {
    const Group& group = groups_[direction];
    if (group.bytes != 0 && now - group.last >= PauseLength()) EndGroup(direction);
  }
}

pc::Nanos WireTrace::PauseLength() const {
  // Scales with the line speed: on a slow line, bytes sent back to back may be further apart than
  // kPause, and a fixed pause would split them.
  return std::max(kPause, 3 * line_.CharacterTime());
}

void WireTrace::Event(const std::string& text) {
  const pc::Nanos now = clock_.Now();
  Flush();
  WriteLine(now, text);
}

void WireTrace::WriteLine(pc::Nanos when, const std::string& text) {
  if (out_ == nullptr || (limit_ && limit_->cut)) return;
  const long long seconds = when / pc::kSecond;
  // The remainder is padded to six digits, so 2 s and 345 µs prints as 2.000345.
  const long long micros = (when % pc::kSecond) / pc::kMicrosecond;
  char stamp[48];
  const int stamp_length = std::snprintf(stamp, sizeof stamp, "%lld.%06lld ", seconds, micros);
  std::string line = std::string(stamp, static_cast<std::size_t>(stamp_length)) + label_ + " ";
  const std::size_t head = line.size();
  line += text;
  line += '\n';
  if (limit_) {
    // Room for the cut note is held back on each line, so that the note can still be written when
    // a line no longer fits. The note replaces that line but keeps its timestamp and label, and
    // the cut flag silences later writes.
    if (limit_->written + line.size() + kCutNoteRoom > limit_->max_bytes) {
      line.resize(head);
      line += "trace cut: the next line would take the trace past " +
              std::to_string(limit_->max_bytes) +
              " bytes (--trace-max); nothing after this line is recorded\n";
      limit_->cut = true;
    }
    limit_->written += line.size();
  }
  std::fwrite(line.data(), 1, line.size(), out_);
  // Line by line, so that the trace is complete up to the moment the program ends.
  std::fflush(out_);
}

void WireTrace::DeviceGone() {
  Event("device gone, line silent");
}

}  // namespace host
