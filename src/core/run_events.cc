/*
 * Keeps one unowned listener pointer; installing another replaces it, nullptr silences events.
 */
#include "core/run_events.h"

namespace {

RunListener* g_listener = nullptr;

}  // namespace

void SetRunListener(RunListener* listener) {
  g_listener = listener;
}

RunListener* CurrentRunListener() {
  return g_listener;
}
