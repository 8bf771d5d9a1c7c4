/*
 * Chooses the input source by terminal check; piped input is read unbuffered, byte by byte.
 */
#include "host/host_stdin.h"

#include <errno.h>
#include <unistd.h>

namespace host {

bool StdinIsTerminal() {
  return isatty(STDIN_FILENO) == 1;
}

int PipeStdin::ReadChar() {
  if (ended_) return pc::kEndOfInput;
  // Unsigned, so byte 0xFF returns 255, not -1.
  unsigned char c = 0;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    // Errors also count as the end, which is final.
    ended_ = true;
    return pc::kEndOfInput;
  }
}

std::unique_ptr<pc::StdinSource> OpenStdin() {
  if (StdinIsTerminal()) return std::make_unique<pc::ConsoleStdin>();
  return std::make_unique<PipeStdin>();
}

}  // namespace host
