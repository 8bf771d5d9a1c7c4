// What the run log's host parts (run_log_posix.cc, run_log_windows.cc) and its shared part
// give each other.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace station {

// The local time of `seconds`, and its offset from UTC in minutes (east positive).
long LocalTime(std::time_t seconds, std::tm& local);

// Why a line could not be appended, with how much of it was written when some was.
std::string PartlyWrittenLine(std::string reason, std::size_t done, std::size_t length);

}  // namespace station
