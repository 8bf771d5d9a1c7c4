// The shift's yield from the run log alone (flashtx report LOG...): per image digest, per
// station (host and tag) and per hour of the runs' start, the runs, the boards (distinct
// units), the first-pass yield (boards whose first run was complete), the final yield (boards
// with a complete run), the failures by cause and by line, and the retries and missing replies
// per thousand lines sent. A table on standard output, --json, or --html FILE: one page with
// the yield over time and the failures by cause drawn as SVG, no script, nothing fetched.
//
// The log is read a line at a time: memory grows with the boards (a few dozen bytes each) and
// the groups, never with the runs. A board is the log's "unit"; a run without one is a board
// of its own. A board's first run is its first in the order of the logs as given; its groups
// (image, station, hour) are those of that run.
#pragma once

#include <cstdio>

namespace station {

// argv[0] is "report". Returns 0, 64 for a wrong option, 74 when a log cannot be read or the
// report cannot be written.
int ReportCommand(int argc, const char* const* argv, std::FILE* out, std::FILE* errors);

}  // namespace station
