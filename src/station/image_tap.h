// The image as the transfer read it: the size and SHA-256 of the bytes taken from the open
// file, hashed as they are read (the rest of the file read through the same descriptor once
// the transfer is done with it, never through a second open), and whether the file changed
// while it was open: its size, its modification or change time, or the file that its name
// leads to. In a batch run the tap also holds the transfer to the file that the check judged:
// what the transfer opens must be that file, unchanged since, or nothing is sent.
#pragma once

#include <nettle/sha2.h>
#include <sys/stat.h>

#include <string>

#include "pc/dos_stream.h"

namespace station {

// What the check of a batch run judged: the file it had open (its device, inode, size and
// times when it was opened) and the digest of all its bytes.
struct ImageIdentity {
  struct stat status {};
  long long size = 0;
  std::string sha256;
};
// The identity of the open plain file `fd`, its bytes read through pread; empty when the file
// is the same as `opened` (its status when it was opened) after the reading, else what
// changed meanwhile ("it was written"), or why it could not be read.
std::string IdentifyImage(int fd, const struct stat& opened, ImageIdentity& identity);

class ImageTap final : public pc::DosReadTap {
 public:
  // Taps the image under `path`, as the run opens it, from now until destroyed.
  explicit ImageTap(const std::string& path);
  ~ImageTap() override;
  ImageTap(const ImageTap&) = delete;
  ImageTap& operator=(const ImageTap&) = delete;

  // The file the run's check judged: the transfer must open this one, unchanged. An open of
  // another file, or of this one changed, ends the run with exit status 10 before anything is
  // sent.
  void Expect(const ImageIdentity& identity);

  void Opened(int fd) override;
  void Read(int fd, off_t offset, const unsigned char* data, std::size_t length) override;
  void Closing(int fd) override;

  // Completes the digest when the image is still open (a run ended by a signal).
  void Finish();

  bool opened() const { return opened_; }
  // The transfer's open found another file than the one checked, and nothing was sent.
  bool refused() const { return refused_; }
  long long size() const { return size_; }
  const std::string& sha256() const { return sha256_; }
  // Empty when the file stayed as it was opened, else what changed ("its size").
  const std::string& change() const { return change_; }

 private:
  void Complete(int fd);

  std::string path_;
  bool expected_ = false;
  ImageIdentity checked_;
  bool opened_ = false;
  bool refused_ = false;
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
