/*
 * Closes the DOS streams first, then calls each module's own reset, so that streams are closed
 * before any state referring to them is reset.
 */
#include "run/system_state.h"

#include "core/run_state.h"
#include "pc/dos_stream.h"
#include "protocol/protocol.h"
#include "run/run_driver.h"
#include "serial/port_profile.h"
#include "serial/serial_driver.h"
#include "serial/tick_timer.h"
#include "setup/setup_record.h"

void ResetSystemState() {
  pc::DosCloseAll();
  ResetRunWideState();
  ResetRunDriverState();
  ResetSetupState();
  ResetPortProfileState();
  ResetSerialDriverState();
  ResetTickTimerState();
  ResetProtocolState();
}
