/*
 * Defines the two status words shared by the phases; both start at 0.
 */
#include "run/run_state.h"

std::int16_t AbortState = 0;
std::int16_t RetryCount = 0;
