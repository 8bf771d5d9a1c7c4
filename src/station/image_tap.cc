#include "station/image_tap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace station {
namespace {

// Hashes the file from `offset` to its end; the bytes hashed, or -1 when a read failed.
long long HashFrom(int fd, long long offset, sha256_ctx& context) {
  unsigned char buffer[65536];
  const long long start = offset;
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return offset - start;
    sha256_update(&context, static_cast<std::size_t>(n), buffer);
    offset += n;
  }
}

// The digest in lower-case hex.
std::string DigestText(sha256_ctx& context) {
  unsigned char digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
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
  const long long rest = HashFrom(fd, hashed_, context_);
  if (rest > 0) hashed_ += rest;
  size_ = hashed_;
  sha256_ = DigestText(context_);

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

bool FileDigest(const std::string& path, long long& size, std::string& sha256) {
  // Without blocking: the image may be a FIFO, which is no image.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat status {};
  sha256_ctx context;
  sha256_init(&context);
  const long long total =
      fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? HashFrom(fd, 0, context) : -1;
  close(fd);
  if (total < 0) return false;
  size = total;
  sha256 = DigestText(context);
  return true;
}

}  // namespace station
