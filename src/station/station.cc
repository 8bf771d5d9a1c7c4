#include "station/station.h"

#include <unistd.h>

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
#include "station/watched_link.h"

namespace station {
namespace {

Station* g_station = nullptr;

// Each line of a message, with the control characters of what it echoes (a device path)
// escaped.
std::string EscapedLines(const std::string& message) {
  std::string text;
  std::size_t start = 0;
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
  std::fflush(nullptr);
  std::_Exit(final_status);
}

std::string Seconds(pc::Nanos nanos) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(nanos) / pc::kSecond);
  return text;
}

// The first line of a message that ended the run, without the program's name before it; empty
// when the message does not begin with it.
std::string Headline(const std::string& message) {
  const std::string first = message.substr(0, message.find('\n'));
  return first.rfind("flashtx: ", 0) == 0 ? first.substr(9) : "";
}

// "90 s", "15 min", "2 h": the bound as it was given, in its largest whole unit.
std::string DurationText(long long seconds) {
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + " h";
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds) + " s";
}

// "signal 1 (SIGHUP)".
std::string SignalName(int signal_number) {
  const char* name = sigabbrev_np(signal_number);
  return "signal " + std::to_string(signal_number) +
         (name ? std::string(" (SIG") + name + ")" : "");
}

}  // namespace

Station::Station(const StationOptions& options, const pc::Clock& clock)
    : options_(options),
      clock_(clock),
      record_(clock, options.batch && !options.quiet ? stderr : nullptr),
      start_time_(Rfc3339Now()),
      start_(clock.Now()) {
  record_.SetDevices(options.com[0], options.com[1]);
  record_.SetEndWhenPortGoes(true);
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
  if (CurrentRunListener() == &record_) SetRunListener(nullptr);
  if (g_station == this) g_station = nullptr;
}

bool Station::OpenFiles(std::string& message) {
  std::string error;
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

std::string Station::OutcomeText(int status, const std::string& message) const {
  const std::string& box = record_.LastBox();
  std::string text;
  if (status == kExitComplete) {
    text = box + ", " + std::to_string(record_.LinesRead()) + " lines in " +
           Seconds(record_.TransferTook()) + " s";
  } else if (status == kExitDeviceError) {
    text = box;
    if (const auto& code = record_.DeviceError()) {
      text += " (device error " + std::to_string(*code) + ")";
    }
    text += record_.LineOf();
  } else if (status == kExitAborted) {
    text = record_.TransferStarted() ? box + record_.LineOf()
           : record_.ResetSentOnce() ? "aborted with ESC during the connection"
                                     : "aborted with ESC before the run began";
  } else if (status == kExitSetupDeclined) {
    text = (!box.empty()             ? box
            : record_.SetupRefused() ? std::string("SETUP REFUSED")
                                     : std::string("SETUP FILE NOT FOUND")) +
           ": " + EscapeForTerminal(record_.SetupFile()) + " " + record_.SetupTroubleText();
  } else if (status == kExitPowerCycleTimeout) {
    text = "no device answered the power-cycle reset in " +
           std::to_string(options_.power_cycle_wait) + " s (" +
           std::to_string(record_.counts().general_resets) + " general resets)";
  } else if (status == kExitDeviceUnavailable && record_.GonePort() >= 0) {
    text = record_.PortName(record_.GonePort()) + " went away" +
           (record_.TransferStarted() ? record_.LineOf(record_.GoneAtLine())
                                      : " during the connection");
  } else if (status == kExitDeviceUnavailable || status == kExitUsage) {
    // The first line of the message says what could not be used, or what was asked wrongly.
    const std::string first = message.substr(0, message.find('\n'));
    text = !Headline(message).empty() ? Headline(message)
           : !first.empty()           ? first
           : status == kExitUsage     ? "usage error"
                                      : "the terminal cannot be used";
  } else if (status == kExitImageChanged && !Headline(message).empty()) {
    // The transfer opened another file than the one checked: the message says what changed.
    text = Headline(message);
  } else if (status == kExitMaxTime) {
    text = "RUN TOOK LONGER THAN --max-time " + DurationText(options_.max_time) + record_.LineOf();
  } else if (EndingSignalOf(status) != 0) {
    text = "ended by " + SignalName(EndingSignalOf(status)) + record_.LineOf();
  } else {
    // No box: what ended the run before the system showed one (the check of a batch run's
    // image) says it in its message.
    text = !box.empty()                 ? box
           : !Headline(message).empty() ? Headline(message)
                                        : "ended with exit status " + std::to_string(status);
    text += record_.LineOf();
  }
  if (dismissed_by_ != 0) text += "; its box was dismissed by " + SignalName(dismissed_by_);
  return text;
}

int Station::Finish(int status, const std::string& message) {
  if (finished_) return status;
  finished_ = true;
  // The power-cycle command ends with the run, before the outcome line; one the device has
  // answered is left a moment to finish, unless a signal ends the run.
  if (command_) command_->End(!record_.InPowerCycle() && EndingSignalOf(status) == 0);
  record_.Finish();
  if (status == kExitAborted && operator_ && operator_->PowerCycleTimedOut()) {
    status = kExitPowerCycleTimeout;
  }
  // A signal that comes while the outcome's box waits for its key ends no transfer: the box
  // had told how it ended.
  if (EndingSignalOf(status) != 0 && record_.Ending()) {
    dismissed_by_ = EndingSignalOf(status);
    status = ExitStatusOf(*record_.Ending());
  }

  std::string outcome = OutcomeText(status, message);
  // What the device got is no longer the file under the image's name: no run that read it
  // so is complete.
  if (image_tap_) image_tap_->Finish();
  // Another file took the pinned image's place after the check: none of it was sent.
  if (image_tap_ && !image_tap_->refusal().empty()) {
    outcome += "; the image under its name changed after the check: " + image_tap_->refusal();
  }
  if (image_tap_ && !image_tap_->change().empty() && !image_tap_->refused()) {
    if (status == kExitComplete) {
      status = kExitImageChanged;
      outcome = "IMAGE CHANGED WHILE IT WAS SENT: " + image_tap_->change() + "; the device took " +
                std::to_string(record_.LinesRead()) + " lines of it and of what took its place";
    } else {
      outcome += "; the image changed while it was being sent: " + image_tap_->change();
    }
  }
  std::string trace_error;
  if (trace_.stream() && !trace_.Close(trace_error)) {
    outcome += "; trace " + EscapeForTerminal(options_.trace) + ": " + trace_error;
    if (status == kExitComplete) status = kExitDeviceUnavailable;
  }
  // The log line first, so that the outcome line, the last on standard error, names every
  // failure that set the status.
  if (log_.is_open()) {
    std::string error;
    if (!log_.Append(RunLogLine(Report(status, outcome, trace_error)), options_.log_timeout * 1000,
                     error)) {
      outcome += "; log " + EscapeForTerminal(options_.log) + ": " + error;
      if (host::EndingBySignal()) {
        // The signal ended the run's end: its status says so, as for any other run it ends.
        status = 128 + host::EndingSignal();
      } else if (status == kExitComplete) {
        status = kExitDeviceUnavailable;
      }
    }
  }
  const std::string image =
      options_.arguments.empty() ? "(no image)" : EscapeForTerminal(options_.arguments[0]);
  std::fprintf(stderr, "flashtx: %s: %s%s\n", image.c_str(), outcome.c_str(), Labels().c_str());
  std::fflush(stderr);
  return status;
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
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) report.host = host;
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
