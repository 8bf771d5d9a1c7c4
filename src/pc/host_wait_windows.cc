// The machine's wait on Windows: one WaitForMultipleObjectsEx on the handles the backends
// give (an overlapped read's event, the console's input). The wait is alertable, so that the
// console control handler can end it by queueing an APC to the machine's thread: that is the
// Windows form of a signal interrupting ppoll.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include "pc/host_wait.h"

namespace pc {
namespace {

// Milliseconds for a wait of `timeout`, rounded up: a wait that ends before its deadline
// would only be made again at once.
DWORD TimeoutMilliseconds(Nanos timeout) {
  if (timeout == kNever) return INFINITE;
  if (timeout <= 0) return 0;
  const Nanos ms = (timeout + kMillisecond - 1) / kMillisecond;
  return ms >= static_cast<Nanos>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

bool WaitForObjects(const WaitObject* objects, std::size_t count, Nanos timeout, bool* ready) {
  // A wait with a timeout ends on the system timer's tick, 15.6 ms unless a finer one is asked
  // for: the machine's deadlines (the timer's tick, a line's time on the wire) want a
  // millisecond. Asked once; the system takes it back when the process ends.
  static const bool fine_timer = timeBeginPeriod(1) == TIMERR_NOERROR;
  (void)fine_timer;
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  std::size_t slots[MAXIMUM_WAIT_OBJECTS];
  DWORD used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ready[i] = false;
    if (objects[i].Valid() && used < MAXIMUM_WAIT_OBJECTS) {
      handles[used] = objects[i].handle;
      slots[used++] = i;
    }
  }
  const DWORD milliseconds = TimeoutMilliseconds(timeout);
  DWORD result;
  if (used == 0) {
    result = SleepEx(milliseconds, TRUE) == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : WAIT_TIMEOUT;
  } else {
    result = WaitForMultipleObjectsEx(used, handles, FALSE, milliseconds, TRUE);
  }
  if (result == WAIT_IO_COMPLETION) return false;
  if (result == WAIT_TIMEOUT || result == WAIT_FAILED) return true;
  // The wait names the first object that is ready: those before it are not, and those after
  // it are looked at one by one. Every object the backends give stays signalled until it is
  // dealt with (a manual-reset event, the console's input), so looking does not take their
  // state away.
  const DWORD first = result - WAIT_OBJECT_0;
  if (first >= used) return true;
  ready[slots[first]] = true;
  for (DWORD k = first + 1; k < used; ++k) {
    ready[slots[k]] = WaitForSingleObject(handles[k], 0) == WAIT_OBJECT_0;
  }
  return true;
}

}  // namespace pc
