// The files a run writes for a station (the trace, the run log) are never the files it reads
// (the image, its setup file): judged by their names before anything is opened or created, so
// that a mistyped command line cannot empty the image or append to the setup file.
#pragma once

#include <string>

#include "run/platform_options.h"

namespace station {

// False with a message naming both ("flashtx: trace DEMO.PPR is the image DEMO.PPR") when the
// trace or the log names the image or its setup file: the same file (device and inode), or,
// for a file that does not exist yet, the same name in the same folder. The setup file is the
// image's name with its last three characters replaced by "cfg", in any letter case, as the
// setup phase finds it. Only for a command line whose image argument is accepted.
bool WrittenFilesSpareTheInputs(const PlatformOptions& options, std::string& message);

}  // namespace station
