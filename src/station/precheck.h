// The check of a batch run's image before the first byte is sent (the reset included): an
// image that the device or the system would refuse ends the run with its problems as event
// lines ("flashtx: problem: TEXT") and in the log, and nothing reaches the device. --no-check
// leaves it out, for a device that takes more than this one.
#pragma once

#include "station/station.h"
#include "station/station_options.h"

namespace station {

// -1 when the run goes on; else the status it ended with, after station.Finish. An image the
// system refuses by its name (none, a wrong extension, a name too long) is left to the system,
// which refuses it before anything is sent.
int PrecheckImage(const StationOptions& options, Station& station);

}  // namespace station
