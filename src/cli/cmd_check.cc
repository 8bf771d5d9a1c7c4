// flashtx --check IMAGE...: each image judged as the device would take it, nothing sent; with
// --unit-data or --expect-sha256, what the board's data and the digest make of it too.
#include <algorithm>
#include <cstdio>
#include <string>

#include "cli/broken_pipe.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "pc/machine.h"
#include "run/run_driver.h"
#include "station/unit_run.h"
#include "tools/image_check.h"
#include "tools/image_report.h"

namespace cli {

int CheckCommand(const StationOptions& options) {
  station::UnitPlan unit_plan;
  if (!PlanUnitOrTell(options, unit_plan)) return kExitUsage;
  // A report into a pipe that closed early fails with EPIPE and ends with 74, as a run's
  // output that cannot be written does.
  FailWritesToBrokenPipes();
  if (!unit_plan.active && options.expect_sha256.empty()) {
    return station::CheckImages(options.arguments, options.json, stdout, stderr);
  }
  if (!options.json) {
    const int checked = station::CheckImages(options.arguments, false, stdout, stderr);
    return std::max(checked, station::CheckUnitAndDigest(options, unit_plan, stdout, stderr));
  }
  // One JSON object an image: what the board's data and the digest add joins the check's.
  station::MemoryFile check;
  station::MemoryFile unit;
  const int checked = station::CheckImages(options.arguments, true, check.stream(), stderr);
  const int added = station::CheckUnitAndDigest(options, unit_plan, unit.stream(), stderr);
  if (!station::PrintJoinedJsonLines(check.Text(), unit.Text(), stdout)) {
    return pc::kDeviceUnavailableStatus;
  }
  return std::max(checked, added);
}

}  // namespace cli
