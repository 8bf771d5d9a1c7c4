// The host's files, as the PC's file handling needs them: one small interface, so that each
// host implements it beside the others (host_files_posix.cc here). Handles and offsets are
// plain numbers; errno tells why a call failed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pc {

// A host file's handle: a descriptor on a POSIX host.
using HostFile = int;
inline constexpr HostFile kNoHostFile = -1;

// What a name stands for, the name's own entry (a symbolic link is not followed); kUnreachable
// when it cannot be looked at (a folder on the way may not be searched).
enum class HostEntry { kMissing, kPlainFile, kOther, kUnreachable };
HostEntry LookUpHostName(const char* name);

// Opens an existing plain file, for reading or for reading and writing; never waits for what
// stands under the name (a FIFO, a device), and a file opened for writing is never reached
// through a symbolic link. kNoHostFile with errno: EISDIR for a folder, EINVAL for anything
// else that is no plain file.
HostFile OpenExistingHostFile(const char* name, bool for_update);

// A new file that is made beside the name and takes it only once it is whole: unnamed where
// the file system has unnamed files, else under a temporary name in the same folder.
struct NewHostFile {
  HostFile file = kNoHostFile;
  bool unnamed = false;
  char temporary[512] = {};  // the temporary name, when it has one
};
// Creates it for `name`; false with errno (EEXIST when something stands under the name).
bool CreateNewHostFile(const char* name, NewHostFile& created);
// Puts what was written on disk and gives the file the name, never in place of anything that
// has come to stand there since (EEXIST: that is left as it is). False with errno.
bool NameNewHostFile(NewHostFile& created, const char* name);
// Removes a new file that never got its name (after its handle is closed).
void DiscardNewHostFile(NewHostFile& created);

// A plain file in memory holding `content`, which no file system sees; kNoHostFile with
// errno.
HostFile InMemoryHostFile(const char* content, std::size_t length);
// Another handle of the same open file.
HostFile DuplicateHostFile(HostFile file);

// Reads up to `length` bytes at `offset`: the count read (less only at the end), or -1.
std::int64_t ReadHostFile(HostFile file, void* data, std::size_t length, std::int64_t offset);
// Writes all `length` bytes at `offset`; false with errno, `written` telling how many went.
bool WriteHostFile(HostFile file, const void* data, std::size_t length, std::int64_t offset,
                   std::size_t& written);
// The file's size, or -1.
std::int64_t HostFileSize(HostFile file);
bool TruncateHostFile(HostFile file, std::int64_t length);
bool CloseHostFile(HostFile file);

// The one entry of the name's folder whose name differs from the name only in the letter case
// of its last three characters (BOOT.CFG for BOOT.cfg), where the host's names tell cases
// apart. False when there is none, or more than one.
bool FindHostNameOfExtensionCase(const char* name, char* found, std::size_t capacity);

}  // namespace pc
