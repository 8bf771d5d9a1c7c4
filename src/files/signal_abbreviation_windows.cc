#include "files/signal_abbreviation.h"
#include "windows/console_control.h"

namespace station {

const char* SignalAbbreviation(int signal_number) {
  // Ctrl-C and Ctrl-Break interrupt as SIGINT does; a closed console hangs up as a terminal.
  if (signal_number == windows::kInterruptSignal) return "INT";
  if (signal_number == windows::kHangUpSignal) return "HUP";
  return nullptr;
}

}  // namespace station
