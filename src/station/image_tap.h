// The image as the transfer read it: the size and SHA-256 of the bytes taken from the open
// file, hashed as they are read (the rest of the file read through the same descriptor once
// the transfer is done with it, never through a second open), and whether the file changed
// while it was open: its size, its modification or change time, or the file that its name
// leads to.
#pragma once

#include <nettle/sha2.h>
#include <sys/stat.h>

#include <string>

#include "pc/dos_stream.h"

namespace station {

class ImageTap final : public pc::DosReadTap {
 public:
  // Taps the image under `path`, as the run opens it, from now until destroyed.
  explicit ImageTap(const std::string& path);
  ~ImageTap() override;
  ImageTap(const ImageTap&) = delete;
  ImageTap& operator=(const ImageTap&) = delete;

  void Opened(int fd) override;
  void Read(int fd, off_t offset, const unsigned char* data, std::size_t length) override;
  void Closing(int fd) override;

  // Completes the digest when the image is still open (a run ended by a signal).
  void Finish();

  bool opened() const { return opened_; }
  long long size() const { return size_; }
  const std::string& sha256() const { return sha256_; }
  // Empty when the file stayed as it was opened, else what changed ("its size").
  const std::string& change() const { return change_; }

 private:
  void Complete(int fd);

  std::string path_;
  bool opened_ = false;
  int fd_ = -1;
  struct stat at_open_ {};
  sha256_ctx context_{};
  long long hashed_ = 0;
  long long size_ = 0;
  std::string sha256_;
  std::string change_;
};

// The file's size and SHA-256 (lower-case hex), for an image the run never opened; false when
// it is no regular file or unreadable.
bool FileDigest(const std::string& path, long long& size, std::string& sha256);

}  // namespace station
