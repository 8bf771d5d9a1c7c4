#include "files/image_tap.h"

#include <cerrno>
#include <cstring>

#include "files/unit_data.h"
#include "pc/machine.h"
#include "run/run_driver.h"

namespace station {
namespace {

// Hashes the file from `offset` to its end; the bytes hashed, or -1 when a read failed.
long long HashFrom(int fd, long long offset, Sha256& context) {
  unsigned char buffer[65536];
  const long long start = offset;
  for (;;) {
    const std::int64_t n = ReadAt(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return offset - start;
    context.Update(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

std::string DigestOf(const std::string& bytes) {
  return Sha256::Of(bytes.data(), bytes.size());
}

// What changed of an open file between two looks at it; empty when nothing did.
std::string Changed(const FileStatus& was, const FileStatus& is) {
  if (is.size != was.size) return "its size changed";
  if (is.written != was.written) return "it was written";
  if (is.changed != was.changed) return "its status changed";
  return "";
}

}  // namespace

std::string IdentifyImage(int fd, const FileStatus& opened, ImageIdentity& identity) {
  Sha256 context;
  identity.status = opened;
  identity.size = HashFrom(fd, 0, context);
  if (identity.size < 0) return std::string("it could not be read: ") + std::strerror(errno);
  identity.sha256 = context.Finish();
  FileStatus now;
  if (!StatusOf(fd, now)) return "it could not be looked at";
  if (identity.size != opened.size) return "its size changed";
  return Changed(opened, now);
}

ImageTap::ImageTap(const std::string& path) : path_(path) {
  pc::DosSetReadTap(path.c_str(), this);
}

ImageTap::~ImageTap() {
  pc::DosSetReadTap("", nullptr);
  if (patched_fd_ >= 0) CloseFile(patched_fd_);
}

void ImageTap::SetUnitData(std::uint32_t address, std::vector<std::uint8_t> bytes) {
  patching_ = true;
  unit_address_ = address;
  unit_bytes_ = std::move(bytes);
}

int ImageTap::ReadFrom(int fd) {
  if (!patching_ && expected_sha256_.empty()) return -1;
  if (patched_fd_ >= 0) CloseFile(patched_fd_);
  patched_fd_ = -1;
  // The file's digest is of what was read here, whole, before a byte of it was sent; the
  // stream then reads this very copy.
  std::string file;
  unsigned char buffer[65536];
  for (;;) {
    const std::int64_t n =
        ReadAt(fd, buffer, sizeof buffer, static_cast<std::int64_t>(file.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    file.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  context_.Restart();
  context_.Update(file.data(), file.size());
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
  patched_fd_ = InMemoryCopy(text);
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
  StatusOf(fd, at_open_);
  context_.Restart();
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
    context_.Restart();
    hashed_ = 0;
  }
  if (offset != hashed_) return;
  context_.Update(data, length);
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
  sha256_ = context_.Finish();

  FileStatus at_end;
  FileStatus named;
  if (!StatusOf(fd, at_end)) {
    change_ = "it could not be looked at";
  } else if (at_end.size != at_open_.size || size_ != at_open_.size) {
    change_ = "its size changed";
  } else if (!StatusOfName(path_, named) || !SameFile(named, at_open_)) {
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
  const int fd = OpenToRead(path);
  if (fd < 0) return false;
  FileStatus status;
  Sha256 context;
  const long long total = StatusOf(fd, status) && status.kind == FileStatus::Kind::kPlain
                              ? HashFrom(fd, 0, context)
                              : -1;
  CloseFile(fd);
  if (total < 0) return false;
  size = total;
  sha256 = context.Finish();
  return true;
}

}  // namespace station
