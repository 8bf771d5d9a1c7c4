// What the Windows sides of the station's files share: names as the system takes them, its
// message for a failure, a handle that closes itself, whole writes and reads at an offset, a
// new file made beside a name, and the device names that stand for no file.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace station {

std::wstring WideName(const std::string& path);
// The system's handle behind a C runtime descriptor.
HANDLE HandleOf(int fd);
// The system's message for GetLastError(): "Access is denied".
std::string LastFailure();

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { Close(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Gives the handle up to whoever closes it from now on.
  HANDLE release();
  // False with GetLastError() when the system reports a failure on closing.
  bool Close();

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Writes all of it at the file's position (at its end for a handle that may only append);
// false with GetLastError(), `written` telling how much went.
bool WriteWhole(HANDLE file, const char* data, std::size_t size, std::size_t& written);
// Reads up to `size` bytes at `offset`: the count (0 at the end), or -1 with GetLastError().
long long ReadAt(HANDLE file, std::int64_t offset, void* data, DWORD size);

// The folder part of a name with its separator ("" for none) and the last component.
void SplitName(const std::string& path, std::string& folder, std::string& name);

// Creates a file under a name nothing stood under, ".NAME.PID-N.tmp" beside `path`, with the
// access asked for, shared with every other opener so that it can be read and moved by name
// while open (DELETE in `access` lets it be renamed through its handle, and keeps out every
// opener that does not share deleting). Invalid with GetLastError() when it cannot be made.
HANDLE CreateBeside(const std::string& path, DWORD access, DWORD attributes,
                    std::string& temporary);
// A name beside `path` for the attempt: ".NAME.PID-N" and the ending.
std::string NameBeside(const std::string& path, int attempt, const char* ending);

// Whether the name is one of the system's devices rather than a file: \\.\COM3, or a last
// component that is a reserved name (COM3, NUL, CON, LPT1, with or without an extension).
bool IsDeviceName(const std::string& path);
// The same text for every name of one device: what QueryDosDevice tells it stands for
// ("\Device\Serial0"), else its own name, in capitals.
std::string DeviceKey(const std::string& path);

}  // namespace station
