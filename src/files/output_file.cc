/*
 * Holds the parts of writing an output that are the same on every host: the wording for an
 * existing name that may not be replaced, for a run that a signal ends and for a finished file
 * that could not take its name. WriteOutputFile asks for them as it goes.
 */
#include "files/output_file.h"

#include "files/output_file_parts.h"
#include "host/signals.h"

namespace station {

std::string ReasonNotToReplaceKind(NameKind kind) {
  switch (kind) {
    case NameKind::kPlainFile:
      return "";
    case NameKind::kSymbolicLink:
      return "is a symbolic link: give the file it leads to, or remove the link";
    case NameKind::kFolder:
      return "is a folder";
    case NameKind::kFifo:
      return "is a FIFO: the output is written only as a plain file";
    case NameKind::kSocket:
    case NameKind::kDevice:
    case NameKind::kOther:
      break;
  }
  return "is not a plain file: the output is written only as one";
}

bool EndedBySignal(OutputWritten& written) {
  if (!host::EndingBySignal()) return false;
  // 128 plus the signal's number, so signal 2 gives 130.
  written.status = 128 + host::EndingSignal();
  const char* name = SignalAbbreviation(host::EndingSignal());
  // A signal without an abbreviation is given by its number alone.
  written.reason = "not written: ended by signal " + std::to_string(host::EndingSignal()) +
                   (name ? std::string(" (SIG") + name + ")" : "");
  return true;
}

std::string NotPlacedReason(bool taken, const std::string& system_reason) {
  return taken ? "something came to stand under the name while it was written; it is left as it "
                 "is"
               : system_reason;
}

}  // namespace station
