// What the DOS streams look up when a name is opened: the file in memory that stands in the
// place of a name (dos_provided_file.cc) and the read tap of a name (dos_read_tap.cc).
#pragma once

#include "pc/dos_stream.h"
#include "pc/host_files.h"

namespace pc {

// The in-memory file DosProvideFile put in the place of `name`, or kNoHostFile.
HostFile ProvidedFileFor(const char* name);
// The tap DosSetReadTap set on `name`, or nullptr.
DosReadTap* ReadTapFor(const char* name);

}  // namespace pc
