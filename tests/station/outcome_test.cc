// The outcome of a run, from what the run told to the exit status and the outcome line's text:
// each way a run can end, and which status wins when the image, the trace or the log fail at
// its end.
#include "station/outcome.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "run/run_driver.h"

namespace station {
namespace {

// A run that reached line 5 of 20 and whose box is the device's error.
RunTold AtLine5() {
  // The status is left at its default, and the rows for complete runs rely on that: they never set
  // it.
  RunTold told;
  told.box = "WRONG CHECKSUM IN THE LINE";
  told.lines_read = 5;
  // The leading space belongs to the value, so the text can be joined straight onto the box's
  // title.
  told.line_of = " at line 5 of 20";
  told.transfer_started = true;
  told.reset_sent = true;
  return told;
}

// One row of the table: told edits a fresh AtLine5 record, so a row lists only what differs from
// that run. The remaining fields are what OutcomeOf must return for it.
struct Case {
  const char* name;
  std::function<void(RunTold&)> told;
  int status;
  const char* text;
  // It comes last and has a default, so rows without a dismissed box can leave it out.
  int dismissed_by = 0;
};

const Case kCases[] = {
    {"complete",
     [](RunTold& t) {
       t.box = "FILE TRANSFER COMPLETE";
       t.lines_read = 20;
       // The seconds are shown with one decimal, so 2.54 becomes "2.5 s". The line position from
       // AtLine5 is still set but does not appear in a complete run's text.
       t.transfer_seconds = 2.54;
     },
     kExitComplete, "FILE TRANSFER COMPLETE, 20 lines in 2.5 s"},
    {"device error with its code",
     [](RunTold& t) {
       t.status = kExitDeviceError;
       // The code goes in brackets between the box's title and the line. The next row leaves it
       // unset, and the brackets disappear.
       t.device_error = 3;
     },
     kExitDeviceError, "WRONG CHECKSUM IN THE LINE (device error 3) at line 5 of 20"},
    {"device error of an unknown code", [](RunTold& t) { t.status = kExitDeviceError; },
     kExitDeviceError, "WRONG CHECKSUM IN THE LINE at line 5 of 20"},
    {"timeout", [](RunTold& t) { t.status = kExitTimeout; }, kExitTimeout,
     "WRONG CHECKSUM IN THE LINE at line 5 of 20"},
    {"aborted in the transfer",
     [](RunTold& t) {
       t.status = kExitAborted;
       t.box = "TRANSFER ABORTED";
     },
     kExitAborted, "TRANSFER ABORTED at line 5 of 20"},
    {"aborted in the connection",
     [](RunTold& t) {
       t.status = kExitAborted;
       // With no transfer started, the text names the connection instead of the box, although the
       // box from AtLine5 is still set.
       t.transfer_started = false;
       t.line_of.clear();
     },
     kExitAborted, "aborted with ESC during the connection"},
    {"aborted before the run began",
     [](RunTold& t) {
       t.status = kExitAborted;
       t.transfer_started = false;
       // This is the only difference from the row above: without a reset sent, the run counts as
       // not yet begun.
       t.reset_sent = false;
       t.line_of.clear();
     },
     kExitAborted, "aborted with ESC before the run began"},
    {"power-cycle reset unanswered",
     [](RunTold& t) {
       t.status = kExitAborted;
       // The flag turns an aborted status into kExitPowerCycleTimeout. The wait and the reset
       // count below only fill in the text.
       t.power_cycle_timed_out = true;
       t.power_cycle_wait = 30;
       t.general_resets = 12;
     },
     kExitPowerCycleTimeout,
     "no device answered the power-cycle reset in 30 s (12 general resets)"},
    {"setup file not found",
     [](RunTold& t) {
       t.status = kExitSetupDeclined;
       t.box.clear();
       // The name holds a real ESC byte, which must come out as the four visible characters \x1B
       // and not reach the terminal as a control code.
       t.setup_file = "BOOT\x1b.cfg";
       t.setup_trouble = "not created";
     },
     kExitSetupDeclined, "SETUP FILE NOT FOUND: BOOT\\x1B.cfg not created"},
    {"setup refused",
     [](RunTold& t) {
       t.status = kExitSetupDeclined;
       t.box.clear();
       // The status is the same as in the row above, and this flag alone changes the wording from
       // not found to refused.
       t.setup_refused = true;
       t.setup_file = "BOOT.cfg";
       t.setup_trouble = "field 2 (BAUD RATE) is \"09\", not 0 to 4";
     },
     kExitSetupDeclined, "SETUP REFUSED: BOOT.cfg field 2 (BAUD RATE) is \"09\", not 0 to 4"},
    {"port gone in the transfer",
     [](RunTold& t) {
       t.status = kExitDeviceUnavailable;
       t.gone_port = "COM1 (/dev/ttyUSB0)";
       t.gone_line_of = " at line 4 of 20";
     },
     kExitDeviceUnavailable, "COM1 (/dev/ttyUSB0) went away at line 4 of 20"},
    {"port gone in the connection",
     [](RunTold& t) {
       t.status = kExitDeviceUnavailable;
       t.transfer_started = false;
       t.gone_port = "COM1 (/dev/ttyUSB0)";
     },
     kExitDeviceUnavailable, "COM1 (/dev/ttyUSB0) went away during the connection"},
    {"device unavailable with its message",
     [](RunTold& t) {
       t.status = kExitDeviceUnavailable;
       // Only the first line of the message is used, without its "flashtx: " prefix.
       t.message = "flashtx: COM1 (/dev/ttyS0): Permission denied\nflashtx: join dialout";
     },
     kExitDeviceUnavailable, "COM1 (/dev/ttyS0): Permission denied"},
    {"usage error without a message", [](RunTold& t) { t.status = kExitUsage; }, kExitUsage,
     "usage error"},
    {"image changed after the check, told by its message",
     [](RunTold& t) {
       t.status = kExitImageChanged;
       // The message replaces both the box and the line position, which AtLine5 leaves set.
       t.message = "flashtx: IMAGE CHANGED AFTER IT WAS CHECKED: its size";
     },
     kExitImageChanged, "IMAGE CHANGED AFTER IT WAS CHECKED: its size"},
    {"max-time",
     [](RunTold& t) {
       t.status = kExitMaxTime;
       // The limit is given in seconds and shown in minutes: 900 becomes "15 min".
       t.max_time = 900;
     },
     kExitMaxTime, "RUN TOOK LONGER THAN --max-time 15 min at line 5 of 20"},
    {"signal", [](RunTold& t) { t.status = 128 + 15; }, 128 + 15,
     "ended by signal 15 (SIGTERM) at line 5 of 20"},
    {"signal while the ending's box waited",
     [](RunTold& t) {
       t.status = 128 + 1;
       // The transfer had already ended with a device error when the signal came, so that error
       // decides the status. The signal only appears in the text and in dismissed_by.
       t.ending = TransferEnding::kDeviceError;
       t.device_error = 2;
     },
     kExitDeviceError,
     "WRONG CHECKSUM IN THE LINE (device error 2) at line 5 of 20; its box was dismissed by "
     "signal 1 (SIGHUP)",
     1},
    {"image refused before its check: the message names it",
     [](RunTold& t) {
       t.status = kExitImageRefused;
       t.box.clear();
       t.line_of.clear();
       t.message = "flashtx: DEMO.PPR: its SHA-256 is 00, not the expected 11";
     },
     kExitImageRefused, "DEMO.PPR: its SHA-256 is 00, not the expected 11"},
    {"another status without box or message",
     [](RunTold& t) {
       t.status = kExitImageMissing;
       // With the box and the message both empty, the text falls back to the bare number of the
       // status.
       t.box.clear();
       t.line_of.clear();
     },
     kExitImageMissing, "ended with exit status 4"},
    {"pinned image swapped after the check",
     [](RunTold& t) {
       t.status = kExitImageEnded;
       // The refusal is the reason shown, in place of image_change, which is also set. The run had
       // already failed, so its status stays.
       t.image_refusal = "its SHA-256 is 00, not the expected 11";
       t.image_refused = true;
       t.image_change = "its size";
     },
     kExitImageEnded,
     "WRONG CHECKSUM IN THE LINE at line 5 of 20; the image under its name changed after the "
     "check: its SHA-256 is 00, not the expected 11"},
    {"image changed while a complete run sent it",
     [](RunTold& t) {
       // No status is set, so this is a complete run, and the change turns it into
       // kExitImageChanged. A trace name without a trace error adds nothing to the text.
       t.image_change = "its size";
       t.trace_name = "run.trace";
     },
     kExitImageChanged,
     "IMAGE CHANGED WHILE IT WAS SENT: its size; the device took 5 lines of it and of what took "
     "its place"},
    {"image changed while a failed run sent it",
     [](RunTold& t) {
       // Unlike the row above, the run had already failed: it keeps its status and the change is
       // added after the box.
       t.status = kExitTimeout;
       t.image_change = "its size";
     },
     kExitTimeout,
     "WRONG CHECKSUM IN THE LINE at line 5 of 20; the image changed while it was being sent: its "
     "size"},
    {"trace not written: a complete run ends with 74",
     [](RunTold& t) {
       t.box = "FILE TRANSFER COMPLETE";
       t.trace_name = "run.trace";
       // A trace error changes the status only of a run that was otherwise complete, as the next
       // row shows with a timeout.
       t.trace_error = "No space left on device";
     },
     kExitDeviceUnavailable,
     "FILE TRANSFER COMPLETE, 5 lines in 0.0 s; trace run.trace: No space left on device"},
    {"trace not written: a failed run keeps its status",
     [](RunTold& t) {
       t.status = kExitTimeout;
       t.trace_name = "run.trace";
       t.trace_error = "No space left on device";
     },
     kExitTimeout,
     "WRONG CHECKSUM IN THE LINE at line 5 of 20; trace run.trace: No space left on device"},
    {"log not written",
     [](RunTold& t) {
       t.box = "FILE TRANSFER COMPLETE";
       t.log_name = "run.log";
       t.log_error = "timed out after 5 s";
     },
     kExitDeviceUnavailable,
     "FILE TRANSFER COMPLETE, 5 lines in 0.0 s; log run.log: timed out after 5 s"},
    {"log cut short by a signal",
     [](RunTold& t) {
       t.status = kExitTimeout;
       t.log_name = "run.log";
       t.log_error = "interrupted";
       // A signal that interrupts the log outranks even a failed run: the timeout gives way to 128
       // + 15, which is 143. The text still keeps the box and the log's error.
       t.log_signal = 15;
     },
     128 + 15, "WRONG CHECKSUM IN THE LINE at line 5 of 20; log run.log: interrupted"},
};

TEST(OutcomeTest, EachEndingGivesItsStatusAndText) {
  for (const Case& c : kCases) {
    // Each row starts from a new record, so no edit carries over into the next one.
    RunTold told = AtLine5();
    c.told(told);
    const Outcome outcome = OutcomeOf(told);
    // EXPECT lets the loop go on after a mismatch, and the row's name tells which case failed.
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.text, c.text) << c.name;
    EXPECT_EQ(outcome.dismissed_by, c.dismissed_by) << c.name;
  }
}

}  // namespace
}  // namespace station
