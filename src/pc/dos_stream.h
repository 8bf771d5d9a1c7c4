// DOS text-mode file streams, as the system's files are handled: on reading, CR LF reads as LF
// and a Ctrl-Z byte (0x1A) ends the data; on writing, each LF is stored as CR LF. Opening an
// existing file "r+" cuts a Ctrl-Z that is its last byte. Every stream the program opens is
// closed by one close-all step. Backed by host files, written through at every close.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc {

inline constexpr int kEndOfFile = -1;
inline constexpr std::uint8_t kCtrlZ = 0x1A;

struct DosStream;

// Modes "r", "r+" (existing file, update) and "w+" (create or empty, update). nullptr when the
// file cannot be opened; errno tells why.
DosStream* DosOpen(const char* name, const char* mode);
// One character, or kEndOfFile at the end of the data.
int DosGetc(DosStream* stream);
// Writes characters (text mode); false when the write failed.
bool DosWrite(DosStream* stream, const char* text, std::size_t length);
bool DosPutc(DosStream* stream, int character);
// Formatted write with %s, %d, %c, the width and the 0 flag; the 0 flag pads a text with the
// digit 0 on the left as DOS compilers' printf did ("%02s" of "3" is "03").
bool DosPrintf(DosStream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Reads the next white-space separated token: up to capacity - 1 of its characters are stored
// with a NUL after them, the rest of the token is skipped. false at the end of the data.
bool DosReadToken(DosStream* stream, char* destination, std::size_t capacity);
bool DosRewind(DosStream* stream);
// Puts what was written on disk; false when that failed (a full disk, say).
bool DosFlush(DosStream* stream);
// Closes one stream; false when its last data could not be written.
bool DosClose(DosStream* stream);
// Closes every stream the program opened; the count of streams closed.
int DosCloseAll();

}  // namespace pc
