#include "core/run_events.h"

namespace {

RunListener* g_listener = nullptr;
RunListener* g_system_listener = nullptr;

}  // namespace

void SetRunListener(RunListener* listener) {
  g_listener = listener;
}

RunListener* CurrentRunListener() {
  return g_listener;
}

void SetSystemRunListener(RunListener* listener) {
  g_system_listener = listener;
}

RunListener* SystemRunListener() {
  return g_system_listener;
}
