// DOS text-mode streams over host files. A small fixed table of streams, each with a read
// buffer and a write buffer; the file offset of each buffer is kept, so reads and writes go
// through pread and pwrite and the stream never depends on the descriptor's own offset.
//
// A write reaches the file only when its buffer is flushed (when it fills, at DosFlush,
// DosRewind, DosClose, or before the next read). A flush that cannot be completed, such as on
// a full disk, puts back the bytes it overwrote and the file's old length, so a failed save
// leaves the file as it was before that flush.
#include "pc/dos_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace pc {

namespace {

constexpr int kStreamCount = 8;
constexpr std::size_t kBufferSize = 512;
constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
// Widths and precisions are capped so a number always fits its conversion buffer.
constexpr int kWidestField = 64;

}  // namespace

struct DosStream {
  bool in_use = false;
  int fd = -1;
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
  ssize_t result = ReadAt(stream.fd, stream.read_buffer, kBufferSize, stream.read_offset);
  if (result <= 0) return false;
  stream.read_length = static_cast<std::size_t>(result);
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

bool PutRun(DosStream& stream, char character, int count) {
  bool ok = true;
  for (int i = 0; i < count; ++i) ok = PutText(stream, character) && ok;
  return ok;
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

}  // namespace

DosStream* DosOpen(const char* name, const char* mode) {
  int flags = 0;
  bool writable = false;
  bool update_existing = false;
  if (std::strcmp(mode, "r") == 0) {
    flags = O_RDONLY;
  } else if (std::strcmp(mode, "r+") == 0) {
    flags = O_RDWR;
    writable = true;
    update_existing = true;
  } else if (std::strcmp(mode, "w+") == 0) {
    flags = O_RDWR | O_CREAT | O_TRUNC;
    writable = true;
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

  int fd = open(name, flags | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat status {};
  if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    const int error = S_ISDIR(status.st_mode) ? EISDIR : errno;
    close(fd);
    errno = error;
    return nullptr;
  }
  if (update_existing) CutTrailingCtrlZ(fd);

  *stream = DosStream{};
  stream->in_use = true;
  stream->fd = fd;
  stream->writable = writable;
  return stream;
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

bool DosPrintf(DosStream* stream, const char* format, ...) {
  if (!Valid(stream)) return false;
  va_list arguments;
  va_start(arguments, format);
  bool ok = true;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      ok = PutText(*stream, *p) && ok;
      continue;
    }
    // One conversion: flags, width, precision, length, conversion letter.
    const char* start = p++;
    bool left = false;
    bool zero = false;
    while (*p == '-' || *p == '0' || *p == '+' || *p == ' ' || *p == '#') {
      if (*p == '-') left = true;
      if (*p == '0') zero = true;
      ++p;
    }
    int width = 0;
    if (*p == '*') {
      width = va_arg(arguments, int);
      if (width < 0) {
        left = true;
        width = width < -kWidestField ? kWidestField : -width;
      }
      if (width > kWidestField) width = kWidestField;
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
      if (width > kWidestField) width = kWidestField;
    }
    int precision = -1;
    if (*p == '.') {
      ++p;
      precision = 0;
      if (*p == '*') {
        precision = va_arg(arguments, int);
        if (precision > kWidestField) precision = kWidestField;
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
        if (precision > kWidestField) precision = kWidestField;
      }
    }
    int longs = 0;
    while (*p == 'l' || *p == 'h' || *p == 'z') {
      if (*p == 'l' || *p == 'z') ++longs;
      ++p;
    }
    if (*p == '\0') break;

    if (*p == '%') {
      ok = PutText(*stream, '%') && ok;
    } else if (*p == 's' || *p == 'c') {
      char single[2] = {0, 0};
      const char* text = nullptr;
      std::size_t length = 0;
      if (*p == 'c') {
        single[0] = static_cast<char>(va_arg(arguments, int));
        text = single;
        length = 1;
      } else {
        text = va_arg(arguments, const char*);
        if (text == nullptr) text = "(null)";
        length = std::strlen(text);
        if (precision >= 0 && static_cast<std::size_t>(precision) < length) {
          length = static_cast<std::size_t>(precision);
        }
      }
      const int padding = width > static_cast<int>(length) ? width - static_cast<int>(length) : 0;
      if (!left) ok = PutRun(*stream, zero ? '0' : ' ', padding) && ok;
      for (std::size_t i = 0; i < length; ++i) ok = PutText(*stream, text[i]) && ok;
      if (left) ok = PutRun(*stream, ' ', padding) && ok;
    } else {
      // Numbers format as the C library does them, rebuilt with the widths filled in.
      char conversion[32];
      std::size_t used = 0;
      conversion[used++] = '%';
      for (const char* f = start + 1; f < p && used < 8; ++f) {
        if (*f != '-' && *f != '0' && *f != '+' && *f != ' ' && *f != '#') break;
        conversion[used++] = *f;
      }
      const char* length_modifier = longs >= 2 ? "ll" : (longs == 1 ? "l" : "");
      if (width > 0) {
        used += static_cast<std::size_t>(
            std::snprintf(conversion + used, sizeof conversion - used, "%d", width));
      }
      if (precision >= 0) {
        used += static_cast<std::size_t>(
            std::snprintf(conversion + used, sizeof conversion - used, ".%d", precision));
      }
      std::snprintf(conversion + used, sizeof conversion - used, "%s%c", length_modifier, *p);
      char digits[kWidestField * 2 + 32];
      int count = 0;
      switch (*p) {
        case 'd':
        case 'i':
          if (longs >= 2) {
            count = std::snprintf(digits, sizeof digits, conversion, va_arg(arguments, long long));
          } else if (longs == 1) {
            count = std::snprintf(digits, sizeof digits, conversion, va_arg(arguments, long));
          } else {
            count = std::snprintf(digits, sizeof digits, conversion, va_arg(arguments, int));
          }
          break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
          if (longs >= 2) {
            count = std::snprintf(digits, sizeof digits, conversion,
                                  va_arg(arguments, unsigned long long));
          } else if (longs == 1) {
            count =
                std::snprintf(digits, sizeof digits, conversion, va_arg(arguments, unsigned long));
          } else {
            count = std::snprintf(digits, sizeof digits, conversion, va_arg(arguments, unsigned));
          }
          break;
        default:
          // An unknown conversion is written as it stands.
          for (const char* q = start; q <= p; ++q) ok = PutText(*stream, *q) && ok;
          continue;
      }
      if (count > static_cast<int>(sizeof digits) - 1) count = sizeof digits - 1;
      for (int i = 0; i < count; ++i) ok = PutText(*stream, digits[i]) && ok;
    }
  }
  va_end(arguments);
  return ok;
}

bool DosReadToken(DosStream* stream, char* destination, std::size_t capacity) {
  if (!Valid(stream)) return false;
  int character = DosGetc(stream);
  while (IsWhiteSpace(character)) character = DosGetc(stream);
  if (character == kEndOfFile) return false;
  std::size_t stored = 0;
  for (;;) {
    if (stored + 1 < capacity) destination[stored++] = static_cast<char>(character);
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
  return true;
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
  return FlushWrites(*stream) && !stream->failed;
}

bool DosClose(DosStream* stream) {
  if (!Valid(stream)) return false;
  bool ok = FlushWrites(*stream) && !stream->failed;
  if (close(stream->fd) != 0) ok = false;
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
