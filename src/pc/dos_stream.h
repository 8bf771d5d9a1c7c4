// DOS text-mode file streams, as the system's files are handled: on reading, CR LF reads as LF
// and a Ctrl-Z byte (0x1A) ends the data; on writing, each LF is stored as CR LF. Opening an
// existing file "r+" cuts a Ctrl-Z that is its last byte. Every stream the program opens is
// closed by one close-all step. Backed by host files, written through at every close.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace pc {

inline constexpr int kEndOfFile = -1;
inline constexpr std::uint8_t kCtrlZ = 0x1A;

struct DosStream;

// Modes "r", "r+" (existing file, update) and "w+" (create or replace, update). nullptr when the
// file cannot be opened; errno tells why. Only plain files are opened: a folder, a FIFO or a device
// is refused without waiting for it. A file opened for writing is never reached through a
// symbolic link. "w+" creates a new file, never over an existing one (EEXIST): unnamed in the
// same folder (a temporary name there where the file system has no unnamed files), linked in
// under its name at the first flush or close that succeeds, so that a file cut short never
// stands under the name and a program killed before leaves no name behind.
DosStream* DosOpen(const char* name, const char* mode);
// What a name stands for, the name's own entry (a symbolic link is not followed); kUnreachable
// when it cannot be looked at (a folder on the way may not be searched), errno telling why.
enum class DosEntry { kMissing, kPlainFile, kOther, kUnreachable };
DosEntry DosLookUp(const char* name);
// A plain file that the program holds in memory and puts in the place of the one under
// `name`: opening, looking up and writing it reach the memory, never the file system. For
// settings given on the command line, which no file on disk is to hold or to lose. False
// when the memory file cannot be made.
bool DosProvideFile(const char* name, const char* content, std::size_t length);

// Sees what is read of one file, as it is read, for whoever must know which bytes the program
// took from it (their digest) and whether the file stayed the same meanwhile. It is told each
// open of the name for reading, each block read from the file (at its offset), and each close,
// with the stream's descriptor, which it may read through pread but never closes.
class DosReadTap {
 public:
  virtual ~DosReadTap() = default;
  virtual void Opened(int fd) = 0;
  virtual void Read(int fd, off_t offset, const unsigned char* data, std::size_t length) = 0;
  virtual void Closing(int fd) = 0;
  // The descriptor whose bytes the stream reads in place of the file's, asked once at each
  // open after Opened; -1 for the file itself. The tap keeps it open for as long as the
  // stream may read it: the program then takes other text than the file holds (the file with
  // one board's own data written in). Opened, Read and Closing still tell the file's
  // descriptor; Read tells the bytes the stream took, at their offset in what it reads.
  virtual int ReadFrom(int /*fd*/) { return -1; }
};
// The tap of the file under `name` (as DosOpen is given it), or none when tap is nullptr.
void DosSetReadTap(const char* name, DosReadTap* tap);
// DOS names ignore the letter case: the one entry of the name's folder whose name differs from
// the name only in the case of its last three characters (BOOT.CFG for BOOT.cfg). False when
// there is none, or more than one.
bool DosFindExtensionCase(const char* name, char* found, std::size_t capacity);
// One character, or kEndOfFile at the end of the data.
int DosGetc(DosStream* stream);
// Writes characters (text mode); false when the write failed.
bool DosWrite(DosStream* stream, const char* text, std::size_t length);
bool DosPutc(DosStream* stream, int character);
// Reads the next white-space separated token, after any amount of white space: up to
// capacity - 1 of its characters are stored with a NUL after them, the rest of the token is
// skipped. kEnd at the end of the data; kTooLong for a token of more than a few thousand
// characters, after which the data counts as ended.
enum class TokenRead { kToken, kEnd, kTooLong };
TokenRead DosReadToken(DosStream* stream, char* destination, std::size_t capacity);
bool DosRewind(DosStream* stream);
// Puts what was written on disk; false when that failed (a full disk, say).
bool DosFlush(DosStream* stream);
// Closes one stream; false when its last data could not be written.
bool DosClose(DosStream* stream);
// Closes every stream the program opened; the count of streams closed.
int DosCloseAll();

}  // namespace pc
