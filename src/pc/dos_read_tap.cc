// The tap on one file's reads: the name it watches and whom it tells.
#include <cstdio>
#include <cstring>

#include "pc/dos_files.h"

namespace pc {
namespace {

char tapped_name[512] = {};
DosReadTap* tap = nullptr;

}  // namespace

void DosSetReadTap(const char* name, DosReadTap* read_tap) {
  tap = read_tap;
  std::snprintf(tapped_name, sizeof tapped_name, "%s", read_tap ? name : "");
}

DosReadTap* ReadTapFor(const char* name) {
  return tap && std::strcmp(name, tapped_name) == 0 ? tap : nullptr;
}

}  // namespace pc
