// Windows has no memory stream: the stream writes the PC's file in memory (a temporary file
// deleted on close), which is read back through the same stream.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "pc/host_files.h"
#include "station/unit_run.h"

namespace station {

MemoryFile::MemoryFile() {
  const pc::HostFile file = pc::InMemoryHostFile("", 0);
  if (file == pc::kNoHostFile) return;
  stream_ = _fdopen(file, "w+b");
  if (stream_ == nullptr) pc::CloseHostFile(file);
}

MemoryFile::~MemoryFile() {
  if (stream_ != nullptr) std::fclose(stream_);
}

std::string MemoryFile::Text() {
  if (stream_ == nullptr) return {};
  std::fflush(stream_);
  const long end = std::ftell(stream_);
  std::string text(end > 0 ? static_cast<std::size_t>(end) : 0, '\0');
  std::rewind(stream_);
  text.resize(std::fread(text.data(), 1, text.size(), stream_));
  // Writing goes on at the end.
  std::fseek(stream_, 0, SEEK_END);
  return text;
}

}  // namespace station
