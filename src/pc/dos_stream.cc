// DOS text-mode streams over host files. A small fixed table of streams, each with a read
// buffer and a write buffer; the file offset of each buffer is kept, so reads and writes go
// through the host's reads and writes at an offset (pc/host_files.h), and the stream never depends
// on
//
// A write reaches the file only when its buffer is flushed (when it fills, at DosFlush,
// DosRewind, DosClose, or before the next read). A flush that cannot be completed, such as on
// a full disk, puts back the bytes it overwrote and the file's old length, so a failed save
// leaves the file as it was before that flush.
#include "pc/dos_stream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pc/dos_files.h"
#include "pc/host_files.h"
#include "pc/machine.h"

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
  HostFile fd = kNoHostFile;
  // A stream created "w+" writes to a file of its own beside the file it is to become: an
  // unnamed one where the file system has them, else one under a temporary name. The first
  // flush that succeeds links it in under its name, so that a run cut short never leaves a
  // half-made file under that name, nor, with an unnamed file, any name at all. The name is
  // empty once it is in place.
  NewHostFile created;
  char final_name[kNameCapacity] = {};
  bool writable = false;
  // Set by a Ctrl-Z or the end of the file; cleared by DosRewind.
  bool at_end = false;
  // A write failed since the stream was opened or last rewound.
  bool failed = false;
  // Read buffer: bytes of the file from read_offset on; read_next is the next one to hand out.
  unsigned char read_buffer[kBufferSize];
  std::size_t read_length = 0;
  std::size_t read_next = 0;
  std::int64_t read_offset = 0;
  // Write buffer: bytes that belong at the file from write_offset on.
  unsigned char write_buffer[kBufferSize];
  std::size_t write_length = 0;
  std::int64_t write_offset = 0;
  // Told what is read of the file, when it is the tapped one.
  DosReadTap* tap = nullptr;
  // Where the bytes are read from: the file, or what its tap reads in its place.
  HostFile read_fd = kNoHostFile;
};

namespace {

DosStream streams[kStreamCount];
// The bytes a flush overwrites, kept until the flush has succeeded.
unsigned char overwritten[kBufferSize];

// The file offset of the stream's next byte.
std::int64_t Position(const DosStream& stream) {
  if (stream.write_length > 0) {
    return stream.write_offset + static_cast<std::int64_t>(stream.write_length);
  }
  return stream.read_offset + static_cast<std::int64_t>(stream.read_next);
}

// Writes the write buffer to the file. On failure the overwritten bytes and the old length are
// restored, the buffered data is dropped and errno tells why.
bool FlushWrites(DosStream& stream) {
  if (stream.write_length == 0) return true;
  const std::int64_t offset = stream.write_offset;
  const std::size_t length = stream.write_length;
  stream.write_length = 0;
  stream.read_offset = offset + static_cast<std::int64_t>(length);
  stream.read_length = 0;
  stream.read_next = 0;

  const std::int64_t old_size = HostFileSize(stream.fd);
  if (old_size < 0) {
    stream.failed = true;
    return false;
  }
  std::size_t kept = 0;
  if (old_size > offset) {
    const std::int64_t result = ReadHostFile(stream.fd, overwritten, length, offset);
    if (result < 0) {
      stream.failed = true;
      return false;
    }
    kept = static_cast<std::size_t>(result);
  }

  std::size_t written = 0;
  if (WriteHostFile(stream.fd, stream.write_buffer, length, offset, written)) return true;

  const int error = errno;
  std::size_t restored = 0;
  WriteHostFile(stream.fd, overwritten, kept < written ? kept : written, offset, restored);
  if (offset + static_cast<std::int64_t>(written) > old_size) {
    if (!TruncateHostFile(stream.fd, old_size)) {
      // Nothing more can be done; the error of the write is the one to report.
    }
  }
  stream.failed = true;
  stream.read_offset = offset;
  errno = error;
  return false;
}

bool FillReadBuffer(DosStream& stream) {
  stream.read_offset += static_cast<std::int64_t>(stream.read_next);
  stream.read_next = 0;
  stream.read_length = 0;
  const std::int64_t result =
      ReadHostFile(stream.read_fd, stream.read_buffer, kBufferSize, stream.read_offset);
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
void SeekRead(DosStream& stream, std::int64_t offset) {
  if (offset >= stream.read_offset &&
      offset <= stream.read_offset + static_cast<std::int64_t>(stream.read_length)) {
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
void CutTrailingCtrlZ(HostFile fd) {
  const std::int64_t size = HostFileSize(fd);
  if (size <= 0) return;
  unsigned char last = 0;
  if (ReadHostFile(fd, &last, 1, size - 1) != 1 || last != kCtrlZ) return;
  if (!TruncateHostFile(fd, size - 1)) {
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

// A created file takes its name once what was written is on disk, and never the place of
// anything that has come to stand under the name since (a file, a symbolic link): the
// creation then fails with EEXIST and what stands there is left as it is.
bool PutInPlace(DosStream& stream) {
  if (stream.final_name[0] == '\0') return true;
  if (!NameNewHostFile(stream.created, stream.final_name)) {
    stream.failed = true;
    return false;
  }
  stream.final_name[0] = '\0';
  return true;
}

}  // namespace

DosStream* DosOpen(const char* name, const char* mode) {
  // Opening does not wait: a FIFO or a device under the name must not block the program, and
  // whatever is not a plain file is refused. A file to be written is never reached through a
  // symbolic link.
  bool writable = false;
  bool update_existing = false;
  bool create = false;
  if (std::strcmp(mode, "r") == 0) {
  } else if (std::strcmp(mode, "r+") == 0) {
    writable = true;
    update_existing = true;
  } else if (std::strcmp(mode, "w+") == 0) {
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

  NewHostFile created;
  HostFile fd = kNoHostFile;
  if (create) {
    if (std::strlen(name) + 32 >= kNameCapacity) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    if (CreateNewHostFile(name, created)) fd = created.file;
  } else if (const HostFile provided = ProvidedFileFor(name); provided != kNoHostFile) {
    fd = DuplicateHostFile(provided);
  } else {
    fd = OpenExistingHostFile(name, update_existing);
  }
  if (fd == kNoHostFile) return nullptr;
  if (update_existing) CutTrailingCtrlZ(fd);

  *stream = DosStream{};
  stream->in_use = true;
  stream->fd = fd;
  stream->read_fd = fd;
  stream->writable = writable;
  if (create) {
    stream->created = created;
    std::snprintf(stream->final_name, kNameCapacity, "%s", name);
  }
  if (DosReadTap* tap = writable ? nullptr : ReadTapFor(name)) {
    stream->tap = tap;
    tap->Opened(fd);
    if (const int other = tap->ReadFrom(fd); other >= 0) stream->read_fd = other;
  }
  return stream;
}

DosEntry DosLookUp(const char* name) {
  if (ProvidedFileFor(name) != kNoHostFile) return DosEntry::kPlainFile;
  switch (LookUpHostName(name)) {
    case HostEntry::kMissing:
      return DosEntry::kMissing;
    case HostEntry::kPlainFile:
      return DosEntry::kPlainFile;
    case HostEntry::kOther:
      return DosEntry::kOther;
    case HostEntry::kUnreachable:
      break;
  }
  return DosEntry::kUnreachable;
}

bool DosFindExtensionCase(const char* name, char* found, std::size_t capacity) {
  return FindHostNameOfExtensionCase(name, found, capacity);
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
    const std::int64_t before = Position(*stream);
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
  if (!CloseHostFile(stream->fd)) ok = false;
  // A file that never got its name is not left behind (an unnamed one goes with its close).
  if (stream->final_name[0] != '\0') DiscardNewHostFile(stream->created);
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
