// A write into a pipe whose reader has gone fails (EPIPE) instead of ending the program, so
// that the command reports it and ends with its own status.
#pragma once

namespace cli {

void FailWritesToBrokenPipes();

}  // namespace cli
