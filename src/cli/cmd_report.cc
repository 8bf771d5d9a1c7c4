// flashtx report LOG...: the yield of the runs a log holds.
#include <cstdio>

#include "cli/commands.h"
#include "tools/yield_report.h"

namespace cli {

int ReportCommand(int argc, const char* const* argv) {
  return station::ReportCommand(argc, argv, stdout, stderr);
}

}  // namespace cli
