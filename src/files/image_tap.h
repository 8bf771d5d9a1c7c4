// The image as the transfer read it: the size and SHA-256 of the bytes taken from the open
// file, hashed as they are read (the rest of the file read through the same descriptor once
// the transfer is done with it, never through a second open), and whether the file changed
// while it was open: its size, its modification or change time, or the file that its name
// leads to. In a batch run the tap also holds the transfer to the file that the check judged:
// what the transfer opens must be that file, unchanged since, or nothing is sent. With a
// board's own data to write in, or a digest the image must have, the stream reads a copy of
// the file read whole through its descriptor as it is opened: patched (the records changed),
// with the digest of what was sent beside the file's; or empty when the digest is another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/image_file.h"
#include "files/sha256.h"
#include "pc/dos_stream.h"

namespace station {

// What the check of a batch run judged: the file it had open (which file it is, its size and
// times when it was opened) and the digest of all its bytes.
struct ImageIdentity {
  FileStatus status;
  long long size = 0;
  std::string sha256;
};
// The identity of the open plain file `fd`, its bytes read at their offsets; empty when the
// file is the same as `opened` (its status when it was opened) after the reading, else what
// changed meanwhile ("it was written"), or why it could not be read.
std::string IdentifyImage(int fd, const FileStatus& opened, ImageIdentity& identity);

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
  int ReadFrom(int fd) override;

  // The image is sent with `bytes` at `address`, from the next open on.
  void SetUnitData(std::uint32_t address, std::vector<std::uint8_t> bytes);
  // The image must have this SHA-256 (lower-case hex) when the run opens it: another file
  // under its name by then (after the check before the run) is read as empty, so that none of
  // it is sent and the run refuses it as an image without an end record.
  void SetExpectedDigest(std::string sha256) { expected_sha256_ = std::move(sha256); }
  // Why the image was read as empty ("its SHA-256 is ..., not the expected ..."), or empty.
  const std::string& refusal() const { return refusal_; }

  // Completes the digest when the image is still open (a run ended by a signal).
  void Finish();

  bool opened() const { return opened_; }
  // The transfer's open found another file than the one checked, and nothing was sent.
  bool refused() const { return refused_; }
  long long size() const { return size_; }
  const std::string& sha256() const { return sha256_; }
  // Empty when the file stayed as it was opened, else what changed ("its size").
  const std::string& change() const { return change_; }
  // With unit data: the SHA-256 of the image as it was sent, and the lines that carry the
  // data (counted from 1 as the transfer counts them); empty before the image was read.
  const std::string& sent_sha256() const { return sent_sha256_; }
  const std::vector<long>& patched_lines() const { return patched_lines_; }

 private:
  void Complete(int fd);

  std::string path_;
  bool expected_ = false;
  ImageIdentity checked_;
  bool opened_ = false;
  bool refused_ = false;
  int fd_ = -1;
  FileStatus at_open_;
  Sha256 context_;
  long long hashed_ = 0;
  long long size_ = 0;
  std::string sha256_;
  std::string change_;
  bool patching_ = false;
  std::string expected_sha256_;
  std::string refusal_;
  std::uint32_t unit_address_ = 0;
  std::vector<std::uint8_t> unit_bytes_;
  int patched_fd_ = -1;  // what the stream reads in the file's place
  std::string sent_sha256_;
  std::vector<long> patched_lines_;
};

// The file's size and SHA-256 (lower-case hex), for an image the run never opened; false when
// it is no regular file or unreadable.
bool FileDigest(const std::string& path, long long& size, std::string& sha256);

}  // namespace station
