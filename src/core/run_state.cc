#include "core/run_state.h"

std::int16_t AbortState = 0;
std::int16_t RetryCount = 0;
char SetupFileName[kNameSize];
pc::DosStream* ImageStream = nullptr;
