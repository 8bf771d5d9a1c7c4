// The name of the machine the station runs on, for the run's log line.
#pragma once

#include <string>

namespace station {

// The host's name, empty when the system does not give it.
std::string HostName();

}  // namespace station
