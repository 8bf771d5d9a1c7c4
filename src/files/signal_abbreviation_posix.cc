/*
 * Asks glibc, which returns null for a number it doesn't know.
 */
#include <string.h>

#include "files/signal_abbreviation.h"

namespace station {

const char* SignalAbbreviation(int signal_number) {
  return sigabbrev_np(signal_number);
}

}  // namespace station
