// The run log: one JSON object per run, on one line, appended to a file that many stations may
// share. The line is written on a descriptor opened with O_APPEND, in one write() as a rule,
// under an advisory lock that the stations take in turn, so lines of runs that end at the same
// moment never interleave; a write that stops part-way is continued with the rest, and a log
// left ending inside a line (a disk that was full) gets a line end before the next line, so
// one cut line costs only itself. Texts that are not UTF-8 (file names are bytes) are written
// in an escaped form, losslessly.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace station {

// What a log line tells about a run.
struct RunReport {
  std::string mode;  // "batch" or "interactive"
  std::string host;  // the machine's name
  std::string tag;   // --tag, or empty
  std::string unit;  // --unit, or the value a counter or a list gave, or empty
  // A board's own data written into the image: where and how ("0x0100-0x0103 be4"), where its
  // value came from ("given", "counter", "list") and the file, whether any byte of it was sent
  // (once it was, the value is the board's), and the digest of the image as it was sent.
  std::string unit_data;
  std::string unit_source;
  std::string unit_file;
  bool unit_spent = false;
  std::string sent_sha256;
  std::string start;  // RFC 3339 times with the zone
  std::string end;
  double duration_seconds = 0;
  std::string image_path;
  std::string image_absolute_path;      // empty when it cannot be made
  std::optional<long long> image_size;  // empty when the image could not be read
  std::string image_sha256;
  // How the image changed while it was sent or since the batch check read it; empty when
  // it did not.
  std::string image_change;
  std::optional<long> start_address;  // of the end record the transfer sent
  long lines_sent = 0;
  long lines_total = 0;
  std::string port_label;  // empty before a setup was in force
  std::string port_device;
  std::string port_by_id;  // its /dev/serial/by-id/ name, or empty
  std::string setup_file;
  std::string setup[6];  // the six setup fields as the file gives them
  std::string setup_line;
  std::string outcome;
  int exit_status = 0;
  std::optional<int> device_error;
  long line = 0;
  int reset_tries = 0;
  long tries = 0;
  long no_reply = 0;
  long checksum_errors = 0;
  long erase_pauses = 0;
  long received_early = 0;                 // bytes that came in while a line was leaving, dropped
  long owed_waits = 0;                     // waits for replies owed to earlier sends of a line
  std::string port_gone;                   // the label of the port that went away, or empty
  long port_gone_line = 0;                 // the line the transfer had reached then (0 before it)
  std::optional<int> dismissed_by_signal;  // the signal that dismissed the outcome's box
  std::string power_cycle_command;         // empty when none was given
  bool power_cycle_command_started = false;
  std::optional<int> power_cycle_command_status;  // its exit status, when it exited
  std::optional<int> power_cycle_command_signal;  // the signal that ended it
  std::string trace_error;
  // What the check before a batch run found wrong with the image ("line 10: checksum ..."),
  // one text a kind of problem; empty when it passed or did not run.
  std::vector<std::string> image_problems;
};

// The report as one JSON line with its line feed. A text field whose value is not UTF-8 holds
// EscapeNonUtf8 of it and gets a companion "FIELD_escaped": true.
std::string RunLogLine(const RunReport& report);

bool IsUtf8(const std::string& text);
// Each byte that is no part of a well-formed UTF-8 character becomes \xHH and each backslash
// \\; the rest stays as it is, so the original bytes can be read back from it.
std::string EscapeNonUtf8(const std::string& text);

class RunLog {
 public:
  RunLog() = default;
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Opens (or creates) the file for appending, a FIFO without waiting for a reader (a FIFO
  // without one is refused at once); false with the system's reason.
  bool Open(const std::string& path, std::string& error);
  bool is_open() const { return fd_ >= 0; }
  // Writes the whole line, waiting for room in a FIFO and for the other stations' lock at most
  // `timeout_ms` in all, and not once a signal ends the run; false with the reason and how
  // much was written when it could not be written whole.
  bool Append(const std::string& line, int timeout_ms, std::string& error);

 private:
  bool EndsInsideALine() const;

  int fd_ = -1;
  int read_fd_ = -1;  // the same file for reading, where it may be read
  bool plain_file_ = false;
};

// The current time as RFC 3339 with milliseconds and the local zone: 2026-12-22T07:06:08.123+01:00.
std::string Rfc3339Now();
// The name under /dev/serial/by-id/ that leads to the same device, or empty.
std::string SerialByIdName(const std::string& device);

}  // namespace station
