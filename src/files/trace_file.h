// The wire trace's file: a stdio stream over a file opened for writing, which remembers the
// first write that failed and why (a full disk, /dev/full), so that a lost trace is reported
// instead of passing unseen.
#pragma once

#include <cstdio>
#include <string>

namespace station {

class TraceFile {
 public:
  TraceFile() = default;
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Creates or empties the file, a FIFO without waiting for a reader; false with the system's
  // reason when it cannot be opened (a FIFO without a reader among them).
  bool Open(const std::string& path, std::string& error);
  std::FILE* stream() const { return stream_; }
  // Flushes and closes; false with the reason when some of the trace could not be written.
  bool Close(std::string& error);

 private:
  // The reason of the first failed write so far, or empty.
  std::string WriteError() const;
  static ssize_t Write(void* cookie, const char* data, std::size_t size);
  static int CloseCookie(void* cookie);

  std::FILE* stream_ = nullptr;
  int fd_ = -1;
  int first_error_ = 0;
};

}  // namespace station
