#include "cli/broken_pipe.h"

namespace cli {

void FailWritesToBrokenPipes() {
  // Windows has no SIGPIPE: a write to a pipe without a reader fails by itself.
}

}  // namespace cli
