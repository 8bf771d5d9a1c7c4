// The PC's file handling on a Windows host: the C library's descriptors over Win32 handles,
// opened with every share mode so that a new file can take its name while it is open, and
// named without replacing anything (MoveFileEx without MOVEFILE_REPLACE_EXISTING).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pc/host_files.h"

namespace pc {
namespace {

// errno for the last Win32 error, as the POSIX host would have set it.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    // A code without a case of its own reads as EIO, so a caller that tests errno for ENOENT or
    // EEXIST sees those only for the codes listed here.
    default:
      return EIO;
  }
}

// Must follow the failed Win32 call directly, as another call in between could replace the last
// error. The false it gives lets bool functions end with `return Failed()`; the others call it for
// errno and return their own failure value.
bool Failed() {
  errno = ErrnoOf(GetLastError());
  return false;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Takes the handle over in either case: on success the descriptor owns it and _close closes both,
// on failure it is closed here, so callers must not close it themselves. The -1 of a failure is
// kNoHostFile.
HostFile DescriptorOf(HANDLE handle, bool writable) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                 _O_BINARY | (writable ? _O_RDWR : _O_RDONLY));
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

HANDLE HandleOf(HostFile file) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(file));
}

}  // namespace

HostEntry LookUpHostName(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return HostEntry::kMissing;
    return HostEntry::kUnreachable;
  }
  // The attributes are those of the entry itself, so a symbolic link shows its reparse point here
  // and counts as kOther, whatever it leads to.
  if (attributes &
      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    return HostEntry::kOther;
  }
  return HostEntry::kPlainFile;
}

HostFile OpenExistingHostFile(const char* name, bool for_update) {
  // Looked at before opening because CreateFileA refuses a folder with ERROR_ACCESS_DENIED, which
  // would come out as EACCES instead of EISDIR. When there are no attributes, the open below is
  // still tried and its error sets errno.
  const DWORD attributes = GetFileAttributesA(name);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      errno = EISDIR;
      return kNoHostFile;
    }
    // A file opened for writing is never reached through a link.
    if (for_update && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      errno = EINVAL;
      return kNoHostFile;
    }
  }
  const HANDLE handle =
      CreateFileA(name, GENERIC_READ | (for_update ? GENERIC_WRITE : 0), kShareAll, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Failed();
    return kNoHostFile;
  }
  // A device or a pipe under the name is no plain file.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    errno = EINVAL;
    return kNoHostFile;
  }
  return DescriptorOf(handle, for_update);
}

bool CreateNewHostFile(const char* name, NewHostFile& created) {
  created = NewHostFile{};
  // Only an early refusal: the name can still be taken while the file is being written, and then
  // the move in NameNewHostFile fails.
  if (GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES) {
    errno = EEXIST;
    return false;
  }
  // For BOOT.cfg in process 1234 the names tried are BOOT.cfg.1234-0.new, BOOT.cfg.1234-1.new and
  // so on. CREATE_NEW makes the test and the creation one step, so a file already there is never
  // opened. Only a taken name leads to the next number; another error ends the search.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const int length =
        std::snprintf(created.temporary, sizeof created.temporary, "%s.%lu-%u.new", name,
                      static_cast<unsigned long>(GetCurrentProcessId()), attempt);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof created.temporary) {
      errno = ENAMETOOLONG;
      return false;
    }
    const HANDLE handle = CreateFileA(created.temporary, GENERIC_READ | GENERIC_WRITE, kShareAll,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      created.file = DescriptorOf(handle, true);
      return created.file != kNoHostFile;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return Failed();
  }
  errno = EEXIST;
  return false;
}

bool NameNewHostFile(NewHostFile& created, const char* name) {
  // Flushed before the move, so that the name never stands for data that is not yet on disk. When
  // either step fails the temporary name is kept, and DiscardNewHostFile can still remove the
  // file.
  if (!FlushFileBuffers(HandleOf(created.file))) return Failed();
  if (!MoveFileExA(created.temporary, name, MOVEFILE_WRITE_THROUGH)) return Failed();
  // Cleared so that a later DiscardNewHostFile has nothing to delete.
  created.temporary[0] = '\0';
  return true;
}

void DiscardNewHostFile(NewHostFile& created) {
  if (created.temporary[0] != '\0') DeleteFileA(created.temporary);
  created.temporary[0] = '\0';
}

HostFile InMemoryHostFile(const char* content, std::size_t length) {
  // A temporary file that goes with its last handle: the system keeps it in its cache and no
  // other program finds it under a name it would look for.
  char folder[MAX_PATH + 1] = {};
  char name[MAX_PATH + 1] = {};
  // With 0 as its number, GetTempFileNameA creates an empty file to reserve the name. That is why
  // the open below uses CREATE_ALWAYS, and why the name is deleted by hand if that open fails.
  if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, "ftx", 0, name) == 0) {
    Failed();
    return kNoHostFile;
  }
  const HANDLE handle =
      CreateFileA(name, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Failed();
    DeleteFileA(name);
    return kNoHostFile;
  }
  const HostFile file = DescriptorOf(handle, true);
  if (file == kNoHostFile) return kNoHostFile;
  std::size_t written = 0;
  if (!WriteHostFile(file, content, length, 0, written)) {
    // Kept aside because _close may change errno; closing this only handle also removes the file.
    const int error = errno;
    _close(file);
    errno = error;
    return kNoHostFile;
  }
  return file;
}

HostFile DuplicateHostFile(HostFile file) {
  return _dup(file);
}

std::int64_t ReadHostFile(HostFile file, void* data, std::size_t length, std::int64_t offset) {
  // The offset travels with the call in two halves: 0x100000010 gives OffsetHigh 1 and Offset
  // 0x10. The handles are not opened for overlapped use, so ReadFile returns only when the read is
  // done.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(length);
  if (!ReadFile(HandleOf(file), data, want, &got, &at)) {
    // A read that starts at or past the end fails with this error when an offset is given; it
    // counts as 0 bytes read, not as a failure.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    Failed();
    return -1;
  }
  return got;
}

bool WriteHostFile(HostFile file, const void* data, std::size_t length, std::int64_t offset,
                   std::size_t& written) {
  written = 0;
  const char* bytes = static_cast<const char*>(data);
  // WriteFile takes a 32-bit length, so a large block goes in pieces: 0xC0000000 bytes are written
  // as 0x7FFFFFFF and then 0x40000001. `written` grows after each piece and so holds the right
  // count on failure too.
  while (written < length) {
    const std::int64_t at_offset = offset + static_cast<std::int64_t>(written);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(at_offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(at_offset >> 32);
    const std::size_t left = length - written;
    DWORD put = 0;
    if (!WriteFile(HandleOf(file), bytes + written,
                   left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(left), &put, &at)) {
      return Failed();
    }
    // Without this, a write that succeeds but stores nothing would repeat forever.
    if (put == 0) {
      errno = EIO;
      return false;
    }
    written += put;
  }
  return true;
}

std::int64_t HostFileSize(HostFile file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(HandleOf(file), &size)) {
    Failed();
    return -1;
  }
  return size.QuadPart;
}

bool TruncateHostFile(HostFile file, std::int64_t length) {
  LARGE_INTEGER at{};
  at.QuadPart = length;
  const HANDLE handle = HandleOf(file);
  // SetEndOfFile cuts at the file pointer, which therefore has to move first. Reads and writes
  // here carry their own offsets, so the moved pointer does not affect them.
  if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) return Failed();
  return true;
}

bool CloseHostFile(HostFile file) {
  return _close(file) == 0;
}

bool FindHostNameOfExtensionCase(const char*, char*, std::size_t) {
  // Windows's names do not tell cases apart: the name itself is found whatever its case.
  return false;
}

}  // namespace pc
