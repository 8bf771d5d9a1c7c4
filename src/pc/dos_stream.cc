// DOS text-mode streams over host files. A small fixed table of streams, each with a read
// buffer and a write buffer; the file offset of each buffer is kept, so reads and writes go
// through pread and pwrite and the stream never depends on the descriptor's own offset.
//
// A write reaches the file only when its buffer is flushed (when it fills, at DosFlush,
// DosRewind, DosClose, or before the next read). A flush that cannot be completed, such as on
// a full disk, puts back the bytes it overwrote and the file's old length, so a failed save
// leaves the file as it was before that flush.
#include "pc/dos_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pc/machine.h"
#include "pc/unnamed_file.h"

namespace pc {

namespace {

constexpr int kStreamCount = 8;
constexpr std::size_t kBufferSize = 512;
constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr std::size_t kNameCapacity = 512;
// A token longer than this is no field of any setup: the setup file's fields are two
// characters. The white space before a token is read whatever its length (the file is a plain
// file, so it ends), with a look for a signal every so often so that a huge file can be
// interrupted.
constexpr int kTokenLimit = 4096;
constexpr long kSignalLookInterval = 65536;

}  // namespace

struct DosStream {
  bool in_use = false;
  int fd = -1;
  // A stream created "w+" writes to a file of its own beside the file it is to become: an
  // unnamed one (O_TMPFILE) where the file system has them, else one under a temporary name.
  // The first flush that succeeds links it in under its name, so that a run cut short never
  // leaves a half-made file under that name, nor, with an unnamed file, any name at all. Both
  // names empty once it is in place.
  char temporary_name[kNameCapacity] = {};
  char final_name[kNameCapacity] = {};
  bool unnamed = false;
  bool writable = false;
  // Set by a Ctrl-Z or the end of the file; cleared by DosRewind.
  bool at_end = false;
  // A write failed since the stream was opened or last rewound.
  bool failed = false;
  // Read buffer: bytes of the file from read_offset on; read_next is the next one to hand out.
  unsigned char read_buffer[kBufferSize];
  std::size_t read_length = 0;
  std::size_t read_next = 0;
  off_t read_offset = 0;
  // Write buffer: bytes that belong at the file from write_offset on.
  unsigned char write_buffer[kBufferSize];
  std::size_t write_length = 0;
  off_t write_offset = 0;
  // Told what is read of the file, when it is the tapped one.
  DosReadTap* tap = nullptr;
  // Where the bytes are read from: the file, or what its tap reads in its place.
  int read_fd = -1;
};

namespace {

DosStream streams[kStreamCount];
// The bytes a flush overwrites, kept until the flush has succeeded.
unsigned char overwritten[kBufferSize];

// The file offset of the stream's next byte.
off_t Position(const DosStream& stream) {
  if (stream.write_length > 0) {
    return stream.write_offset + static_cast<off_t>(stream.write_length);
  }
  return stream.read_offset + static_cast<off_t>(stream.read_next);
}

bool WriteAll(int fd, const unsigned char* data, std::size_t length, off_t offset,
              std::size_t* written) {
  *written = 0;
  while (*written < length) {
    ssize_t result =
        pwrite(fd, data + *written, length - *written, offset + static_cast<off_t>(*written));
    if (result < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (result == 0) {
      errno = ENOSPC;
      return false;
    }
    *written += static_cast<std::size_t>(result);
  }
  return true;
}

// Reads up to length bytes at offset; the count read, or -1.
ssize_t ReadAt(int fd, unsigned char* data, std::size_t length, off_t offset) {
  std::size_t total = 0;
  while (total < length) {
    ssize_t result = pread(fd, data + total, length - total, offset + static_cast<off_t>(total));
    if (result < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (result == 0) break;
    total += static_cast<std::size_t>(result);
  }
  return static_cast<ssize_t>(total);
}

// Writes the write buffer to the file. On failure the overwritten bytes and the old length are
// restored, the buffered data is dropped and errno tells why.
bool FlushWrites(DosStream& stream) {
  if (stream.write_length == 0) return true;
  const off_t offset = stream.write_offset;
  const std::size_t length = stream.write_length;
  stream.write_length = 0;
  stream.read_offset = offset + static_cast<off_t>(length);
  stream.read_length = 0;
  stream.read_next = 0;

  struct stat status {};
  if (fstat(stream.fd, &status) != 0) {
    stream.failed = true;
    return false;
  }
  const off_t old_size = status.st_size;
  std::size_t kept = 0;
  if (old_size > offset) {
    ssize_t result = ReadAt(stream.fd, overwritten, length, offset);
    if (result < 0) {
      stream.failed = true;
      return false;
    }
    kept = static_cast<std::size_t>(result);
  }

  std::size_t written = 0;
  if (WriteAll(stream.fd, stream.write_buffer, length, offset, &written)) return true;

  const int error = errno;
  std::size_t restored = 0;
  WriteAll(stream.fd, overwritten, kept < written ? kept : written, offset, &restored);
  if (offset + static_cast<off_t>(written) > old_size) {
    if (ftruncate(stream.fd, old_size) != 0) {
      // Nothing more can be done; the error of the write is the one to report.
    }
  }
  stream.failed = true;
  stream.read_offset = offset;
  errno = error;
  return false;
}

bool FillReadBuffer(DosStream& stream) {
  stream.read_offset += static_cast<off_t>(stream.read_next);
  stream.read_next = 0;
  stream.read_length = 0;
  ssize_t result = ReadAt(stream.read_fd, stream.read_buffer, kBufferSize, stream.read_offset);
  if (result <= 0) return false;
  stream.read_length = static_cast<std::size_t>(result);
  if (stream.tap) {
    stream.tap->Read(stream.fd, stream.read_offset, stream.read_buffer, stream.read_length);
  }
  return true;
}

// The next byte of the file, or kEndOfFile.
int RawGet(DosStream& stream) {
  if (stream.read_next == stream.read_length && !FillReadBuffer(stream)) return kEndOfFile;
  return stream.read_buffer[stream.read_next++];
}

// The next byte without taking it, or kEndOfFile.
int RawPeek(DosStream& stream) {
  if (stream.read_next == stream.read_length && !FillReadBuffer(stream)) return kEndOfFile;
  return stream.read_buffer[stream.read_next];
}

bool PutRaw(DosStream& stream, unsigned char byte) {
  if (stream.write_length == 0) {
    stream.write_offset = Position(stream);
    stream.read_offset = stream.write_offset;
    stream.read_length = 0;
    stream.read_next = 0;
  }
  stream.write_buffer[stream.write_length++] = byte;
  if (stream.write_length == kBufferSize) return FlushWrites(stream);
  return true;
}

bool PutText(DosStream& stream, char character) {
  if (!stream.writable) {
    errno = EBADF;
    stream.failed = true;
    return false;
  }
  if (character == kLineFeed && !PutRaw(stream, kCarriageReturn)) return false;
  return PutRaw(stream, static_cast<unsigned char>(character));
}

bool IsWhiteSpace(int character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\r' ||
         character == '\v' || character == '\f';
}

// Moves the read position back to an offset; the write buffer is empty here.
void SeekRead(DosStream& stream, off_t offset) {
  if (offset >= stream.read_offset &&
      offset <= stream.read_offset + static_cast<off_t>(stream.read_length)) {
    stream.read_next = static_cast<std::size_t>(offset - stream.read_offset);
  } else {
    stream.read_offset = offset;
    stream.read_length = 0;
    stream.read_next = 0;
  }
}

bool Valid(const DosStream* stream) {
  return stream != nullptr && stream >= streams && stream < streams + kStreamCount &&
         stream->in_use;
}

// Cuts a Ctrl-Z that is the last byte of the file.
void CutTrailingCtrlZ(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || status.st_size == 0) return;
  unsigned char last = 0;
  if (ReadAt(fd, &last, 1, status.st_size - 1) != 1 || last != kCtrlZ) return;
  if (ftruncate(fd, status.st_size - 1) != 0) {
    // A file that cannot be cut still reads right: the Ctrl-Z ends its data.
  }
}

// The next character in text mode, or kEndOfFile at the end of the data. Kept out of DosGetc
// so that its fast path saves no registers.
[[gnu::noinline]] int GetText(DosStream& stream) {
  if (!FlushWrites(stream)) return kEndOfFile;
  int byte = RawGet(stream);
  if (byte == kCarriageReturn && RawPeek(stream) == kLineFeed) byte = RawGet(stream);
  if (byte == kEndOfFile || byte == kCtrlZ) {
    stream.at_end = true;
    return kEndOfFile;
  }
  return byte;
}

// Gives a named temporary file the name, unless something stands there by then.
bool RenameWithoutReplacing(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a link fails the same way on a taken name.
  if (link(from, to) != 0) return false;
  unlink(from);
  return true;
}

// A created file takes its name once what was written is on disk, and never the place of
// anything that has come to stand under the name since (a file, a symbolic link): the
// creation then fails with EEXIST and what stands there is left as it is.
bool PutInPlace(DosStream& stream) {
  if (stream.final_name[0] == '\0') return true;
  const bool placed =
      fsync(stream.fd) == 0 &&
      (stream.unnamed ? LinkUnnamed(stream.fd, stream.final_name)
                      : RenameWithoutReplacing(stream.temporary_name, stream.final_name));
  if (!placed) {
    stream.failed = true;
    return false;
  }
  stream.temporary_name[0] = '\0';
  stream.final_name[0] = '\0';
  stream.unnamed = false;
  return true;
}

// Opens the file a "w+" stream writes before it has its name; -1 with errno.
int CreateBeside(const char* name, int flags, char* temporary, bool& unnamed) {
  struct stat status {};
  if (lstat(name, &status) == 0) {
    errno = EEXIST;
    return -1;
  }
  const int fd = OpenUnnamedBeside(name);
  if (fd >= 0) {
    unnamed = true;
    return fd;
  }
  if (!UnnamedFilesUnsupported(errno)) return -1;
  unnamed = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::snprintf(temporary, kNameCapacity, "%s.%d-%d.tmp", name, static_cast<int>(getpid()),
                  attempt);
    const int named = open(temporary, flags, 0666);
    if (named >= 0 || errno != EEXIST) return named;
  }
  return -1;
}

}  // namespace

namespace {

// The file DosProvideFile put in place of a name, or -1.
struct ProvidedFile {
  char name[kNameCapacity] = {};
  int fd = -1;
};
ProvidedFile provided;

char tapped_name[kNameCapacity] = {};
DosReadTap* tap = nullptr;

bool IsProvided(const char* name) {
  return provided.fd >= 0 && std::strcmp(name, provided.name) == 0;
}

}  // namespace

void DosSetReadTap(const char* name, DosReadTap* read_tap) {
  tap = read_tap;
  std::snprintf(tapped_name, sizeof tapped_name, "%s", read_tap ? name : "");
}

bool DosProvideFile(const char* name, const char* content, std::size_t length) {
  if (std::strlen(name) >= kNameCapacity) return false;
  const int fd = memfd_create("flashtx-provided", MFD_CLOEXEC);
  if (fd < 0) return false;
  for (std::size_t written = 0; written < length;) {
    const ssize_t n = pwrite(fd, content + written, length - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  if (provided.fd >= 0) close(provided.fd);
  provided.fd = fd;
  std::snprintf(provided.name, sizeof provided.name, "%s", name);
  return true;
}

DosStream* DosOpen(const char* name, const char* mode) {
  // Opening does not wait: a FIFO or a device under the name must not block the program, and
  // whatever is not a plain file is refused below. A file to be written is never reached
  // through a symbolic link.
  int flags = O_NONBLOCK | O_CLOEXEC;
  bool writable = false;
  bool update_existing = false;
  bool create = false;
  if (std::strcmp(mode, "r") == 0) {
    flags |= O_RDONLY;
  } else if (std::strcmp(mode, "r+") == 0) {
    flags |= O_RDWR | O_NOFOLLOW;
    writable = true;
    update_existing = true;
  } else if (std::strcmp(mode, "w+") == 0) {
    flags |= O_RDWR | O_NOFOLLOW | O_CREAT | O_EXCL;
    writable = true;
    create = true;
  } else {
    errno = EINVAL;
    return nullptr;
  }

  DosStream* stream = nullptr;
  for (DosStream& candidate : streams) {
    if (!candidate.in_use) {
      stream = &candidate;
      break;
    }
  }
  if (stream == nullptr) {
    errno = EMFILE;
    return nullptr;
  }

  char temporary[kNameCapacity] = {};
  int fd = -1;
  bool unnamed = false;
  if (create) {
    if (std::strlen(name) + 32 >= kNameCapacity) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    fd = CreateBeside(name, flags, temporary, unnamed);
  } else if (IsProvided(name)) {
    fd = fcntl(provided.fd, F_DUPFD_CLOEXEC, 0);
  } else {
    fd = open(name, flags, 0666);
  }
  if (fd < 0) return nullptr;
  struct stat status {};
  const bool known = fstat(fd, &status) == 0;
  if (!known || !S_ISREG(status.st_mode)) {
    const int error = !known ? errno : S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    close(fd);
    if (create && !unnamed) unlink(temporary);
    errno = error;
    return nullptr;
  }
  // A plain file never blocks; reads and writes go on as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (update_existing) CutTrailingCtrlZ(fd);

  *stream = DosStream{};
  stream->in_use = true;
  stream->fd = fd;
  stream->read_fd = fd;
  stream->writable = writable;
  if (create) {
    std::snprintf(stream->temporary_name, kNameCapacity, "%s", unnamed ? "" : temporary);
    std::snprintf(stream->final_name, kNameCapacity, "%s", name);
    stream->unnamed = unnamed;
  }
  if (tap && !writable && std::strcmp(name, tapped_name) == 0) {
    stream->tap = tap;
    tap->Opened(fd);
    if (const int other = tap->ReadFrom(fd); other >= 0) stream->read_fd = other;
  }
  return stream;
}

DosEntry DosLookUp(const char* name) {
  if (IsProvided(name)) return DosEntry::kPlainFile;
  struct stat status {};
  // A name that leads nowhere is missing; one that cannot be looked at (a folder on its way
  // that may not be searched) may well stand for a file.
  if (lstat(name, &status) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? DosEntry::kMissing : DosEntry::kUnreachable;
  }
  return S_ISREG(status.st_mode) ? DosEntry::kPlainFile : DosEntry::kOther;
}

bool DosFindExtensionCase(const char* name, char* found, std::size_t capacity) {
  const std::size_t length = std::strlen(name);
  if (length < 3 || length >= kNameCapacity) return false;
  const char* slash = std::strrchr(name, '/');
  const std::size_t base = slash == nullptr ? 0 : static_cast<std::size_t>(slash - name) + 1;
  if (length - base < 3) return false;
  char folder[kNameCapacity];
  if (base == 0) {
    std::snprintf(folder, sizeof folder, ".");
  } else {
    std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(base), name);
  }
  DIR* directory = opendir(folder);
  if (directory == nullptr) return false;
  const char* wanted = name + base;
  const std::size_t wanted_length = length - base;
  int matches = 0;
  char match[kNameCapacity] = {};
  while (const dirent* entry = readdir(directory)) {
    if (std::strlen(entry->d_name) != wanted_length) continue;
    if (std::strncmp(entry->d_name, wanted, wanted_length - 3) != 0) continue;
    if (strcasecmp(entry->d_name + wanted_length - 3, wanted + wanted_length - 3) != 0) continue;
    if (std::strcmp(entry->d_name, wanted) == 0) continue;
    std::snprintf(match, sizeof match, "%.*s%s", static_cast<int>(base), name, entry->d_name);
    ++matches;
  }
  closedir(directory);
  if (matches != 1 || std::strlen(match) >= capacity) return false;
  std::snprintf(found, capacity, "%s", match);
  return true;
}

int DosGetc(DosStream* stream) {
  if (!Valid(stream) || stream->at_end) return kEndOfFile;
  // Most characters are plain ones already in the buffer, and the image is read a character
  // at a time: those are handed out here, everything else below.
  if (stream->write_length == 0 && stream->read_next < stream->read_length) {
    const unsigned char next = stream->read_buffer[stream->read_next];
    if (next != kCarriageReturn && next != kCtrlZ) {
      ++stream->read_next;
      return next;
    }
  }
  return GetText(*stream);
}

bool DosWrite(DosStream* stream, const char* text, std::size_t length) {
  if (!Valid(stream)) return false;
  bool ok = true;
  for (std::size_t i = 0; i < length; ++i) ok = PutText(*stream, text[i]) && ok;
  return ok;
}

bool DosPutc(DosStream* stream, int character) {
  if (!Valid(stream)) return false;
  return PutText(*stream, static_cast<char>(character));
}

TokenRead DosReadToken(DosStream* stream, char* destination, std::size_t capacity) {
  if (!Valid(stream)) return TokenRead::kEnd;
  int character = DosGetc(stream);
  for (long blanks = 1; IsWhiteSpace(character); ++blanks) {
    if (blanks % kSignalLookInterval == 0) Machine::EndOnPendingSignal();
    character = DosGetc(stream);
  }
  if (character == kEndOfFile) {
    stream->at_end = true;
    return TokenRead::kEnd;
  }
  std::size_t stored = 0;
  for (int length = 1;; ++length) {
    if (stored + 1 < capacity) destination[stored++] = static_cast<char>(character);
    if (length > kTokenLimit) {
      // A token without end: what follows it is not read either.
      stream->at_end = true;
      if (capacity > 0) destination[stored] = '\0';
      return TokenRead::kTooLong;
    }
    // The white space that ends the token stays unread, as the C library's scanf leaves it.
    const off_t before = Position(*stream);
    character = DosGetc(stream);
    if (character == kEndOfFile) break;
    if (IsWhiteSpace(character)) {
      SeekRead(*stream, before);
      break;
    }
  }
  if (capacity > 0) destination[stored] = '\0';
  return TokenRead::kToken;
}

bool DosRewind(DosStream* stream) {
  if (!Valid(stream)) return false;
  bool ok = FlushWrites(*stream);
  stream->read_offset = 0;
  stream->read_length = 0;
  stream->read_next = 0;
  stream->at_end = false;
  stream->failed = false;
  return ok;
}

bool DosFlush(DosStream* stream) {
  if (!Valid(stream)) return false;
  return FlushWrites(*stream) && !stream->failed && PutInPlace(*stream);
}

bool DosClose(DosStream* stream) {
  if (!Valid(stream)) return false;
  bool ok = FlushWrites(*stream) && !stream->failed && PutInPlace(*stream);
  if (stream->tap) stream->tap->Closing(stream->fd);
  if (close(stream->fd) != 0) ok = false;
  // A file that never got its name is not left behind (an unnamed one goes with its close).
  if (stream->temporary_name[0] != '\0') unlink(stream->temporary_name);
  *stream = DosStream{};
  return ok;
}

int DosCloseAll() {
  int closed = 0;
  for (DosStream& stream : streams) {
    if (stream.in_use) {
      DosClose(&stream);
      ++closed;
    }
  }
  return closed;
}

}  // namespace pc
