// The files a run writes for a station (the trace, the run log) are never the files it reads
// (the image, its setup file), never each other and never a serial port of the run: judged by
// what their names lead to before anything is opened or created, so that a mistyped command
// line cannot empty the image or the log, append to the setup file or send text to the device.
#pragma once

#include <string>

namespace station {

// The names a run reads and writes: its image, its trace and log (empty when none), and the
// serial devices behind COM1 and COM2 (empty for one that is no file, the simulated device).
struct RunFileNames {
  std::string image;
  std::string trace;
  std::string log;
  std::string devices[2];
};

// False with a message naming both ("flashtx: trace DEMO.PPR is the image DEMO.PPR") when the
// trace or the log names the image or its setup file (there, or about to be created), when
// the log is the trace, or when either is the device of COM1 or COM2: the same file (device
// and inode), the same device (st_rdev of a character device), or, for a file that does not
// exist yet, the same name in the same folder, a dangling symbolic link followed to the name
// it leads to. The setup file is the image's name with its last three characters replaced by
// "cfg", in any letter case, as the setup phase finds it. Only for a command line whose image
// argument is accepted.
bool WrittenFilesSpareTheInputs(const RunFileNames& names, std::string& message);

}  // namespace station
