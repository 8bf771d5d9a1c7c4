/*
 * Listens to a run and keeps what its outcome needs, while printing event lines as things happen.
 * Each callback updates the members first and then usually calls Event, whose text is often built
 * from those members, so the order inside a callback matters. The callbacks also lean on each
 * other: the first reset fixes the setup port, LineRead opens a new line, and LineSent and
 * ReplyJudged then count against that line. The operator, the power-cycle command, the trace note
 * and the event stream are optional and checked before use. The accessors in the header hand out
 * the state gathered here.
 */
#include "station/run_record.h"

#include <cstring>

#include "files/host_file_ops.h"
#include "files/shown_text.h"
#include "run/run_driver.h"
#include "setup/setup_record.h"
#include "station/batch_operator.h"
#include "station/power_cycle_command.h"
#include "station/station_options.h"

namespace station {
namespace {

std::string FieldsText(const std::string (&fields)[6]) {
  std::string text;
  for (const std::string& field : fields) {
    if (!text.empty()) text += ' ';
    text += EscapeForTerminal(field);
  }
  return text;
}

// The reply or command as it came, without its line end, fit for a terminal.
std::string LineText(const char* line) {
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return EscapeForTerminal(text);
}

// What stands under a name that is no plain file: "is a symbolic link".
std::string WhatStandsThere(const std::string& path) {
  NameEntry entry;
  if (!LookAtName(path, entry)) return "cannot be looked at (" + entry.error + ")";
  switch (entry.kind) {
    case NameKind::kSymbolicLink:
      return "is a symbolic link";
    case NameKind::kFolder:
      return "is a directory";
    case NameKind::kFifo:
      return "is a FIFO";
    case NameKind::kSocket:
      return "is a socket";
    case NameKind::kDevice:
      return "is a device";
    case NameKind::kPlainFile:
    case NameKind::kOther:
      break;
  }
  return "is no plain file";
}

// The wording for why a line is sent again. An empty optional equals no verdict, so it falls
// through to "no reply".
const char* Cause(const std::optional<ReplyVerdict>& verdict) {
  if (verdict == ReplyVerdict::kErasing) return "the device is erasing the flash";
  if (verdict == ReplyVerdict::kBadChecksum) return "checksum error in the reply";
  return "no reply";
}

}  // namespace

// The clock is kept by reference and must outlive the record.
RunRecord::RunRecord(const pc::Clock& clock, std::FILE* events) : clock_(clock), events_(events) {}

void RunRecord::SetDevices(const std::string& com1, const std::string& com2) {
  devices_[0] = com1;
  devices_[1] = com2;
}

// The port indexes two-element arrays, so it must be 0 or 1; the -1 of an unset port has to be
// caught by the caller.
std::string RunRecord::PortName(int port) const {
  return std::string(kPortLabels[port]) + " (" + EscapeForTerminal(devices_[port]) + ")";
}

std::string RunRecord::LineOf(long line) const {
  if (!transfer_started_) return "";
  std::string text = " at line " + std::to_string(line);
  if (lines_total_ > 0) text += " of " + std::to_string(lines_total_);
  return text;
}

// The last reply time stays 0 until a line is accepted or the device reports an error. With a
// start at 500 the difference would be -500, which is returned as 0.
pc::Nanos RunRecord::TransferTook() const {
  const pc::Nanos took = last_reply_at_ - transfer_start_;
  return took > 0 ? took : 0;
}

// The item found counts from 0 and is negative when all fields are valid; the message counts from
// 1, so item 1 is told as "field 2".
std::string SetupFieldProblem(const std::string (&fields)[6]) {
  int highest = 0;
  const int item = InvalidSetupField(fields, highest);
  if (item < 0) return "";
  const bool numeric = SetupItems[item].kind == kNumericItem;
  return "field " + std::to_string(item + 1) + " (" + SetupItemNames[item] + ") is \"" +
         EscapeForTerminal(fields[item]) + "\", not 0 to " + std::to_string(highest) +
         (numeric ? " or AA" : "");
}

// Splits at runs of spaces, so leading, trailing and doubled spaces do no harm. On failure the
// fields may already be partly overwritten.
bool ParseSetupFields(const std::string& text, std::string (&fields)[6], std::string& problem) {
  std::size_t count = 0;
  for (std::size_t at = text.find_first_not_of(' '); at != std::string::npos;
       at = text.find_first_not_of(' ', at)) {
    // The last field has no space after it; find then gives npos, and the text's size takes its
    // place.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    // Fields past the sixth are counted but not stored, which keeps the array in bounds and lets
    // the message give the true number.
    if (count < 6) fields[count] = text.substr(at, end - at);
    ++count;
    at = end;
  }
  if (count != 6) {
    problem =
        "six fields are needed (peripheral, baud rate, parity, word length, stop bits, "
        "port), not " +
        std::to_string(count);
    return false;
  }
  problem = SetupFieldProblem(fields);
  return problem.empty();
}

// A refusal of the fields goes before any trouble with the file. The system's reason is added only
// when an error number was recorded.
std::string RunRecord::SetupTroubleText() const {
  if (!setup_refusal_.empty()) return setup_refusal_;
  if (!setup_trouble_) return "";
  const std::string reason =
      setup_error_ ? std::string(" (") + std::strerror(setup_error_) + ")" : "";
  switch (*setup_trouble_) {
    case SetupTrouble::kNotPlainFile:
      // Looks at the name again on each call, so the answer tells what stands there now, not when
      // the setup failed.
      return WhatStandsThere(setup_file_);
    case SetupTrouble::kUnreadable:
      return (setup_unreachable_ ? "cannot be looked at" : "is there but cannot be opened") +
             reason;
    case SetupTrouble::kNotCreated:
      return setup_error_ ? std::string("not created (it cannot be looked at: ") +
                                std::strerror(setup_error_) + ")"
                          : "not created";
    case SetupTrouble::kCreateFailed:
      return "cannot be created" + reason;
    case SetupTrouble::kFieldTooLong:
      return "has a field longer than any setting";
    case SetupTrouble::kSaveFailed:
      return "cannot be saved" + reason;
  }
  return "";
}

void RunRecord::Event(const char* kind, const std::string& text) {
  if (!events_) return;
  std::fprintf(events_, "flashtx: %s: %s\n", kind, text.c_str());
  // Flushed line by line, so a reader behind a pipe sees each event as it happens.
  std::fflush(events_);
}

// The command is polled only from resets, the connection, message boxes and the end of the run,
// not from the lines of a transfer.
void RunRecord::PollCommand() {
  if (command_) command_->Poll();
}

// Later settings replace earlier ones. The first reset and the first image line quote this text,
// so it must be set before them.
void RunRecord::OnLineSettings(int port, const pc::LineSettings& line) {
  lines_[port] = line.Describe();
}

void RunRecord::OnPortGone(int port) {
  // Only the first port to go is recorded; a later one changes nothing and gives no event.
  if (gone_port_ >= 0) return;
  gone_port_ = port;
  gone_at_line_ = lines_read_;
  Event("port", PortName(port) + " went away (hang-up or device removed)" + LineOf());
}

// The fields must be six rows of at most two characters and a terminator.
void RunRecord::SetupLoaded(const char* file, const char (*fields)[3]) {
  setup_loaded_ = true;
  setup_file_ = setup_given_ ? "--setup" : file;
  for (int field = 0; field < 6; ++field) setup_[field] = fields[field];
}

void RunRecord::SetupRefused(const std::string& file, const std::string (&fields)[6],
                             const std::string& problem) {
  // Marked as loaded although the run will not begin, so that SetupFields() still hands out the
  // refused fields. The problem text must not be empty, since SetupRefused() tests just that.
  setup_loaded_ = true;
  setup_file_ = file;
  for (int field = 0; field < 6; ++field) setup_[field] = fields[field];
  setup_refusal_ = problem;
  Event("setup", EscapeForTerminal(setup_file_) + " " + setup_refusal_);
}

// Only keeps the name; the event comes with the answer, which quotes it.
void RunRecord::SetupQuestionAsked(const char* file) {
  setup_file_ = file;
}

void RunRecord::SetupQuestionAnswered(bool create) {
  const bool yes = create;
  Event("setup", "SETUP FILE NOT FOUND: " + EscapeForTerminal(setup_file_) +
                     (yes ? ": creating it" : ": not creating it") +
                     (operator_ ? (yes ? " (--create-setup)" : " (no --create-setup)") : ""));
}

void RunRecord::SetupEditorWaiting() {
  if (!operator_) return;
  Event("setup", "editor left with ESC (saves the setup)");
  operator_->EditorWaiting();
}

void RunRecord::SetupEdited(const char (*fields)[3]) {
  // An edit made before the first reset thus shows in the setup event which that reset prints.
  for (int field = 0; field < 6; ++field) setup_[field] = fields[field];
}

void RunRecord::SetupFailed(SetupTrouble trouble, const char* file, int error) {
  // All of these must be set before the event, because SetupTroubleText() builds its text from
  // them.
  setup_trouble_ = trouble;
  setup_error_ = error;
  setup_file_ = file;
  // A folder on the way that may not be searched hides whether the file is there at all.
  NameEntry entry;
  setup_unreachable_ = trouble == SetupTrouble::kUnreadable && !LookAtName(file, entry);
  Event("setup", EscapeForTerminal(file) + " " + SetupTroubleText());
}

void RunRecord::ResetSent(ResetKind kind, int try_number, const char* command, int port) {
  PollCommand();
  // The port is -1 only before the first reset. The line settings are copied, so later changes to
  // the port do not alter what the setup is said to be.
  if (setup_port_ < 0) {
    // The setup's port and the line it was given, told with the first reset.
    setup_port_ = port;
    setup_line_ = lines_[port];
    Event("setup", EscapeForTerminal(setup_file_) + ": " + FieldsText(setup_) + " (" + setup_line_ +
                       ") on " + PortName(port));
  }
  // General resets count in both numbers: two addressed and three general ones give 5 tries, 3 of
  // them general.
  ++counts_.reset_tries;
  const bool general = kind == ResetKind::kGeneral;
  if (general) ++counts_.general_resets;
  Event("reset", std::string(general ? "general" : "addressed") + " reset try " +
                     std::to_string(try_number) + " " + LineText(command));
}

void RunRecord::PowerCycleBegun() {
  // Repeated calls are ignored, so the start time stays the first one and the command is started
  // once.
  if (power_cycle_started_) return;
  power_cycle_started_ = true;
  power_cycle_start_ = clock_.Now();
  // A box from before this phase must not pass for its result; the start of the transfer clears
  // the text for the same reason.
  last_box_.clear();
  Event("power-cycle", "switch the device off and on: general resets on " +
                           (setup_port_ >= 0 ? PortName(setup_port_) : std::string("the port")));
  if (operator_) operator_->PowerCycleBegun();
  if (command_) command_->Start();
}

void RunRecord::DeviceConnected(const char* reply) {
  // Ends the state that InPowerCycle() reports.
  connected_ = true;
  if (operator_) operator_->DeviceConnected();
  Event("connected", "DEVICE CONNECTED, reply " + LineText(reply));
  PollCommand();
}

void RunRecord::ImageOpened(long lines) {
  lines_total_ = lines;
}

// Opens the next image line. The first call also marks the start of the transfer and tells the
// line settings in use. The line number passed in is not used; lines are counted here instead.
void RunRecord::LineRead(std::int16_t, const char*, const EndRecordRead* end) {
  if (end && end->has_start) start_address_ = end->start;
  if (!transfer_started_) {
    transfer_started_ = true;
    transfer_start_ = clock_.Now();
    last_box_.clear();
    // Without any reset there is no setup port, and the first port stands in.
    const int port = setup_port_ >= 0 ? setup_port_ : 0;
    Event("transfer", "sending at " + lines_[port] + " on " + PortName(port));
  }
  ++lines_read_;
  // Send count and verdict belong to one line; left standing, they would make the new line's first
  // send look like a retry.
  sends_of_line_ = 0;
  last_verdict_.reset();
  Progress();
}

void RunRecord::LineSent() {
  ++counts_.line_sends;
  sent_at_ = clock_.Now();
  // The first send raises the count from 0 to 1 and stays silent. The second raises it to 2 and is
  // told with the verdict on the send before it.
  if (++sends_of_line_ > 1) {
    Event("retry", "line " + std::to_string(lines_read_) + ": " + Cause(last_verdict_) +
                       ", sending it again (send " + std::to_string(sends_of_line_) + ")");
  }
}

void RunRecord::ReplyJudged(ReplyVerdict verdict, int device_error, const char* reply) {
  // Kept for LineSent, which gives it as the cause if the line goes out again.
  last_verdict_ = verdict;
  if (verbose_) {
    // Indexed by the verdict's numeric value, so the texts must stand in the order of
    // ReplyVerdict's members.
    static constexpr const char* kVerdicts[] = {"accepted", "erasing", "bad checksum",
                                                "device error", "no reply"};
    std::string text = "line " + std::to_string(lines_read_) + " send " +
                       std::to_string(sends_of_line_) + ": " + kVerdicts[static_cast<int>(verdict)];
    if (verdict != ReplyVerdict::kNoReply) text += ", reply " + LineText(reply);
    // Whole milliseconds, cut and not rounded: 12.9 ms reads as 12.
    text += " after " + std::to_string((clock_.Now() - sent_at_) / pc::kMillisecond) + " ms";
    Event("send", text);
  }
  switch (verdict) {
    case ReplyVerdict::kAccepted:
      // Only an accepted line or a device error moves this time, so erase pauses, bad checksums
      // and silence after the last such reply do not lengthen TransferTook().
      last_reply_at_ = clock_.Now();
      break;
    case ReplyVerdict::kErasing:
      ++counts_.erase_pauses;
      break;
    case ReplyVerdict::kBadChecksum:
      ++counts_.checksum_errors;
      break;
    case ReplyVerdict::kNoReply:
      ++counts_.no_reply;
      break;
    case ReplyVerdict::kDeviceError:
      last_reply_at_ = clock_.Now();
      // A code of 0 does not overwrite a code recorded earlier.
      if (device_error != 0) device_error_ = device_error;
      break;
  }
}

void RunRecord::TransferEnded(TransferEnding ending) {
  ending_ = ending;
}

void RunRecord::OwedRepliesAwaited(int replies) {
  ++counts_.owed_waits;
  Event("late", "line " + std::to_string(lines_read_) + ": accepted; waiting for " +
                    std::to_string(replies) + (replies == 1 ? " reply" : " replies") +
                    " to its earlier sends");
}

void RunRecord::ReceivedBeforeSend(int bytes) {
  counts_.received_early += bytes;
  // The dropped bytes give no event line, only a count and, when a trace note is set, a note on
  // the setup port.
  if (trace_note_) {
    trace_note_(setup_port_ >= 0 ? setup_port_ : 0,
                std::to_string(bytes) + " bytes that came in while the line was leaving, dropped");
  }
}

void RunRecord::BoxShown(const char* text) {
  PollCommand();
  // Stored before the operator is told, so LastBox() already holds this box when the operator
  // acts.
  last_box_ = Trimmed(text);
  Event("box", last_box_);
  if (operator_) operator_->BoxShown();
}

void RunRecord::Progress() {
  const pc::Nanos now = clock_.Now();
  const long total = lines_total_ > 0 ? lines_total_ : lines_read_;
  const int percent = ProgressPercent(lines_read_, total);
  const bool new_decile = percent / 10 > last_decile_;
  // Tells each new tenth at once and otherwise at most one line a second. Going from 19% to 20%
  // moves the tenth from 1 to 2 and is told whatever the time; the starting value of -1 lets even
  // 0% through.
  if (!new_decile && now - last_progress_ < pc::kSecond) return;
  last_decile_ = percent / 10;
  last_progress_ = now;
  Event("progress", "line " + std::to_string(lines_read_) + " of " + std::to_string(total) + " (" +
                        std::to_string(percent) + "%)");
}

void RunRecord::Finish() {
  // A command still running after the last reset, connection or box would otherwise not be polled
  // again.
  PollCommand();
}

}  // namespace station
