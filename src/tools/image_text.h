// An image file's text as the system's DOS text stream gives it (CR LF reads as LF, a Ctrl-Z
// ends the data), in large blocks: the image check reads a file of any size once, at the
// speed of the disk, where the transfer reads the same text a character at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "files/image_file.h"

namespace station {

// A value as the image tools show addresses and bytes: "0x00FF" for 255 in 4 digits.
std::string Hex(std::uint64_t value, int digits = 4);

// The errno that stands for an entry that is no plain file: EISDIR for a folder, EINVAL for
// anything else. How the image tools name the errno of an image they could not open:
// "not a regular file" for either, the system's message otherwise.
int NotPlainFileError(const FileStatus& status);
std::string ImageOpenErrorText(int error);

// What a bad hex digit at `at` of a line means when it is a CR that does not end it: the file's
// lines end in CR alone (an old Mac's), and read as one long line. Empty otherwise.
std::string CarriageReturnNote(std::string_view line, std::size_t at);

class ImageText {
 public:
  ImageText() = default;
  ~ImageText();
  ImageText(const ImageText&) = delete;
  ImageText& operator=(const ImageText&) = delete;

  // Opens a plain file as the text stream does, without waiting for a FIFO or a device; false
  // with errno (EISDIR for a folder, EINVAL for anything else that is no plain file).
  bool Open(const std::string& path);
  // The same for a descriptor already open, which it then owns (read from its offset on).
  bool Adopt(int fd);
  // The next block of text; false at the end of the data, or when a read failed.
  bool Next(std::string_view& block);
  bool failed() const { return failed_; }
  // The open file, and its status when it was opened.
  int descriptor() const { return fd_; }
  const FileStatus& status() const { return status_; }
  // A Ctrl-Z ended the data before the end of the file: the bytes after it.
  bool ctrl_z() const { return ctrl_z_; }
  std::size_t bytes_after_ctrl_z() const { return bytes_after_ctrl_z_; }

 private:
  int fd_ = -1;
  FileStatus status_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  bool carried_return_ = false;  // a CR ended the last block: its LF may begin the next
  bool ended_ = false;
  bool failed_ = false;
  bool ctrl_z_ = false;
  std::int64_t size_ = 0;
  std::int64_t offset_ = 0;
  std::size_t bytes_after_ctrl_z_ = 0;
};

}  // namespace station
