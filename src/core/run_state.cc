/*
 * Reset assigns in place, so the header's reference names stay valid.
 */
#include "core/run_state.h"

RunWideState RunWide;

void ResetRunWideState() {
  RunWide = {};
}
