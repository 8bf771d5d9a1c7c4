// flashtx --convert INPUT OUTPUT: a toolchain's output written as an image the device takes.
#include <cstdio>

#include "cli/commands.h"
#include "host/signals.h"
#include "tools/image_convert.h"

namespace cli {

int ConvertCommand(const StationOptions& options) {
  // A conversion is a run of its own: a signal ends it with nothing left behind, a file size
  // limit is an error it reports.
  host::InstallSignalHandlers();
  return station::ConvertImage(options.conversion, options.arguments[0], options.arguments[1],
                               stdout, stderr);
}

}  // namespace cli
