/*
 * Turns the wait objects into one ppoll call, whose timeout is absent for kNever and at least zero
 * otherwise.
 */
#include <poll.h>

#include "pc/host_wait.h"

namespace pc {

bool WaitForObjects(const WaitObject* objects, std::size_t count, Nanos timeout, bool* ready) {
  constexpr std::size_t kMost = 8;
  pollfd fds[kMost];
  if (count > kMost) count = kMost;
  for (std::size_t i = 0; i < count; ++i) {
    fds[i] = pollfd{objects[i].fd, objects[i].events, 0};
    ready[i] = false;
  }
  timespec span{};
  timespec* limit = nullptr;
  if (timeout != kNever) {
    span = ToTimespec(timeout < 0 ? 0 : timeout);
    limit = &span;
  }
  if (ppoll(fds, count, limit, nullptr) < 0) return false;
  // An error or a hang-up also sets revents, so it counts as ready without being asked for.
  for (std::size_t i = 0; i < count; ++i) ready[i] = fds[i].revents != 0;
  return true;
}

}  // namespace pc
