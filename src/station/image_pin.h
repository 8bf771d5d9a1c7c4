// A station pinned to the approved image (--expect-sha256): before a batch run opens a port,
// an image whose SHA-256 is another ends the run with 7 and its digest as a problem, and
// nothing is sent. A stale file under the right name is never flashed.
#pragma once

#include "station/station.h"
#include "station/station_options.h"

namespace station {

// -1 when the run goes on (no digest expected, the expected one, or a file the check and the
// system refuse themselves); else the status it ended with, after station.Finish.
int PinImage(const StationOptions& options, Station& station);

}  // namespace station
