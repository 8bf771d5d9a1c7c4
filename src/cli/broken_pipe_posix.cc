/*
 * Ignores SIGPIPE for the whole process; programs it executes inherit that.
 */
#include <signal.h>

#include "cli/broken_pipe.h"

namespace cli {

void FailWritesToBrokenPipes() {
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace cli
