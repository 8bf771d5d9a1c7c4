// The host's side of reading an image (or a board's data file) as the image tools and the
// image tap do: an open that never waits on what stands under the name (a FIFO, a device),
// reads from the file's offset or at one of their own, and the open file's status, by which
// they tell whether a name still leads to the same file, unchanged. Files are the C library's
// descriptors on both hosts (over Win32 handles on Windows, as the PC's files are); errno tells
// why a call failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace station {

// A file's modification or change time, to the host's resolution.
struct FileTime {
  std::int64_t seconds = 0;
  long nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// What the image tools compare of a file.
struct FileStatus {
  enum class Kind { kPlain, kFolder, kOther };
  Kind kind = Kind::kOther;
  std::int64_t size = 0;
  // Which file it is: the device and inode on Linux, the volume's serial number and the file's
  // index on Windows.
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  FileTime written;  // its data's last change
  FileTime changed;  // its status's last change (a rename, a new owner, its data)
};

// Opens the file under `path` for reading, without waiting for a FIFO or a device, and so
// that no program this one starts inherits it; -1 with errno.
int OpenToRead(const std::string& path);
// Another descriptor of the same open file (its offset shared), not inherited either.
int DuplicateToRead(int fd);
void CloseFile(int fd);
// Up to `length` bytes from the file's offset, which they advance; 0 at its end, -1 with errno.
std::int64_t ReadSome(int fd, void* data, std::size_t length);
// Up to `length` bytes at `offset`, leaving the file's offset where it is; 0 at its end, -1
// with errno.
std::int64_t ReadAt(int fd, void* data, std::size_t length, std::int64_t offset);

// The status of the open file; false with errno.
bool StatusOf(int fd, FileStatus& status);
// The status of the file that `path` leads to (following links); false with errno.
bool StatusOfName(const std::string& path, FileStatus& status);
inline bool SameFile(const FileStatus& a, const FileStatus& b) {
  return a.volume == b.volume && a.index == b.index;
}

// A file that no file system sees, holding `text`, to be read in place of another: when it
// cannot be made, or not whole, one that reads as empty.
int InMemoryCopy(const std::string& text);

}  // namespace station
