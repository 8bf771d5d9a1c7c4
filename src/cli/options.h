// The command line of the program: its options and their spellings, the usage text and the
// help. The options are the station's (station/station_options.h); the system gets only the
// arguments that are not options.
#pragma once

#include <string>

#include "station/station_options.h"

// False with a one-line error when an option is unknown, lacks its value or does not fit the
// others. Argument texts in the error have their control characters escaped.
bool ParseStationOptions(int argc, const char* const* argv, StationOptions& options,
                         std::string& error);

const char* UsageText();
const char* HelpText();
