// A signal's abbreviated name as the outcome and the log tell it ("HUP" for 1, shown as
// "SIGHUP"). On Windows the only signals a run is ended by are the console's controls, under
// the numbers the machine is told for them.
#pragma once

namespace station {

// The name without its "SIG", or nullptr for a number the host has no name for.
const char* SignalAbbreviation(int signal_number);

}  // namespace station
