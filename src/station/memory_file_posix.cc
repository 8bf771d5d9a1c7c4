/*
 * Gathers a stream's output in a heap buffer through open_memstream.
 */
#include <cstdlib>

#include "station/unit_run.h"

namespace station {

MemoryFile::MemoryFile() : stream_(open_memstream(&buffer_, &size_)) {}

MemoryFile::~MemoryFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  std::free(buffer_);
}

std::string MemoryFile::Text() {
  if (stream_ == nullptr) return {};
  // The flush brings buffer_ and size_ up to date.
  std::fflush(stream_);
  return std::string(buffer_, size_);
}

}  // namespace station
