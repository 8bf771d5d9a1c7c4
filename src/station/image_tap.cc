#include "station/image_tap.h"

#include <unistd.h>

#include <cerrno>

namespace station {
namespace {

std::string Hex(const unsigned char* bytes, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

ImageTap::ImageTap(const std::string& path) : path_(path) {
  pc::DosSetReadTap(path.c_str(), this);
}

ImageTap::~ImageTap() {
  pc::DosSetReadTap("", nullptr);
}

void ImageTap::Opened(int fd) {
  // Each open starts over: the run's last open is the transfer's.
  opened_ = true;
  fd_ = fd;
  fstat(fd, &at_open_);
  sha256_init(&context_);
  hashed_ = 0;
  sha256_.clear();
  change_.clear();
}

void ImageTap::Read(int, off_t offset, const unsigned char* data, std::size_t length) {
  // A read from the start is a new pass over the file (the image is read through once to be
  // checked, then again to be sent): the digest is of the last.
  if (offset == 0) {
    sha256_init(&context_);
    hashed_ = 0;
  }
  if (offset != hashed_) return;
  sha256_update(&context_, length, data);
  hashed_ += static_cast<long long>(length);
}

void ImageTap::Closing(int fd) {
  Complete(fd);
}

void ImageTap::Finish() {
  if (fd_ >= 0) Complete(fd_);
}

void ImageTap::Complete(int fd) {
  if (fd != fd_) return;
  fd_ = -1;
  // What the transfer did not read (what follows its end record) belongs to the file's digest
  // all the same.
  unsigned char buffer[65536];
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(hashed_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sha256_update(&context_, static_cast<std::size_t>(n), buffer);
    hashed_ += n;
  }
  size_ = hashed_;
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context_, sizeof digest, digest);
  sha256_ = Hex(digest, sizeof digest);

  struct stat at_end {};
  struct stat named {};
  if (fstat(fd, &at_end) != 0) {
    change_ = "it could not be looked at";
  } else if (at_end.st_size != at_open_.st_size || size_ != at_open_.st_size) {
    change_ = "its size changed";
  } else if (stat(path_.c_str(), &named) != 0 || named.st_dev != at_open_.st_dev ||
             named.st_ino != at_open_.st_ino) {
    change_ = "another file took its name";
  } else if (!SameTime(at_end.st_mtim, at_open_.st_mtim)) {
    change_ = "it was written";
  } else if (!SameTime(at_end.st_ctim, at_open_.st_ctim)) {
    change_ = "its status changed";
  }
}

}  // namespace station
