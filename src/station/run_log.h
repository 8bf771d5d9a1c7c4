// The run log: one JSON object per run, on one line, appended to a file that many stations may
// share. The line is written by a single write() on a descriptor opened with O_APPEND, so
// lines of runs that end at the same moment never interleave.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace station {

// What a log line tells about a run.
struct RunReport {
  std::string mode;   // "batch" or "interactive"
  std::string start;  // RFC 3339 times with the zone
  std::string end;
  double duration_seconds = 0;
  std::string image_path;
  std::optional<long long> image_size;  // empty when the image could not be read
  std::string image_sha256;
  int lines_sent = 0;
  int lines_total = 0;
  std::string port_label;  // empty before a setup was in force
  std::string port_device;
  std::string port_by_id;  // its /dev/serial/by-id/ name, or empty
  std::string setup_file;
  std::string setup[6];  // the six setup fields as the file gives them
  std::string setup_line;
  std::string outcome;
  int exit_status = 0;
  std::optional<int> device_error;
  int line = 0;
  int reset_tries = 0;
  int tries = 0;
  int no_reply = 0;
  int checksum_errors = 0;
  int erase_pauses = 0;
  std::string power_cycle_command;  // empty when none was given
  bool power_cycle_command_started = false;
  std::optional<int> power_cycle_command_status;
  std::string trace_error;
  // What the check before a batch run found wrong with the image ("line 10: checksum ..."),
  // one text a kind of problem; empty when it passed or did not run.
  std::vector<std::string> image_problems;
};

// The report as one JSON line with its line feed.
std::string RunLogLine(const RunReport& report);

class RunLog {
 public:
  RunLog() = default;
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Opens (or creates) the file for appending; false with the system's reason.
  bool Open(const std::string& path, std::string& error);
  bool is_open() const { return fd_ >= 0; }
  // One write of the whole line; false with the reason when it was not written whole.
  bool Append(const std::string& line, std::string& error);

 private:
  int fd_ = -1;
};

// The current time as RFC 3339 with milliseconds and the local zone: 2026-12-22T07:06:08.123+01:00.
std::string Rfc3339Now();
// The file's size and SHA-256 (lower-case hex); false when it is no regular file or unreadable.
bool FileDigest(const std::string& path, long long& size, std::string& sha256);
// The name under /dev/serial/by-id/ that leads to the same device, or empty.
std::string SerialByIdName(const std::string& device);

}  // namespace station
