// An exit status that tells a signal ended the run: 128 + the signal's number, as a shell
// gives it, for the outcome line, the log and the yield report alike.
#pragma once

namespace station {

// The signal an exit status tells, or 0 when it tells none.
inline int EndingSignalOf(int status) {
  return status > 128 && status < 192 ? status - 128 : 0;
}

}  // namespace station
