// The outcome of a run: from what the run told (how it ended, what its record noted, what the
// image tap, the trace and the log found at its end) to the exit status the program ends with
// and the outcome line's text. One pure function, so that every rule of which status wins
// stands in one place.
#pragma once

#include <optional>
#include <string>

#include "core/run_events.h"

namespace station {

struct RunTold {
  int status = 0;       // the system's exit status, or the one that ended the run early
  std::string message;  // the message that ended the run, as printed (may be empty)
  bool power_cycle_timed_out = false;    // a batch run's power-cycle reset got no answer
  std::optional<TransferEnding> ending;  // how the transfer ended, once it did

  // From the run record.
  std::string box;                  // the last message box, without its padding
  long lines_read = 0;              // the line the transfer reached
  double transfer_seconds = 0;      // from the first line to the last reply
  std::string line_of;              // " at line 5 of 20", empty before the transfer
  std::optional<int> device_error;  // the error record's code, 1 to 7
  bool transfer_started = false;
  bool reset_sent = false;
  bool setup_refused = false;  // a batch run's setup held a field the editor cannot write
  std::string setup_file;      // as the record names it (not yet escaped)
  std::string setup_trouble;   // why the setup file could not be used, or empty
  int general_resets = 0;
  std::string gone_port;     // "COM1 (/dev/ttyUSB0)" when a port went away, else empty
  std::string gone_line_of;  // " at line 5 of 20" for the line it went away at

  // From the options.
  int power_cycle_wait = 0;
  long long max_time = 0;

  // At the run's end.
  std::string image_refusal;   // the pinned image's place was taken after the check
  std::string image_change;    // the image changed while it was being sent
  bool image_refused = false;  // the transfer's open found another file: nothing was sent
  std::string trace_name;      // the trace's name, and why it could not be written, or empty
  std::string trace_error;
  std::string log_name;  // the log's name, and why its line could not be written, or empty
  std::string log_error;
  int log_signal = 0;  // a signal that ended the run while its log line was written
};

struct Outcome {
  int status = 0;
  std::string text;      // without the image's name before it and the labels after it
  int dismissed_by = 0;  // the signal that dismissed the box that told the ending, or 0
};

Outcome OutcomeOf(const RunTold& told);

}  // namespace station
