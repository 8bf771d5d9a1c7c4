#include "station/outcome.h"

#include <cstdio>

#include "files/exit_signal.h"
#include "files/shown_text.h"
#include "files/signal_abbreviation.h"
#include "run/run_driver.h"

namespace station {
namespace {

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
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
  const char* name = SignalAbbreviation(signal_number);
  return "signal " + std::to_string(signal_number) +
         (name ? std::string(" (SIG") + name + ")" : "");
}

// The outcome of the run itself, from its status.
std::string RunText(const RunTold& told, int status) {
  const std::string& box = told.box;
  const std::string& message = told.message;
  if (status == kExitComplete) {
    return box + ", " + std::to_string(told.lines_read) + " lines in " +
           Seconds(told.transfer_seconds) + " s";
  }
  if (status == kExitDeviceError) {
    std::string text = box;
    if (told.device_error) text += " (device error " + std::to_string(*told.device_error) + ")";
    return text + told.line_of;
  }
  if (status == kExitAborted) {
    return told.transfer_started ? box + told.line_of
           : told.reset_sent     ? "aborted with ESC during the connection"
                                 : "aborted with ESC before the run began";
  }
  if (status == kExitSetupDeclined) {
    return (!box.empty()         ? box
            : told.setup_refused ? std::string("SETUP REFUSED")
                                 : std::string("SETUP FILE NOT FOUND")) +
           ": " + EscapeForTerminal(told.setup_file) + " " + told.setup_trouble;
  }
  if (status == kExitPowerCycleTimeout) {
    return "no device answered the power-cycle reset in " + std::to_string(told.power_cycle_wait) +
           " s (" + std::to_string(told.general_resets) + " general resets)";
  }
  if (status == kExitDeviceUnavailable && !told.gone_port.empty()) {
    return told.gone_port + " went away" +
           (told.transfer_started ? told.gone_line_of : " during the connection");
  }
  if (status == kExitDeviceUnavailable || status == kExitUsage) {
    // The first line of the message says what could not be used, or what was asked wrongly.
    const std::string first = message.substr(0, message.find('\n'));
    return !Headline(message).empty() ? Headline(message)
           : !first.empty()           ? first
           : status == kExitUsage     ? "usage error"
                                      : "the terminal cannot be used";
  }
  if (status == kExitImageChanged && !Headline(message).empty()) {
    // The transfer opened another file than the one checked: the message says what changed.
    return Headline(message);
  }
  if (status == kExitMaxTime) {
    return "RUN TOOK LONGER THAN --max-time " + DurationText(told.max_time) + told.line_of;
  }
  if (EndingSignalOf(status) != 0) {
    return "ended by " + SignalName(EndingSignalOf(status)) + told.line_of;
  }
  // No box: what ended the run before the system showed one (the check of a batch run's
  // image) says it in its message.
  return (!box.empty()                 ? box
          : !Headline(message).empty() ? Headline(message)
                                       : "ended with exit status " + std::to_string(status)) +
         told.line_of;
}

}  // namespace

Outcome OutcomeOf(const RunTold& told) {
  Outcome outcome;
  int status = told.status;
  if (status == kExitAborted && told.power_cycle_timed_out) status = kExitPowerCycleTimeout;
  // A signal that comes while the outcome's box waits for its key ends no transfer: the box
  // had told how it ended.
  if (EndingSignalOf(status) != 0 && told.ending) {
    outcome.dismissed_by = EndingSignalOf(status);
    status = ExitStatusOf(*told.ending);
  }
  std::string text = RunText(told, status);
  if (outcome.dismissed_by != 0) {
    text += "; its box was dismissed by " + SignalName(outcome.dismissed_by);
  }
  // Another file took the pinned image's place after the check: none of it was sent.
  if (!told.image_refusal.empty()) {
    text += "; the image under its name changed after the check: " + told.image_refusal;
  }
  // What the device got is no longer the file under the image's name: no run that read it
  // so is complete.
  if (!told.image_change.empty() && !told.image_refused) {
    if (status == kExitComplete) {
      status = kExitImageChanged;
      text = "IMAGE CHANGED WHILE IT WAS SENT: " + told.image_change + "; the device took " +
             std::to_string(told.lines_read) + " lines of it and of what took its place";
    } else {
      text += "; the image changed while it was being sent: " + told.image_change;
    }
  }
  if (!told.trace_error.empty()) {
    text += "; trace " + EscapeForTerminal(told.trace_name) + ": " + told.trace_error;
    if (status == kExitComplete) status = kExitDeviceUnavailable;
  }
  if (!told.log_error.empty()) {
    text += "; log " + EscapeForTerminal(told.log_name) + ": " + told.log_error;
    if (told.log_signal != 0) {
      // The signal ended the run's end: its status says so, as for any other run it ends.
      status = 128 + told.log_signal;
    } else if (status == kExitComplete) {
      status = kExitDeviceUnavailable;
    }
  }
  outcome.status = status;
  outcome.text = text;
  return outcome;
}

}  // namespace station
