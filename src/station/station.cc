#include "station/station.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/run_events.h"
#include "files/exit_signal.h"
#include "host/signals.h"
#include "run/run_driver.h"
#include "station/host_name.h"
#include "station/watched_link.h"

namespace station {
namespace {

// The fail handler is a plain function with no context argument, so it finds its station here.
// Null until InstallFailHandler and again once that station is destroyed.
Station* g_station = nullptr;

// Each line of a message, with the control characters of what it echoes (a device path)
// escaped.
std::string EscapedLines(const std::string& message) {
  std::string text;
  std::size_t start = 0;
  // With <= a final newline is kept. "a\nb" is taken from 0 and from 2, and start 4 ends the loop;
  // "a\n" gets a second pass at 2 that adds the newline and an empty line.
  while (start <= message.size()) {
    const std::size_t end = std::min(message.find('\n', start), message.size());
    if (start > 0) text += '\n';
    text += EscapeForTerminal(message.substr(start, end - start));
    start = end + 1;
  }
  return text;
}

void FailHandler(int status, const std::string& raw_message) {
  pc::Machine::Current().RestoreHost();
  const std::string message = EscapedLines(raw_message);
  if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
  const int final_status = g_station ? g_station->Finish(status, message) : status;
  // _Exit runs no destructors and no exit handlers, so what stdio still buffers has to be flushed
  // by hand.
  std::fflush(nullptr);
  std::_Exit(final_status);
}

}  // namespace

Station::Station(const StationOptions& options, const pc::Clock& clock)
    : options_(options),
      clock_(clock),
      record_(clock, options.batch && !options.quiet ? stderr : nullptr),
      start_time_(Rfc3339Now()),
      start_(clock.Now()) {
  record_.SetDevices(options.com[0], options.com[1]);
  if (!options.setup.empty()) record_.SetSetupGiven();
  if (options.verbose) record_.SetVerbose();
  record_.SetTraceNote([this](int port, const std::string& text) {
    if (traces_[port]) traces_[port]->Note(text);
  });
  if (!options.power_cycle_command.empty()) {
    command_ = std::make_unique<PowerCycleCommand>(
        options.power_cycle_command, options.batch,
        [this](const char* kind, const std::string& text) { record_.Event(kind, text); });
    record_.SetPowerCycleCommand(command_.get());
  }
  if (!options.arguments.empty()) image_tap_ = std::make_unique<ImageTap>(options.arguments[0]);
  if (image_tap_ && !options.expect_sha256.empty()) {
    image_tap_->SetExpectedDigest(options.expect_sha256);
  }
  SetRunListener(&record_);
}

Station::~Station() {
  // Both are cleared only if they still point at this station, so that a listener or station
  // installed since stays in place.
  if (CurrentRunListener() == &record_) SetRunListener(nullptr);
  if (g_station == this) g_station = nullptr;
}

bool Station::OpenFiles(std::string& message) {
  std::string error;
  // An empty path means the file was not asked for and is not an error. The trace is opened first,
  // so it has already been emptied when the log turns out to be unusable.
  if (!options_.trace.empty() && !trace_.Open(options_.trace, error)) {
    message = "flashtx: trace " + EscapeForTerminal(options_.trace) + ": " + error;
    return false;
  }
  if (!options_.log.empty() && !log_.Open(options_.log, error)) {
    message = "flashtx: log " + EscapeForTerminal(options_.log) + ": " + error;
    return false;
  }
  return true;
}

std::unique_ptr<pc::SerialBackend> Station::Watch(int port,
                                                  std::unique_ptr<pc::SerialBackend> backend,
                                                  host::WireTrace* trace) {
  // Borrowed, not owned: the trace lives inside the backend that the returned link takes over. The
  // port indexes a two-element array, so it must be 0 or 1.
  traces_[port] = trace;
  return std::make_unique<WatchedLink>(std::move(backend), port, record_);
}

std::unique_ptr<pc::ConsoleBackend> Station::Console(std::unique_ptr<pc::ConsoleBackend> terminal) {
  if (!options_.batch) return terminal;
  auto batch_operator = std::make_unique<BatchOperator>(
      clock_, record_, static_cast<pc::Nanos>(options_.power_cycle_wait) * pc::kSecond,
      options_.max_time > 0 ? static_cast<pc::Nanos>(options_.max_time) * pc::kSecond : pc::kNever);
  operator_ = batch_operator.get();
  record_.SetOperator(operator_);
  return batch_operator;
}

std::unique_ptr<pc::StdinSource> Station::OperatorInput() {
  return std::make_unique<OperatorStdin>(options_.create_setup);
}

void Station::InstallFailHandler(pc::Machine& machine) {
  g_station = this;
  machine.SetFailHandler(&FailHandler);
}

int Station::RefuseSetup(const std::string& file, const std::string (&fields)[6]) {
  const std::string problem = SetupFieldProblem(fields);
  if (problem.empty()) return -1;
  record_.SetupRefused(file, fields, problem);
  return Finish(kExitSetupDeclined);
}

RunTold Station::Told(int status, const std::string& message) const {
  RunTold told;
  told.status = status;
  told.message = message;
  told.power_cycle_timed_out = operator_ && operator_->PowerCycleTimedOut();
  told.ending = record_.Ending();
  told.box = record_.LastBox();
  told.lines_read = record_.LinesRead();
  told.transfer_seconds = static_cast<double>(record_.TransferTook()) / pc::kSecond;
  told.line_of = record_.LineOf();
  told.device_error = record_.DeviceError();
  told.transfer_started = record_.TransferStarted();
  told.reset_sent = record_.ResetSentOnce();
  told.setup_refused = record_.SetupRefused();
  told.setup_file = record_.SetupFile();
  told.setup_trouble = record_.SetupTroubleText();
  told.general_resets = record_.counts().general_resets;
  if (record_.GonePort() >= 0) {
    told.gone_port = record_.PortName(record_.GonePort());
    told.gone_line_of = record_.LineOf(record_.GoneAtLine());
  }
  told.power_cycle_wait = options_.power_cycle_wait;
  told.max_time = options_.max_time;
  if (image_tap_) {
    told.image_refusal = image_tap_->refusal();
    told.image_change = image_tap_->change();
    told.image_refused = image_tap_->refused();
  }
  told.trace_name = options_.trace;
  told.log_name = options_.log;
  return told;
}

int Station::Finish(int status, const std::string& message) {
  if (finished_) return status;
  finished_ = true;
  // The power-cycle command ends with the run, before the outcome line; one the device has
  // answered is left a moment to finish, unless a signal ends the run.
  if (command_) command_->End(!record_.InPowerCycle() && EndingSignalOf(status) == 0);
  record_.Finish();
  // The digest of a run ended by a signal is completed from the file it had open.
  if (image_tap_) image_tap_->Finish();
  RunTold told = Told(status, message);
  if (std::string error; trace_.stream() && !trace_.Close(error)) told.trace_error = error;
  Outcome outcome = OutcomeOf(told);
  dismissed_by_ = outcome.dismissed_by;
  // The log line first, so that the outcome line, the last on standard error, names every
  // failure that set the status.
  if (log_.is_open()) {
    std::string error;
    if (!log_.Append(RunLogLine(Report(outcome.status, outcome.text, told.trace_error)),
                     options_.log_timeout * 1000, error)) {
      told.log_error = error;
      if (host::EndingBySignal()) told.log_signal = host::EndingSignal();
      outcome = OutcomeOf(told);
    }
  }
  const std::string image =
      options_.arguments.empty() ? "(no image)" : EscapeForTerminal(options_.arguments[0]);
  std::fprintf(stderr, "flashtx: %s: %s%s\n", image.c_str(), outcome.text.c_str(),
               Labels().c_str());
  std::fflush(stderr);
  return outcome.status;
}

std::string Station::Labels() const {
  // Where many stations write to one place (GNU parallel's output, a journal), the outcome
  // line says whose it is.
  const std::string& unit = unit_data_.empty() ? options_.unit : unit_value_;
  std::string labels;
  if (!options_.tag.empty()) labels += "tag " + EscapeForTerminal(options_.tag);
  if (!unit.empty()) labels += (labels.empty() ? "" : ", ") + ("unit " + EscapeForTerminal(unit));
  return labels.empty() ? "" : " [" + labels + "]";
}

RunReport Station::Report(int status, const std::string& outcome,
                          const std::string& trace_error) const {
  RunReport report;
  report.mode = options_.batch ? "batch" : "interactive";
  report.host = HostName();
  report.tag = options_.tag;
  report.unit = options_.unit;
  if (!unit_data_.empty()) {
    report.unit = unit_value_;
    report.unit_data = unit_data_;
    report.unit_source = unit_source_;
    report.unit_file = unit_file_;
    // Once a line that carries the value was read to be sent, its bytes may be on the board.
    const std::vector<long> none;
    const std::vector<long>& lines = image_tap_ ? image_tap_->patched_lines() : none;
    report.unit_spent = !lines.empty() && record_.LinesRead() >= lines.front();
    if (image_tap_) report.sent_sha256 = image_tap_->sent_sha256();
  }
  report.start = start_time_;
  report.end = Rfc3339Now();
  report.duration_seconds = static_cast<double>(clock_.Now() - start_) / pc::kSecond;
  if (!options_.arguments.empty()) {
    report.image_path = options_.arguments[0];
    if (image_tap_ && image_tap_->opened()) report.image_change = image_tap_->change();
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(report.image_path, error);
    if (!error) report.image_absolute_path = absolute.lexically_normal().string();
    if (image_tap_ && image_tap_->opened()) {
      // The bytes the run read, from the file it had open.
      report.image_size = image_tap_->size();
      report.image_sha256 = image_tap_->sha256();
    } else {
      long long size = 0;
      if (FileDigest(report.image_path, size, report.image_sha256)) report.image_size = size;
    }
  }
  report.lines_sent = record_.LinesRead();
  report.lines_total = record_.LinesTotal();
  const int port = record_.SetupPort();
  if (port >= 0) {
    report.port_label = kPortLabels[port];
    report.port_device = options_.com[port];
    report.port_by_id = SerialByIdName(options_.com[port]);
  }
  if (const std::string* fields = record_.SetupFields()) {
    report.setup_file = record_.SetupFile();
    for (int field = 0; field < 6; ++field) report.setup[field] = fields[field];
    report.setup_line = record_.SetupLine();
  }
  report.outcome = outcome;
  report.exit_status = status;
  if (status == kExitDeviceError) report.device_error = record_.DeviceError();
  report.line = record_.LinesRead();
  const TryCounts& counts = record_.counts();
  report.reset_tries = counts.reset_tries;
  report.tries = counts.line_sends;
  report.no_reply = counts.no_reply;
  report.checksum_errors = counts.checksum_errors;
  report.erase_pauses = counts.erase_pauses;
  report.received_early = counts.received_early;
  report.owed_waits = counts.owed_waits;
  if (record_.GonePort() >= 0) {
    report.port_gone = kPortLabels[record_.GonePort()];
    report.port_gone_line = record_.GoneAtLine();
  }
  if (dismissed_by_ != 0) report.dismissed_by_signal = dismissed_by_;
  if (command_) {
    report.power_cycle_command = command_->command();
    report.power_cycle_command_started = command_->started();
    report.power_cycle_command_status = command_->status();
    report.power_cycle_command_signal = command_->signal();
  }
  report.trace_error = trace_error;
  report.image_problems = image_problems_;
  report.start_address = record_.StartAddress();
  return report;
}

}  // namespace station
