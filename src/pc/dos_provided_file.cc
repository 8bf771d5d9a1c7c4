// The file in memory that takes the place of a name: settings given on the command line, which
// no file on disk is to hold or to lose.
#include <cstdio>
#include <cstring>

#include "pc/dos_files.h"

namespace pc {
namespace {

struct ProvidedFile {
  char name[512] = {};
  HostFile file = kNoHostFile;
};
ProvidedFile provided;

}  // namespace

bool DosProvideFile(const char* name, const char* content, std::size_t length) {
  if (std::strlen(name) >= sizeof provided.name) return false;
  const HostFile file = InMemoryHostFile(content, length);
  if (file == kNoHostFile) return false;
  if (provided.file != kNoHostFile) CloseHostFile(provided.file);
  provided.file = file;
  std::snprintf(provided.name, sizeof provided.name, "%s", name);
  return true;
}

HostFile ProvidedFileFor(const char* name) {
  return provided.file != kNoHostFile && std::strcmp(name, provided.name) == 0 ? provided.file
                                                                               : kNoHostFile;
}

}  // namespace pc
