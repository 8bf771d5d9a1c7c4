// Standard input of the program as the virtual PC sees it: the console's typed lines when it
// is the terminal, or plain line reads when it is a pipe or a file.
#pragma once

#include <memory>

#include "pc/stdin_source.h"

namespace host {

bool StdinIsTerminal();

// Reads descriptor 0 a line at a time, without echo; the end of the pipe or file is the end of
// input.
class PipeStdin final : public pc::StdinSource {
 public:
  int ReadChar() override;

 private:
  bool ended_ = false;
};

// The source for this process: ConsoleStdin on a terminal, PipeStdin otherwise.
std::unique_ptr<pc::StdinSource> OpenStdin();

}  // namespace host
