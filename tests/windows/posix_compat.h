// What the shared unit tests take from POSIX and the Windows C library lacks, made of what it
// has. Included before every source of the Windows unit tests.
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// mkdtemp: a new folder from a pattern ending in XXXXXX, or nullptr with errno.
inline char* mkdtemp(char* pattern) {
  for (int tries = 0; tries < 100; ++tries) {
    char* tail = pattern + std::strlen(pattern) - 6;
    for (int i = 0; i < 6; ++i) tail[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[std::rand() % 36];
    if (_mkdir(pattern) == 0) return pattern;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}
#endif
