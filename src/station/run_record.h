// What a run did, as the system tells it through its run events, and the little the wire shows
// besides (the line settings each port was given, a port that went away). From these come the
// event lines of a batch run, the counts of tries and their causes, and everything the outcome
// line and the run log say: nothing is read back from the screen, the bell or the bytes.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "core/run_events.h"
#include "files/shown_text.h"
#include "pc/clock.h"
#include "pc/serial_backend.h"

namespace station {

class BatchOperator;
class PowerCycleCommand;

struct TryCounts {
  int reset_tries = 0;       // addressed and general resets sent
  int general_resets = 0;    // of them, the power-cycle reset's
  long line_sends = 0;       // sends of image lines, sent again included
  long no_reply = 0;         // sends that got no reply in time
  long checksum_errors = 0;  // replies whose checksum (or length) was wrong
  long erase_pauses = 0;     // "erasing" replies
  long received_early = 0;   // bytes that came in while a line was leaving, dropped
  long owed_waits = 0;       // waits for replies owed to earlier sends of an accepted line
};

class RunRecord final : public RunListener {
 public:
  // Event lines go to `events` as "flashtx: KIND: TEXT", or nowhere when it is nullptr.
  RunRecord(const pc::Clock& clock, std::FILE* events);

  // The device names behind COM1 and COM2, for the events and the outcome.
  void SetDevices(const std::string& com1, const std::string& com2);
  // Who is told when a box or the setup editor waits, and when the power-cycle reset runs.
  void SetOperator(BatchOperator* batch_operator) { operator_ = batch_operator; }
  // Started when the power-cycle reset begins; may be nullptr.
  void SetPowerCycleCommand(PowerCycleCommand* command) { command_ = command; }
  // Where the dropped bytes are noted, beside the bytes of the port's wire trace.
  using TraceNote = std::function<void(int port, const std::string& text)>;
  void SetTraceNote(TraceNote note) { trace_note_ = std::move(note); }
  // The setup comes from the command line, not from a file: events and log name "--setup".
  void SetSetupGiven() { setup_given_ = true; }
  // An event line for each send of a line, with the verdict on its reply ("send").
  void SetVerbose() { verbose_ = true; }

  // What the wire shows.
  void OnLineSettings(int port, const pc::LineSettings& line);
  void OnPortGone(int port);

  // One event line.
  void Event(const char* kind, const std::string& text);
  // The run is over: a command still running is looked at once more.
  void Finish();

  // A batch run's setup file holds a field the editor could not have written (`problem`): the
  // run ends before it begins, and the record names the file and its fields.
  void SetupRefused(const std::string& file, const std::string (&fields)[6],
                    const std::string& problem);

  // The run's events.
  void SetupLoaded(const char* file, const char (*fields)[3]) override;
  void SetupQuestionAsked(const char* file) override;
  void SetupQuestionAnswered(bool create) override;
  void SetupEditorWaiting() override;
  void SetupEdited(const char (*fields)[3]) override;
  void SetupFailed(SetupTrouble trouble, const char* file, int error) override;
  void ResetSent(ResetKind kind, int try_number, const char* command, int port) override;
  void PowerCycleBegun() override;
  void DeviceConnected(const char* reply) override;
  void ImageOpened(long lines) override;
  void LineRead(std::int16_t line_number, const char* line, const EndRecordRead* end) override;
  void LineSent() override;
  void ReplyJudged(ReplyVerdict verdict, int device_error, const char* reply) override;
  void TransferEnded(TransferEnding ending) override;
  void OwedRepliesAwaited(int replies) override;
  void ReceivedBeforeSend(int bytes) override;
  void BoxShown(const char* text) override;

  // The setup in force, as the file (or the editor) gave it: its file and its six fields.
  const std::string& SetupFile() const { return setup_file_; }
  const std::string* SetupFields() const { return setup_loaded_ ? setup_ : nullptr; }
  // Why the setup file could not be used, with the host's reason, or empty.
  std::string SetupTroubleText() const;
  // A batch run's setup held a field the editor could not have written.
  bool SetupRefused() const { return !setup_refusal_.empty(); }
  // The setup port (0 or 1) once the first reset was sent on it, else -1, and its line
  // settings then.
  int SetupPort() const { return setup_port_; }
  const std::string& SetupLine() const { return setup_line_; }

  pc::Nanos PowerCycleStart() const { return power_cycle_start_; }
  // The power-cycle reset runs and no device has answered it yet.
  bool InPowerCycle() const { return power_cycle_started_ && !connected_; }
  bool ResetSentOnce() const { return counts_.reset_tries > 0; }
  bool TransferStarted() const { return transfer_started_; }
  pc::Nanos TransferTook() const;
  // The line the transfer reached (counted here, for an image of any length), and how many it
  // was going to send.
  long LinesRead() const { return lines_read_; }
  long LinesTotal() const { return lines_total_; }
  const std::optional<TransferEnding>& Ending() const { return ending_; }
  // The start address of the end record the transfer sent, once it read one.
  std::optional<long> StartAddress() const { return start_address_; }
  // The error record's code, 1 to 7, when the device sent one with a known code.
  const std::optional<int>& DeviceError() const { return device_error_; }
  // The text of the last message box, without its padding.
  const std::string& LastBox() const { return last_box_; }
  const TryCounts& counts() const { return counts_; }
  // The port that went away during the run, or -1, and the line the transfer had reached.
  int GonePort() const { return gone_port_; }
  long GoneAtLine() const { return gone_at_line_; }
  // "COM1 (/dev/ttyUSB0)".
  std::string PortName(int port) const;
  // " at line 5 of 20" for the line the transfer reached (or the one given), empty before the
  // transfer began.
  std::string LineOf() const { return LineOf(lines_read_); }
  std::string LineOf(long line) const;

 private:
  void Progress();
  void PollCommand();

  const pc::Clock& clock_;
  std::FILE* events_;
  TraceNote trace_note_;
  BatchOperator* operator_ = nullptr;
  PowerCycleCommand* command_ = nullptr;
  bool setup_given_ = false;
  bool verbose_ = false;
  pc::Nanos sent_at_ = 0;
  std::string devices_[2];
  std::string lines_[2];  // the line settings last given to each port, described

  bool setup_loaded_ = false;
  std::string setup_file_;
  std::string setup_[6];
  std::optional<SetupTrouble> setup_trouble_;
  std::string setup_refusal_;
  int setup_error_ = 0;
  bool setup_unreachable_ = false;  // the setup file could not even be looked at
  int setup_port_ = -1;
  std::string setup_line_;

  bool power_cycle_started_ = false;
  pc::Nanos power_cycle_start_ = 0;
  bool connected_ = false;
  bool transfer_started_ = false;
  pc::Nanos transfer_start_ = 0;
  pc::Nanos last_reply_at_ = 0;

  long lines_read_ = 0;
  long lines_total_ = 0;
  int sends_of_line_ = 0;
  std::optional<ReplyVerdict> last_verdict_;
  std::optional<TransferEnding> ending_;
  std::optional<int> device_error_;
  std::optional<long> start_address_;
  int last_decile_ = -1;
  pc::Nanos last_progress_ = 0;
  std::string last_box_;
  int gone_port_ = -1;
  long gone_at_line_ = 0;
  TryCounts counts_;
};

// The six fields of `text` ("05 03 00 00 00 0"), checked as SetupFieldProblem checks them;
// false with the reason in `problem`.
bool ParseSetupFields(const std::string& text, std::string (&fields)[6], std::string& problem);
// What is wrong with six setup fields that the editor could not have written: "field 2 (BAUD
// RATE) is "09", not 0 to 4"; empty when each is one of its values.
std::string SetupFieldProblem(const std::string (&fields)[6]);

}  // namespace station
