// A file made without a name in the folder where it is to stand, and linked in under its name
// only once it is whole: nothing half-made ever stands under the name, and whatever ends the
// process before (a signal, SIGKILL, a crash, a file size limit) nothing is left behind at all.
#pragma once

namespace pc {

// A new unnamed file (O_TMPFILE) in the folder of `name`, open for reading and writing; -1
// with errno. UnnamedFilesUnsupported tells an errno that means the file system has none.
int OpenUnnamedBeside(const char* name);
bool UnnamedFilesUnsupported(int error);

// Links the unnamed file in under the name; false with errno (EEXIST when something stands
// there: it is left as it is).
bool LinkUnnamed(int fd, const char* name);

}  // namespace pc
