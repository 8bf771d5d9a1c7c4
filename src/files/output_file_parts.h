// What the host parts of WriteOutputFile (output_file_posix.cc, output_file_windows.cc) share:
// why a name's entry may not be replaced, and a run that a signal ends while the file is made.
#pragma once

#include <string>

#include "files/host_file_ops.h"
#include "files/output_file.h"

namespace station {

// Why an existing output of this kind may not be replaced, or empty for a plain file (whose
// write permission the host judges).
std::string ReasonNotToReplaceKind(NameKind kind);

// True when a signal that ends the program came: nothing is put in place, and `written` says
// so with the signal.
bool EndedBySignal(OutputWritten& written);

// The reason when the name could not be given to the finished file: `taken` when something
// came to stand under the name meanwhile.
std::string NotPlacedReason(bool taken, const std::string& system_reason);

}  // namespace station
