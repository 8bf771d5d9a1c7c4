#include <io.h>

#include <cwctype>
#include <string>

#include "files/win32_file.h"
#include "windows/system_text.h"

namespace station {

std::wstring WideName(const std::string& path) {
  return windows::Widen(path);
}

HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

std::string LastFailure() {
  return windows::SystemMessage(GetLastError());
}

HANDLE OwnedHandle::release() {
  const HANDLE handle = handle_;
  handle_ = INVALID_HANDLE_VALUE;
  return handle;
}

bool OwnedHandle::Close() {
  if (!valid()) return true;
  return CloseHandle(release()) != 0;
}

bool WriteWhole(HANDLE file, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  while (written < size) {
    const std::size_t left = size - written;
    DWORD put = 0;
    if (!WriteFile(file, data + written, left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left),
                   &put, nullptr)) {
      return false;
    }
    if (put == 0) {
      SetLastError(ERROR_HANDLE_DISK_FULL);
      return false;
    }
    written += put;
  }
  return true;
}

long long ReadAt(HANDLE file, std::int64_t offset, void* data, DWORD size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(file, data, size, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return -1;
  }
  return got;
}

void SplitName(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t end = path.find_last_of("/\\:");
  folder = end == std::string::npos ? "" : path.substr(0, end + 1);
  name = end == std::string::npos ? path : path.substr(end + 1);
}

std::string NameBeside(const std::string& path, int attempt, const char* ending) {
  std::string folder;
  std::string name;
  SplitName(path, folder, name);
  return folder + "." + name + "." + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(attempt) + ending;
}

HANDLE CreateBeside(const std::string& path, DWORD access, DWORD attributes,
                    std::string& temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = NameBeside(path, attempt, ".tmp");
    const HANDLE file = CreateFileW(WideName(temporary).c_str(), access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, attributes, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  temporary.clear();
  return INVALID_HANDLE_VALUE;
}

namespace {

constexpr const char* kDevicePrefixes[] = {"\\\\.\\", "//./"};

// The device's own name, in capitals: "COM3" for \\.\com3 or C:\x\com3.txt; empty for a file.
std::string DeviceNameOf(const std::string& path) {
  for (const char* prefix : kDevicePrefixes) {
    if (path.rfind(prefix, 0) == 0 && path.size() > 4) {
      std::string rest = path.substr(4);
      for (char& c : rest) c = static_cast<char>(std::towupper(static_cast<unsigned char>(c)));
      return rest;
    }
  }
  std::string folder;
  std::string name;
  SplitName(path, folder, name);
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::towupper(static_cast<unsigned char>(c)));
  static constexpr const char* kReserved[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* reserved : kReserved) {
    if (stem == reserved) return stem;
  }
  if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
      stem[3] >= '1' && stem[3] <= '9') {
    return stem;
  }
  return "";
}

}  // namespace

bool IsDeviceName(const std::string& path) {
  return !DeviceNameOf(path).empty();
}

std::string DeviceKey(const std::string& path) {
  const std::string name = DeviceNameOf(path);
  wchar_t target[1024] = {};
  if (QueryDosDeviceW(WideName(name).c_str(), target, sizeof target / sizeof target[0]) != 0) {
    std::wstring first(target);  // the first of the targets, the one in use
    for (wchar_t& c : first) c = static_cast<wchar_t>(std::towupper(c));
    return windows::Narrow(first);
  }
  return "\\\\.\\" + name;
}

}  // namespace station
