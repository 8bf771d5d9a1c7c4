/*
 * Closes the trace on destruction, dropping any failure, and words the kept errno.
 */
#include "files/trace_file.h"

#include <cstring>

namespace station {

TraceFile::~TraceFile() {
  std::string ignored;
  Close(ignored);
}

std::string TraceFile::WriteError() const {
  return first_error_ ? std::strerror(first_error_) : "";
}

}  // namespace station
