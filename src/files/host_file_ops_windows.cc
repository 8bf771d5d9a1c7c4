// The names of the station's files on Windows: a name's attributes tell what it is (any reparse
// point counts as a symbolic link, so that a junction is never written through either), a
// file's volume serial number and file index tell which file it is, and the reserved device
// names (COM3, NUL, \\.\COM3) stand for devices without being opened.
#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <string>

#include "files/host_file_ops.h"
#include "files/win32_file.h"
#include "windows/system_text.h"

namespace station {
namespace {

// A symbolic link's reparse data, as the file system keeps it (mingw-w64 has it only among the
// driver headers).
struct SymbolicLinkData {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
  DWORD flags;
  wchar_t names[1];
};
constexpr DWORD kRelativeLink = 1;  // SYMLINK_FLAG_RELATIVE

}  // namespace

bool LookAtName(const std::string& path, NameEntry& entry) {
  entry = NameEntry{};
  if (IsDeviceName(path)) {
    entry.kind = NameKind::kDevice;
    return true;
  }
  const DWORD attributes = GetFileAttributesW(WideName(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    entry.missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    entry.error = windows::SystemMessage(error);
    return false;
  }
  entry.mode = attributes;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    entry.kind = NameKind::kSymbolicLink;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    entry.kind = NameKind::kFolder;
  } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
    entry.kind = NameKind::kDevice;
  } else {
    entry.kind = NameKind::kPlainFile;
  }
  return true;
}

FileIdentity IdentityOf(const std::string& path) {
  FileIdentity identity;
  if (IsDeviceName(path)) {
    // A COM port is not opened to be told apart: that would raise its lines.
    identity.exists = true;
    identity.character_device = true;
    identity.device = DeviceKey(path);
    return identity;
  }
  // Only its attributes are asked for, so that nothing the file's sharing refuses is needed;
  // a folder opens with backup semantics.
  OwnedHandle file(CreateFileW(WideName(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!file.valid() || !GetFileInformationByHandle(file.get(), &information)) return identity;
  identity.exists = true;
  identity.volume = information.dwVolumeSerialNumber;
  identity.index =
      (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  identity.character_device = GetFileType(file.get()) == FILE_TYPE_CHAR;
  return identity;
}

std::string SymbolicLinkTarget(const std::string& path) {
  const std::wstring name = WideName(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return "";
  }
  OwnedHandle link(CreateFileW(
      name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!link.valid()) return "";
  alignas(DWORD) unsigned char buffer[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
  DWORD got = 0;
  if (!DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer, &got,
                       nullptr) ||
      got < offsetof(SymbolicLinkData, names)) {
    return "";
  }
  const auto* data = reinterpret_cast<const SymbolicLinkData*>(buffer);
  if (data->tag != IO_REPARSE_TAG_SYMLINK) return "";
  const wchar_t* names = data->names;
  std::wstring target(names + data->print_offset / sizeof(wchar_t),
                      data->print_length / sizeof(wchar_t));
  if (target.empty()) {
    target.assign(names + data->substitute_offset / sizeof(wchar_t),
                  data->substitute_length / sizeof(wchar_t));
    if (!(data->flags & kRelativeLink) && target.rfind(L"\\??\\", 0) == 0) target.erase(0, 4);
  }
  return windows::Narrow(target);
}

bool SameEntryName(const std::string& a, const std::string& b) {
  const std::wstring wide_a = WideName(a);
  const std::wstring wide_b = WideName(b);
  return CompareStringOrdinal(wide_a.c_str(), static_cast<int>(wide_a.size()), wide_b.c_str(),
                              static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

const char* SignalAbbreviation(int signal_number) {
  // The numbers that the console's control events are told as (windows/console_control.h),
  // and the ones a run's statuses share with Linux.
  switch (signal_number) {
    case 1:
      return "HUP";
    case 2:
      return "INT";
    case 3:
      return "QUIT";
    case 9:
      return "KILL";
    case 15:
      return "TERM";
    default:
      return nullptr;
  }
}

}  // namespace station
