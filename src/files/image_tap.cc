#include "files/image_tap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/unit_data.h"
#include "pc/machine.h"
#include "run/run_driver.h"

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

std::string DigestOf(const std::string& bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return DigestText(context);
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What changed of an open file between two looks at it; empty when nothing did.
std::string Changed(const struct stat& was, const struct stat& is) {
  if (is.st_size != was.st_size) return "its size changed";
  if (!SameTime(is.st_mtim, was.st_mtim)) return "it was written";
  if (!SameTime(is.st_ctim, was.st_ctim)) return "its status changed";
  return "";
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string IdentifyImage(int fd, const struct stat& opened, ImageIdentity& identity) {
  sha256_ctx context;
  sha256_init(&context);
  identity.status = opened;
  identity.size = HashFrom(fd, 0, context);
  if (identity.size < 0) return std::string("it could not be read: ") + std::strerror(errno);
  identity.sha256 = DigestText(context);
  struct stat now {};
  if (fstat(fd, &now) != 0) return "it could not be looked at";
  if (identity.size != opened.st_size) return "its size changed";
  return Changed(opened, now);
}

ImageTap::ImageTap(const std::string& path) : path_(path) {
  pc::DosSetReadTap(path.c_str(), this);
}

ImageTap::~ImageTap() {
  pc::DosSetReadTap("", nullptr);
  if (patched_fd_ >= 0) close(patched_fd_);
}

void ImageTap::SetUnitData(std::uint32_t address, std::vector<std::uint8_t> bytes) {
  patching_ = true;
  unit_address_ = address;
  unit_bytes_ = std::move(bytes);
}

int ImageTap::ReadFrom(int fd) {
  if (!patching_ && expected_sha256_.empty()) return -1;
  if (patched_fd_ >= 0) close(patched_fd_);
  patched_fd_ = -1;
  // The file's digest is of what was read here, whole, before a byte of it was sent; the
  // stream then reads this very copy.
  std::string file;
  unsigned char buffer[65536];
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(file.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    file.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  sha256_init(&context_);
  sha256_update(&context_, file.size(), reinterpret_cast<const std::uint8_t*>(file.data()));
  hashed_ = static_cast<long long>(file.size());

  std::string text = file;
  if (!expected_sha256_.empty()) {
    const std::string digest = DigestOf(file);
    if (digest != expected_sha256_) {
      refusal_ = "its SHA-256 is " + digest + ", not the expected " + expected_sha256_;
      text.clear();
    }
  }
  if (patching_ && refusal_.empty()) {
    ImagePatch patch = PatchImage(file, unit_address_, unit_bytes_);
    patched_lines_ = patch.lines;
    text = std::move(patch.text);
    sent_sha256_ = DigestOf(text);
  }
  // Should the copy not be made, the stream reads nothing rather than the file.
  patched_fd_ = memfd_create("flashtx-image", MFD_CLOEXEC);
  if (patched_fd_ < 0) patched_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = pwrite(patched_fd_, text.data() + written, text.size() - written,
                             static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A copy cut short must not be sent: the stream reads nothing instead.
      [[maybe_unused]] const int emptied = ftruncate(patched_fd_, 0);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  return patched_fd_;
}

void ImageTap::Expect(const ImageIdentity& identity) {
  expected_ = true;
  checked_ = identity;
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
  if (!expected_) return;
  // The check and the transfer open the name seconds apart (the reset lies between): what the
  // transfer opens must be the file the check read, as it was, to its last byte.
  if (!SameFile(at_open_, checked_.status)) {
    change_ = "another file took its name";
  } else {
    change_ = Changed(checked_.status, at_open_);
    ImageIdentity now;
    if (change_.empty()) change_ = IdentifyImage(fd, at_open_, now);
    if (change_.empty() && now.sha256 != checked_.sha256) {
      change_ = "its bytes are not those that were checked";
    }
  }
  // From here on a change is one since the check.
  at_open_ = checked_.status;
  if (change_.empty()) return;
  refused_ = true;
  fd_ = -1;
  size_ = checked_.size;
  sha256_ = checked_.sha256;
  pc::Machine::Current().Fail(kExitImageChanged, "flashtx: IMAGE CHANGED AFTER IT WAS CHECKED: " +
                                                     change_ + "; nothing was sent");
}

void ImageTap::Read(int, off_t offset, const unsigned char* data, std::size_t length) {
  // The stream reads a copy of the file, which was hashed as it opened.
  if (patching_ || !expected_sha256_.empty()) return;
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
  } else if (stat(path_.c_str(), &named) != 0 || !SameFile(named, at_open_)) {
    change_ = "another file took its name";
  } else {
    change_ = Changed(at_open_, at_end);
    // Written within the same tick of the file system's clock, which leaves its times as
    // they were.
    if (change_.empty() && expected_ && sha256_ != checked_.sha256) {
      change_ = "its bytes are not those that were checked";
    }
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
