// What the machine waits on between windows: the host's own kind of waitable thing, so that
// the loop blocks in the host's one primitive (ppoll on Linux) until a backend has something
// or the next deadline comes.
#pragma once

#include <cstddef>

#include "pc/clock.h"

namespace pc {

struct WaitObject {
#ifdef _WIN32
  void* handle = nullptr;  // a waitable HANDLE: an overlapped read's event, the console input
  bool Valid() const {
    return handle != nullptr;
  }
#else
  int fd = -1;
  short events = 0;  // poll events: POLLIN, and POLLOUT while output is queued
  bool Valid() const {
    return fd >= 0;
  }
#endif
};

// Waits until at least one of the objects is ready or `timeout` has passed (kNever: no limit;
// 0: only looks), and sets ready[i] for those that are. False when the wait was interrupted
// (a signal came), with nothing marked ready.
bool WaitForObjects(const WaitObject* objects, std::size_t count, Nanos timeout, bool* ready);

}  // namespace pc
