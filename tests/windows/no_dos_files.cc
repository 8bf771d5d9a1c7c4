// Until the DOS streams build for Windows, the Windows unit tests link against streams that
// find no file at all: the tests that run here need none.
#include <cerrno>

#include "pc/dos_stream.h"

namespace pc {

DosStream* DosOpen(const char*, const char*) {
  errno = ENOENT;
  return nullptr;
}
DosEntry DosLookUp(const char*) {
  return DosEntry::kMissing;
}
bool DosFindExtensionCase(const char*, char*, std::size_t) {
  return false;
}
int DosGetc(DosStream*) {
  return kEndOfFile;
}
bool DosWrite(DosStream*, const char*, std::size_t) {
  return false;
}
bool DosPutc(DosStream*, int) {
  return false;
}
TokenRead DosReadToken(DosStream*, char*, std::size_t) {
  return TokenRead::kEnd;
}
bool DosRewind(DosStream*) {
  return false;
}
bool DosFlush(DosStream*) {
  return false;
}
int DosCloseAll() {
  return 0;
}

}  // namespace pc
