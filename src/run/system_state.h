// Puts every module of the system back in its state at program start: for tests, which run
// the system many times in one process.
#pragma once

void ResetSystemState();
