// The counter or list file of unit_counter.cc as the host keeps it: opened and locked (shared
// to look, exclusive to take) until this goes, read whole, and replaced durably by a new file
// that takes its name in one step. Linux's in unit_counter_posix.cc (flock, pread, mkostemp and
// rename, the folder synced), Windows's in unit_counter_windows.cc (LockFileEx, ReadFile at
// offsets, a new file beside it moved over it with the write going through).
#pragma once

#include <string>

namespace station {

class LockedUnitFile {
 public:
  LockedUnitFile() = default;
  ~LockedUnitFile();
  LockedUnitFile(const LockedUnitFile&) = delete;
  LockedUnitFile& operator=(const LockedUnitFile&) = delete;

  // Opens the file under `path` and takes the lock. A station that took the lock before may
  // have put a new file in place meanwhile: the lock then holds on a file no one reads any
  // more, and the new one is opened again. False with the reason.
  bool Lock(const std::string& path, bool exclusive, std::string& reason);
  bool Read(std::string& content, std::string& reason);
  // Puts `content` in place of the file under `path`, with the locked file's mode (its
  // attributes on Windows), so that a crash leaves either the old file or the new one, never
  // a part of either.
  bool Replace(const std::string& path, const std::string& content, std::string& reason);

 private:
  int fd_ = -1;  // a descriptor, on Windows the C library's over the file's handle
  unsigned long mode_ = 0644;
};

}  // namespace station
