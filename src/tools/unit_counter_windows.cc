// The counter or list file on Windows: LockFileEx on the whole open file, ReadFile at offsets,
// and a new file beside it, flushed, that takes the name in place of the old one while the
// lock is still held. A file that is open (this station's own, locked) can be replaced in one
// step only with the POSIX semantics of a rename (Windows 10 1709 and later, on NTFS): the old
// file goes on for whoever holds it, as on Linux. Where the system has no such rename (older
// systems, other file systems, Wine), MoveFileEx refuses to replace an open file, but moves
// one away: the old file steps aside under a temporary name, the new one takes the name, and
// the old one is deleted once the last station lets it go. A crash between those two moves
// leaves no file under the name and the old one beside it: the next run stops with the
// counter missing rather than give a value twice.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "files/host_file_ops.h"
#include "files/win32_file.h"
#include "tools/unit_counter_file.h"

namespace station {
namespace {

// The attributes of the old file that the new one keeps.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Gives the open file `from` the name `to` in place of what stands there, the way a POSIX
// rename does.
bool RenameOver(HANDLE from, const std::string& to) {
  wchar_t full[32768];
  const DWORD length = GetFullPathNameW(WideName(to).c_str(), 32768, full, nullptr);
  if (length == 0 || length >= 32768) return false;
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  constexpr DWORD kReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
  constexpr DWORD kPosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
  DWORD flags = kReplaceIfExists | kPosixSemantics;
  std::memcpy(rename, &flags, sizeof flags);  // the union's Flags, whatever the headers' version
  rename->RootDirectory = nullptr;
  rename->FileNameLength = length * sizeof(wchar_t);
  std::memcpy(rename->FileName, full, length * sizeof(wchar_t));
  // FileRenameInfoEx, which the headers name only for a Windows 10 target.
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  return SetFileInformationByHandle(from, kRenameInfoEx, rename,
                                    static_cast<DWORD>(buffer.size())) != 0;
}

// Puts the finished file `temporary` under `path` in place of the open old file, in two moves.
bool MoveAsideAndIn(const std::string& temporary, const std::string& path) {
  const std::wstring name = WideName(path);
  std::wstring aside;
  for (int attempt = 0; attempt < 100 && aside.empty(); ++attempt) {
    const std::wstring candidate = WideName(NameBeside(path, attempt, ".old"));
    if (MoveFileExW(name.c_str(), candidate.c_str(), MOVEFILE_WRITE_THROUGH)) {
      aside = candidate;
    } else if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
      return false;
    }
  }
  if (aside.empty()) return false;
  if (!MoveFileExW(WideName(temporary).c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    MoveFileExW(aside.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH);
    SetLastError(error);
    return false;
  }
  DeleteFileW(aside.c_str());
  return true;
}

// How long a station waits for the name to come back while another one moves its files.
constexpr int kMovingTries = 100;

}  // namespace

LockedUnitFile::~LockedUnitFile() {
  if (fd_ >= 0) _close(fd_);
}

bool LockedUnitFile::Lock(const std::string& path, bool exclusive, std::string& reason) {
  const std::wstring name = WideName(path);
  for (int missing = 0;;) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
      reason = "not a regular file";
      return false;
    }
    // What Windows itself says of a read-only file opened for writing, whoever runs this (an
    // administrator, Wine's root) as Linux does.
    if (exclusive && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY)) {
      SetLastError(ERROR_ACCESS_DENIED);
      reason = LastFailure();
      return false;
    }
    // Shared for deleting too, so that the station that takes the next value can put its new
    // file in place of this one while it is open here.
    OwnedHandle file(CreateFileW(name.c_str(), GENERIC_READ | (exclusive ? GENERIC_WRITE : 0),
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      // The name may be missing only for the moment of another station's two moves.
      if (GetLastError() == ERROR_FILE_NOT_FOUND && ++missing < kMovingTries) {
        Sleep(10);
        continue;
      }
      reason = LastFailure();
      return false;
    }
    BY_HANDLE_FILE_INFORMATION locked{};
    if (!GetFileInformationByHandle(file.get(), &locked)) {
      reason = LastFailure();
      return false;
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
      reason = "not a regular file";
      return false;
    }
    OVERLAPPED whole{};
    if (!LockFileEx(file.get(), exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD, MAXDWORD,
                    &whole)) {
      reason = "cannot be locked: " + LastFailure();
      return false;
    }
    const FileIdentity named = IdentityOf(path);
    const std::uint64_t index =
        (static_cast<std::uint64_t>(locked.nFileIndexHigh) << 32) | locked.nFileIndexLow;
    if (named.exists && named.volume == locked.dwVolumeSerialNumber && named.index == index) {
      fd_ = _open_osfhandle(reinterpret_cast<std::intptr_t>(file.get()), _O_BINARY);
      if (fd_ < 0) {
        reason = "too many open files";
        return false;
      }
      file.release();
      mode_ = locked.dwFileAttributes;
      return true;
    }
  }
}

bool LockedUnitFile::Read(std::string& content, std::string& reason) {
  char buffer[65536];
  for (std::int64_t offset = 0;;) {
    const long long n = ReadAt(HandleOf(fd_), offset, buffer, sizeof buffer);
    if (n < 0) {
      reason = LastFailure();
      return false;
    }
    if (n == 0) return true;
    content.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

bool LockedUnitFile::Replace(const std::string& path, const std::string& content,
                             std::string& reason) {
  const DWORD kept = static_cast<DWORD>(mode_) & kKeptAttributes;
  std::string temporary;
  OwnedHandle file(CreateBeside(path, GENERIC_READ | GENERIC_WRITE | DELETE,
                                kept ? kept : FILE_ATTRIBUTE_NORMAL, temporary));
  if (!file.valid()) {
    reason = "cannot be written: " + LastFailure();
    return false;
  }
  std::size_t written = 0;
  bool ok = WriteWhole(file.get(), content.data(), content.size(), written) &&
            FlushFileBuffers(file.get());
  if (ok && !RenameOver(file.get(), path)) {
    file.Close();
    ok = MoveFileExW(WideName(temporary).c_str(), WideName(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ||
         MoveAsideAndIn(temporary, path);
  }
  if (!ok) {
    reason = "cannot be written: " + LastFailure();
    file.Close();
    DeleteFileW(WideName(temporary).c_str());
    return false;
  }
  return true;
}

}  // namespace station
