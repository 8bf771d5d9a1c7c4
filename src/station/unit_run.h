// A board's own data in a run: the options judged before any file is opened, the value taken
// (from --unit, a counter file or a list) once the image has passed its check and before a
// port is opened, and what --check shows of the image as it would be sent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "files/unit_data.h"
#include "station/station.h"
#include "station/station_options.h"

namespace station {

struct UnitPlan {
  bool active = false;  // --unit-data was given
  UnitDataFormat format;
  std::vector<std::uint8_t> bytes;  // of --unit, known before the run
};

// False with a one-line error (exit 64) when --unit-data or --unit's value for it is wrong.
bool PlanUnit(const StationOptions& options, UnitPlan& plan, std::string& error);

// Takes the run's value and has the image tap write it in: -1 when the run goes on, else the
// status it ended with (64 or 74), after station.Finish, with nothing taken.
int TakeUnit(const StationOptions& options, const UnitPlan& plan, Station& station);

// What --check adds with --unit-data or --expect-sha256, after each image's report: the
// digest, the value (a counter's or a list's next one, not taken) and the lines as they
// would be sent. The highest status: 7 for a digest other than the expected one.
int CheckUnitAndDigest(const StationOptions& options, const UnitPlan& plan, std::FILE* out,
                       std::FILE* errors);

// A stream in memory, for output to be joined with another's before it is printed: a memory
// stream on Linux, a temporary file that the system keeps in its cache on Windows.
class MemoryFile {
 public:
  MemoryFile();
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::FILE* stream() { return stream_; }
  // What was written so far.
  std::string Text();

 private:
  std::FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
};

// The check's JSON lines, one an image, each with the fields of the `added` line of the same
// image joined in; a line of either that does not read is printed as it is. False when the
// output could not be written.
bool PrintJoinedJsonLines(const std::string& check, const std::string& added, std::FILE* out);

}  // namespace station
