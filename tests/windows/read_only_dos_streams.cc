// Until the DOS streams build for Windows, the Windows tests read their files through streams
// of their own: "r" and "r+" read a file whole into memory, with the streams' text rules (CR LF
// reads as LF, Ctrl-Z ends the data); nothing is written, and a file cannot be created. Enough
// for a run whose setup file and image are there.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pc/dos_stream.h"

namespace pc {

struct DosStream {
  std::string data;
  std::size_t at = 0;
};

namespace {

std::vector<DosStream*>& Open() {
  static std::vector<DosStream*> streams;
  return streams;
}

}  // namespace

DosStream* DosOpen(const char* name, const char* mode) {
  if (std::strcmp(mode, "r") != 0 && std::strcmp(mode, "r+") != 0) {
    errno = EROFS;
    return nullptr;
  }
  std::FILE* file = std::fopen(name, "rb");
  if (!file) return nullptr;
  auto* stream = new DosStream();
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    stream->data.append(buffer, n);
  }
  std::fclose(file);
  const std::size_t end = stream->data.find(static_cast<char>(kCtrlZ));
  if (end != std::string::npos) stream->data.resize(end);
  Open().push_back(stream);
  return stream;
}

DosEntry DosLookUp(const char* name) {
  std::FILE* file = std::fopen(name, "rb");
  if (!file) return DosEntry::kMissing;
  std::fclose(file);
  return DosEntry::kPlainFile;
}

bool DosFindExtensionCase(const char*, char*, std::size_t) {
  return false;
}

int DosGetc(DosStream* stream) {
  if (!stream || stream->at >= stream->data.size()) return kEndOfFile;
  const char c = stream->data[stream->at++];
  if (c == '\r' && stream->at < stream->data.size() && stream->data[stream->at] == '\n') {
    return stream->data[stream->at++];
  }
  return static_cast<unsigned char>(c);
}

bool DosWrite(DosStream*, const char*, std::size_t) {
  return false;
}

bool DosPutc(DosStream*, int) {
  return false;
}

TokenRead DosReadToken(DosStream* stream, char* destination, std::size_t capacity) {
  int c = DosGetc(stream);
  while (c != kEndOfFile && std::isspace(c)) c = DosGetc(stream);
  if (c == kEndOfFile) return TokenRead::kEnd;
  std::size_t stored = 0;
  while (c != kEndOfFile && !std::isspace(c)) {
    if (stored + 1 < capacity) destination[stored++] = static_cast<char>(c);
    c = DosGetc(stream);
  }
  if (c != kEndOfFile) --stream->at;  // the blank that ended it stays unread
  if (capacity > 0) destination[stored] = '\0';
  return TokenRead::kToken;
}

bool DosRewind(DosStream* stream) {
  if (stream) stream->at = 0;
  return stream != nullptr;
}

bool DosFlush(DosStream* stream) {
  return stream != nullptr;
}

bool DosClose(DosStream* stream) {
  auto& streams = Open();
  for (auto it = streams.begin(); it != streams.end(); ++it) {
    if (*it == stream) {
      streams.erase(it);
      delete stream;
      return true;
    }
  }
  return false;
}

int DosCloseAll() {
  auto& streams = Open();
  const int count = static_cast<int>(streams.size());
  for (DosStream* stream : streams) delete stream;
  streams.clear();
  return count;
}

}  // namespace pc
