// The file a command writes for the user (--convert's image), as objcopy and srec_cat would
// and safer: made unnamed in its folder, checked, and linked in under its name only when it is
// whole, so that no half-made file and no temporary name is ever left behind, whatever ends
// the process. An existing output is replaced only when it is a plain file that the user may
// write, and keeps its mode; a symbolic link, a FIFO, a device, a folder or a read-only file
// under the name is refused with the reason and left as it is.
#pragma once

#include <functional>
#include <string>

namespace station {

// What became of it.
struct OutputWritten {
  int status = 0;                 // 0 written; 74 not written; 128+N a signal ended the writing
  std::string reason;             // why not, for the message after the name
  bool refused_by_check = false;  // `check` refused it: `reason` is its text
};

// Writes `bytes` as the file `path`. `check` is given a path by which the file can be read
// before it has its name; it returns empty to let it be put in place, or why not.
OutputWritten WriteOutputFile(const std::string& path, const std::string& bytes,
                              const std::function<std::string(const std::string&)>& check);

}  // namespace station
