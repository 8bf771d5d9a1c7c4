#include "station/station.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "protocol/protocol.h"
#include "run/run_driver.h"
#include "setup/setup_record.h"
#include "station/watched_link.h"

namespace station {
namespace {

Station* g_station = nullptr;

// The code of the device's error record, as the transfer read it at the reply's position 9.
std::optional<int> DeviceErrorCode() {
  const char code = ReplyLine[9];
  if (code < '0' || code > '9') return std::nullopt;
  return code - '0';
}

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

std::string Or(const std::string& text, const char* fallback) {
  return text.empty() ? fallback : text;
}

}  // namespace

Station::Station(const PlatformOptions& options, const pc::Clock& clock)
    : options_(options),
      clock_(clock),
      watch_(clock, options.batch ? stderr : nullptr),
      start_time_(Rfc3339Now()),
      start_(clock.Now()) {
  watch_.SetDevices(options.com[0], options.com[1]);
  if (!options.power_cycle_command.empty()) {
    command_ = std::make_unique<PowerCycleCommand>(
        options.power_cycle_command, options.batch,
        [this](const char* kind, const std::string& text) { watch_.Event(kind, text); });
    watch_.SetPowerCycleCommand(command_.get());
  }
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
                                                  std::unique_ptr<pc::SerialBackend> backend) {
  return std::make_unique<WatchedLink>(std::move(backend), port, watch_);
}

std::unique_ptr<pc::ConsoleBackend> Station::Console(std::unique_ptr<pc::ConsoleBackend> terminal) {
  const pc::Nanos wait = options_.batch ? options_.power_cycle_wait * pc::kSecond : 0;
  auto console = std::make_unique<WatchedConsole>(watch_, std::move(terminal), wait);
  console_ = console.get();
  return console;
}

std::unique_ptr<pc::StdinSource> Station::OperatorInput() {
  return std::make_unique<OperatorStdin>(watch_, options_.create_setup);
}

void Station::InstallFailHandler(pc::Machine& machine) {
  g_station = this;
  machine.SetFailHandler(&FailHandler);
}

std::string Station::LineOf() const {
  if (!watch_.TransferStarted()) return "";
  std::string text = " at line " + std::to_string(watch_.LastLine());
  if (watch_.LinesTotal() > 0) text += " of " + std::to_string(watch_.LinesTotal());
  return text;
}

std::string Station::OutcomeText(int status, const std::string& message) const {
  const std::string& box = watch_.LastBox();
  std::string text;
  if (status == kExitComplete) {
    const pc::Nanos took = watch_.LastReplyAt() - watch_.TransferStart();
    text = Or(box, "FILE TRANSFER COMPLETE") + ", " + std::to_string(watch_.LastLine()) +
           " lines in " + Seconds(took > 0 ? took : 0) + " s";
  } else if (status == kExitDeviceError) {
    text = Or(box, "DEVICE ERROR");
    if (const auto code = DeviceErrorCode()) {
      text += " (device error " + std::to_string(*code) + ")";
    }
    text += LineOf();
  } else if (status == kExitAborted) {
    text = watch_.TransferStarted() ? Or(box, "PROGRAMMATION ABORTED") + LineOf()
                                    : "aborted with ESC during the connection";
  } else if (status == kExitSetupDeclined) {
    text =
        Or(box, kSetupNotFoundText.text) + ": " + EscapeForTerminal(SetupFileName) + " not created";
    // The system asks about a file it could not open as a missing one: the reason.
    const std::string trouble = SetupFileTrouble();
    if (!trouble.empty()) text += " (" + trouble + ")";
  } else if (status == kExitPowerCycleTimeout) {
    text = "no device answered the power-cycle reset in " +
           std::to_string(options_.power_cycle_wait) + " s (" +
           std::to_string(watch_.counts().general_resets) + " general resets)";
  } else if (status == kExitDeviceUnavailable || status == kExitUsage) {
    // The first line of the message says what could not be used, or what was asked wrongly.
    const std::string first = message.substr(0, message.find('\n'));
    text = first.rfind("flashtx: ", 0) == 0
               ? first.substr(9)
               : Or(first, status == kExitUsage ? "usage error" : "the terminal cannot be used");
  } else if (status > 128 && status < 192) {
    const int signal_number = status - 128;
    const char* name = sigabbrev_np(signal_number);
    text = "ended by signal " + std::to_string(signal_number) +
           (name ? std::string(" (SIG") + name + ")" : "") + LineOf();
  } else {
    text = Or(box, ("ended with exit status " + std::to_string(status)).c_str()) + LineOf();
  }
  if (watch_.GonePort() >= 0 && status != kExitComplete) {
    text += ": " + watch_.PortName(watch_.GonePort()) + " went away";
  }
  return text;
}

int Station::Finish(int status, const std::string& message) {
  if (finished_) return status;
  finished_ = true;
  // The power-cycle command ends with the run, before the outcome line; one the device has
  // answered is left a moment to finish, unless a signal ends the run.
  if (command_) command_->End(!watch_.InPowerCycle() && !(status > 128 && status < 192));
  watch_.Finish();
  if (status == kExitAborted && console_ && console_->PowerCycleTimedOut()) {
    status = kExitPowerCycleTimeout;
  }

  std::string outcome = OutcomeText(status, message);
  std::string trace_error;
  if (trace_.stream() && !trace_.Close(trace_error)) {
    outcome += "; trace " + EscapeForTerminal(options_.trace) + ": " + trace_error;
    if (status == kExitComplete) status = kExitDeviceUnavailable;
  }
  const std::string image =
      options_.arguments.empty() ? "(no image)" : EscapeForTerminal(options_.arguments[0]);
  std::fprintf(stderr, "flashtx: %s: %s\n", image.c_str(), outcome.c_str());

  if (log_.is_open()) {
    RunReport report;
    report.mode = options_.batch ? "batch" : "interactive";
    report.start = start_time_;
    report.end = Rfc3339Now();
    report.duration_seconds = static_cast<double>(clock_.Now() - start_) / pc::kSecond;
    if (!options_.arguments.empty()) {
      report.image_path = options_.arguments[0];
      long long size = 0;
      if (FileDigest(report.image_path, size, report.image_sha256)) report.image_size = size;
    }
    report.lines_sent = watch_.LastLine();
    report.lines_total = watch_.LinesTotal();
    const int port = watch_.SetupPort();
    if (port >= 0) {
      report.port_label = kPortLabels[port];
      report.port_device = options_.com[port];
      report.port_by_id = SerialByIdName(options_.com[port]);
    }
    if (SetupRecord[0][0] != 0) {
      report.setup_file = SetupFileName;
      for (int field = 0; field < kSetupFieldCount; ++field)
        report.setup[field] = SetupRecord[field];
      report.setup_line = watch_.SetupLine();
    }
    report.outcome = outcome;
    report.exit_status = status;
    if (status == kExitDeviceError) report.device_error = DeviceErrorCode();
    report.line = watch_.LastLine();
    const TryCounts& counts = watch_.counts();
    report.reset_tries = counts.reset_tries;
    report.tries = counts.line_sends;
    report.no_reply = counts.no_reply;
    report.checksum_errors = counts.checksum_errors;
    report.erase_pauses = counts.erase_pauses;
    if (command_) {
      report.power_cycle_command = command_->command();
      report.power_cycle_command_started = command_->started();
      report.power_cycle_command_status = command_->status();
      report.power_cycle_command_signal = command_->signal();
    }
    report.trace_error = trace_error;
    std::string error;
    if (!log_.Append(RunLogLine(report), error)) {
      std::fprintf(stderr, "flashtx: log %s: %s\n", EscapeForTerminal(options_.log).c_str(),
                   error.c_str());
      if (status == kExitComplete) status = kExitDeviceUnavailable;
    }
  }
  std::fflush(stderr);
  return status;
}

}  // namespace station
