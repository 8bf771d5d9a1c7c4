/*
 * Reads an image file as blocks of text with CR LF turned into LF and everything from a Ctrl-Z on
 * left out, and holds the small text helpers the image tools share. Open or Adopt must succeed
 * before Next is called. Next reuses one buffer, so a block is valid until the following call, and
 * it carries a CR at a block's end over to the next one.
 */
#include "tools/image_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pc/dos_stream.h"

namespace station {
namespace {

constexpr std::size_t kBlockSize = 1 << 20;
constexpr std::size_t kSmallestBlock = 4096;
constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';

// Drops each CR that a LF follows in text[0, length); the length left.
std::size_t JoinLineEnds(char* text, std::size_t length) {
  // Works in place: `write` does not get ahead of `read`, and memmove allows the overlap. A CR LF
  // B CR C becomes A LF B CR C, since a CR without an LF is kept.
  char* write = text;
  const char* read = text;
  const char* const end = text + length;
  while (const char* cr =
             static_cast<const char*>(std::memchr(read, kCarriageReturn, end - read))) {
    const bool pair = cr + 1 < end && cr[1] == kLineFeed;
    const std::size_t kept = static_cast<std::size_t>(cr - read) + (pair ? 0 : 1);
    std::memmove(write, read, kept);
    write += kept;
    read = cr + 1;
  }
  std::memmove(write, read, static_cast<std::size_t>(end - read));
  write += end - read;
  return static_cast<std::size_t>(write - text);
}

}  // namespace

// `digits` is a minimum: 0x1F with 4 digits gives 0x001F, and a longer value is shown in full.
std::string Hex(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

int NotPlainFileError(const FileStatus& status) {
  return status.kind == FileStatus::Kind::kFolder ? EISDIR : EINVAL;
}

std::string ImageOpenErrorText(int error) {
  return error == EISDIR || error == EINVAL ? "not a regular file" : std::strerror(error);
}

ImageText::~ImageText() {
  if (fd_ >= 0) CloseFile(fd_);
}

bool ImageText::Open(const std::string& path) {
  return Adopt(OpenToRead(path));
}

// Takes over `fd` even when it fails: it is closed here or by the destructor. A negative one is
// accepted, with errno left as the caller's open set it.
bool ImageText::Adopt(int fd) {
  fd_ = fd;
  if (fd_ < 0) return false;
  if (!StatusOf(fd_, status_)) return false;
  if (status_.kind != FileStatus::Kind::kPlain) {
    CloseFile(fd_);
    fd_ = -1;
    errno = NotPlainFileError(status_);
    return false;
  }
  size_ = status_.size;
  // A small file gets a small buffer (a file that grows meanwhile takes more reads).
  capacity_ = static_cast<std::size_t>(std::clamp<std::int64_t>(
      size_ + 1, static_cast<std::int64_t>(kSmallestBlock), static_cast<std::int64_t>(kBlockSize)));
  buffer_.reset(new char[capacity_]);
  return true;
}

bool ImageText::Next(std::string_view& block) {
  while (!ended_) {
    std::size_t total = 0;
    // The CR held back last time goes in front, so that JoinLineEnds sees it next to a possible
    // LF. At the end of the file it comes out as a lone CR.
    if (carried_return_) buffer_[total++] = kCarriageReturn;
    carried_return_ = false;
    std::int64_t n;
    do {
      n = ReadSome(fd_, buffer_.get() + total, capacity_ - total);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failed_ = true;
      return false;
    }
    if (n == 0) ended_ = true;
    // File position of buffer_[0], one less than offset_ when a CR was carried over.
    const std::int64_t block_offset = offset_ - static_cast<std::int64_t>(total);
    offset_ += n;
    total += static_cast<std::size_t>(n);
    if (const void* z = std::memchr(buffer_.get(), pc::kCtrlZ, total)) {
      total = static_cast<std::size_t>(static_cast<const char*>(z) - buffer_.get());
      ended_ = true;
      ctrl_z_ = true;
      const std::int64_t at = block_offset + static_cast<std::int64_t>(total);
      bytes_after_ctrl_z_ = size_ > at ? static_cast<std::size_t>(size_ - at - 1) : 0;
    } else if (!ended_ && total > 0 && buffer_[total - 1] == kCarriageReturn) {
      // If the CR was the whole block nothing is left, and the loop reads on instead of returning
      // an empty block.
      carried_return_ = true;
      --total;
    }
    total = JoinLineEnds(buffer_.get(), total);
    if (total > 0) {
      block = std::string_view(buffer_.get(), total);
      return true;
    }
  }
  return false;
}

std::string CarriageReturnNote(std::string_view line, std::size_t at) {
  if (at < line.size() && line[at] == '\r') return " (a CR: the lines end in CR alone)";
  return "";
}

}  // namespace station
