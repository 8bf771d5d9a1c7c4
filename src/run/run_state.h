// The run-wide status words that the phases report through.
#pragma once

#include <cstdint>

// 0 go on; 1 aborted with Esc; 2 creation of the setup file declined (or failed); -1 the
// device sent an error record.
extern std::int16_t AbortState;
// 5 at the start of the tries of one command or line, one less per missing or rejected reply,
// -1 once answered or accepted, 0 when the tries ran out.
extern std::int16_t RetryCount;
