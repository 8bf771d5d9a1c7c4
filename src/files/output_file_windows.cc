// --convert's output on Windows: a new file under a temporary name beside the name, flushed,
// checked by that name and moved onto the name (over an old output only when that is a plain
// file without the read-only attribute). The temporary name goes on every failure, and with
// the emergency restores when the program ends at once. Unlike Linux, nothing can hold Ctrl-C
// off while the name changes: the console's control handler only notes the event, so the move
// runs to its end and the run ends after it.
#include <windows.h>

#include <cstring>
#include <cwchar>

#include "files/output_file.h"
#include "files/output_file_parts.h"
#include "files/win32_file.h"
#include "host/signals.h"

namespace station {
namespace {

// The temporary name of the moment, for the emergency restore that removes it.
wchar_t g_temporary[4096];
volatile LONG g_temporary_set = 0;

void RemoveTemporary() {
  if (g_temporary_set) DeleteFileW(g_temporary);
}

bool SetTemporary(const std::string& name) {
  const std::wstring wide = WideName(name);
  if (wide.size() >= sizeof g_temporary / sizeof g_temporary[0]) return false;
  InterlockedExchange(&g_temporary_set, 0);
  std::wmemcpy(g_temporary, wide.c_str(), wide.size() + 1);
  InterlockedExchange(&g_temporary_set, 1);
  host::RegisterEmergencyRestore(&RemoveTemporary);
  return true;
}

void ClearTemporary() {
  InterlockedExchange(&g_temporary_set, 0);
}

// Why an existing output may not be replaced, or empty.
std::string ReasonNotToReplace(const std::string& path, const NameEntry& entry) {
  if (std::string reason = ReasonNotToReplaceKind(entry.kind); !reason.empty()) return reason;
  if (entry.mode & FILE_ATTRIBUTE_READONLY) return "is read-only: it has the read-only attribute";
  // The user may be refused the writing by the file's permissions, or by a program that
  // holds it open without sharing it.
  OwnedHandle probe(CreateFileW(WideName(path).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!probe.valid()) return "is read-only: " + LastFailure();
  return "";
}

// The attributes of an old output that its replacement keeps.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

OutputWritten WriteOutputFile(const std::string& path, const std::string& bytes,
                              const std::function<std::string(const std::string&)>& check) {
  OutputWritten written;
  const auto fail = [&](const std::string& reason) {
    written.status = 74;
    written.reason = reason;
    return written;
  };
  NameEntry existing;
  const bool replaces = LookAtName(path, existing);
  if (replaces) {
    written.reason = ReasonNotToReplace(path, existing);
    if (!written.reason.empty()) return fail(written.reason);
  } else if (!existing.missing) {
    return fail(existing.error);
  }
  const DWORD attributes = replaces && (existing.mode & kKeptAttributes)
                               ? existing.mode & kKeptAttributes
                               : FILE_ATTRIBUTE_NORMAL;
  std::string temporary;
  OwnedHandle file(CreateBeside(path, GENERIC_READ | GENERIC_WRITE, attributes, temporary));
  if (!file.valid()) return fail(LastFailure());
  if (!SetTemporary(temporary)) {
    file.Close();
    DeleteFileW(WideName(temporary).c_str());
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return fail(LastFailure());
  }
  const auto discard = [&] {
    file.Close();
    DeleteFileW(WideName(temporary).c_str());
    ClearTemporary();
  };
  std::size_t done = 0;
  if (!WriteWhole(file.get(), bytes.data(), bytes.size(), done) || !FlushFileBuffers(file.get())) {
    const std::string reason = LastFailure();
    discard();
    return fail(reason);
  }
  if (EndedBySignal(written)) {
    discard();
    return written;
  }
  // The check opens the file by its name, sharing only reading as an image is read: a handle
  // of ours that may write would keep it out.
  file.Close();
  if (std::string refused = check(temporary); !refused.empty()) {
    discard();
    written.status = 74;
    written.reason = refused;
    written.refused_by_check = true;
    return written;
  }
  if (EndedBySignal(written)) {
    discard();
    return written;
  }
  // Without an output before, the name is taken only when still free.
  const DWORD how = MOVEFILE_WRITE_THROUGH | (replaces ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(WideName(temporary).c_str(), WideName(path).c_str(), how)) {
    const DWORD error = GetLastError();
    const std::string reason = LastFailure();
    discard();
    return fail(
        NotPlacedReason(error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS, reason));
  }
  ClearTemporary();
  return written;
}

}  // namespace station
