// The yield report as one self-contained HTML page: the yield over time and the failures by
// cause drawn as inline SVG, and the tables by image, station and hour. No script, no style
// sheet or font from elsewhere: it reads the same in any browser, offline, as a mail's
// attachment.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace station {

// The page of `report` (the object flashtx report --json prints) in a file at `path`; false
// with the system's reason.
bool WriteYieldPage(const std::string& path, const nlohmann::ordered_json& report,
                    std::string& reason);
// The page's text.
std::string YieldPage(const nlohmann::ordered_json& report);
// The failures of a report's "failures" object as (runs, cause), the most first, causes of as
// many runs in the order of their names.
std::vector<std::pair<long, std::string>> CausesByCount(const nlohmann::ordered_json& failures);

}  // namespace station
