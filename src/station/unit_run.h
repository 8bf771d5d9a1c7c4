// A board's own data in a run: the options judged before any file is opened, the value taken
// (from --unit, a counter file or a list) once the image has passed its check and before a
// port is opened, and what --check shows of the image as it would be sent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "run/platform_options.h"
#include "station/station.h"
#include "station/unit_data.h"

namespace station {

struct UnitPlan {
  bool active = false;  // --unit-data was given
  UnitDataFormat format;
  std::vector<std::uint8_t> bytes;  // of --unit, known before the run
};

// False with a one-line error (exit 64) when --unit-data or --unit's value for it is wrong.
bool PlanUnit(const PlatformOptions& options, UnitPlan& plan, std::string& error);

// Takes the run's value and has the image tap write it in: -1 when the run goes on, else the
// status it ended with (64 or 74), after station.Finish, with nothing taken.
int TakeUnit(const PlatformOptions& options, const UnitPlan& plan, Station& station);

// What --check adds with --unit-data or --expect-sha256, after each image's report: the
// digest, the value (a counter's or a list's next one, not taken) and the lines as they
// would be sent. The highest status: 7 for a digest other than the expected one.
int CheckUnitAndDigest(const PlatformOptions& options, const UnitPlan& plan, std::FILE* out,
                       std::FILE* errors);

}  // namespace station
