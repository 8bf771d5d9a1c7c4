// Image files on Windows: CreateFileW sharing only reading, anything that is no disk file
// refused at the open (a device, a pipe, the console), reads at an offset that leave the
// file's own offset where it was, the volume's serial number and the file's index for its
// identity, and the PC's in-memory file for a copy.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "files/image_file.h"
#include "files/win32_file.h"
#include "pc/host_files.h"
#include "windows/system_text.h"

namespace station {
namespace {

// Windows counts in 100 ns since 1601; the times here count from 1970, as Linux's.
constexpr std::int64_t kTicksTo1970 = 116444736000000000LL;
constexpr std::int64_t kTicksASecond = 10000000;

FileTime TimeOf(std::int64_t ticks) {
  const std::int64_t since_1970 = ticks - kTicksTo1970;
  return FileTime{since_1970 / kTicksASecond, static_cast<long>(since_1970 % kTicksASecond) * 100};
}

std::int64_t TicksOf(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

// errno for a Win32 error, as Linux's open would have set it.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

int DescriptorOf(HANDLE handle) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

bool Describe(HANDLE handle, FileStatus& status) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) {
    errno = ErrnoOf(GetLastError());
    return false;
  }
  status.kind = GetFileType(handle) != FILE_TYPE_DISK ? FileStatus::Kind::kOther
                : information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY
                    ? FileStatus::Kind::kFolder
                    : FileStatus::Kind::kPlain;
  status.size = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow);
  status.volume = information.dwVolumeSerialNumber;
  status.index =
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  status.written = TimeOf(TicksOf(information.ftLastWriteTime));
  // The change time (a rename, new attributes, the data) is the file system's own, beside the
  // times the handle's information gives.
  FILE_BASIC_INFO basic{};
  status.changed = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)
                       ? TimeOf(basic.ChangeTime.QuadPart)
                       : status.written;
  return true;
}

}  // namespace

int OpenToRead(const std::string& path) {
  const std::wstring name = windows::Widen(path);
  // A folder opens only with backup semantics: it is told apart before.
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EISDIR;
    return -1;
  }
  const HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = ErrnoOf(GetLastError());
    return -1;
  }
  // A device (COM1, NUL, CON) or a pipe under the name is no image.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    errno = EINVAL;
    return -1;
  }
  return DescriptorOf(handle);
}

int DuplicateToRead(int fd) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), HandleOf(fd), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    errno = ErrnoOf(GetLastError());
    return -1;
  }
  return DescriptorOf(copy);
}

void CloseFile(int fd) {
  _close(fd);
}

std::int64_t ReadSome(int fd, void* data, std::size_t length) {
  DWORD got = 0;
  const DWORD want = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(length);
  if (!ReadFile(HandleOf(fd), data, want, &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = ErrnoOf(GetLastError());
    return -1;
  }
  return got;
}

std::int64_t ReadAt(int fd, void* data, std::size_t length, std::int64_t offset) {
  // A read at an offset moves a synchronous handle's offset: it is put back.
  const HANDLE handle = HandleOf(fd);
  LARGE_INTEGER here{};
  const LARGE_INTEGER none{};
  if (!SetFilePointerEx(handle, none, &here, FILE_CURRENT)) {
    errno = ErrnoOf(GetLastError());
    return -1;
  }
  const std::int64_t got = pc::ReadHostFile(fd, data, length, offset);
  const int error = errno;
  SetFilePointerEx(handle, here, nullptr, FILE_BEGIN);
  errno = error;
  return got;
}

bool StatusOf(int fd, FileStatus& status) {
  return Describe(HandleOf(fd), status);
}

bool StatusOfName(const std::string& path, FileStatus& status) {
  const HANDLE handle = CreateFileW(windows::Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = ErrnoOf(GetLastError());
    return false;
  }
  const bool described = Describe(handle, status);
  CloseHandle(handle);
  return described;
}

int InMemoryCopy(const std::string& text) {
  // The PC's file in memory is made whole or not at all.
  const int fd = pc::InMemoryHostFile(text.data(), text.size());
  if (fd != pc::kNoHostFile) return fd;
  const HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  return nothing == INVALID_HANDLE_VALUE ? -1 : DescriptorOf(nothing);
}

}  // namespace station
