// What the station's files ask of the host about names: what kind of thing stands under a name,
// which file a name leads to, where a symbolic link leads, whether two names are one, and the
// short name of the signal that ended a run. Linux's answers come from lstat, stat and readlink
// (host_file_ops_posix.cc); Windows's from file attributes, reparse points and a file's volume
// serial number and index (host_file_ops_windows.cc).
#pragma once

#include <cstdint>
#include <string>

namespace station {

enum class NameKind { kPlainFile, kSymbolicLink, kFolder, kFifo, kSocket, kDevice, kOther };

struct NameEntry {
  NameKind kind = NameKind::kOther;
  bool missing = false;  // nothing stands under the name
  // Linux: the permission bits (st_mode & 07777); Windows: the file attributes.
  unsigned long mode = 0;
  std::string error;  // the system's reason when it could not be looked at
};

// Looks at the name's own entry: a symbolic link (on Windows any reparse point) is not
// followed. False when nothing can be seen there, `missing` telling whether that is because
// nothing stands there and `error` why in the system's words.
bool LookAtName(const std::string& path, NameEntry& entry);

// The file a name leads to, links followed.
struct FileIdentity {
  bool exists = false;
  std::uint64_t volume = 0;  // the device or volume that holds it
  std::uint64_t index = 0;   // the inode or file index on it
  bool character_device = false;
  std::string device;  // what a character device stands for, alike for two names of one device
};
FileIdentity IdentityOf(const std::string& path);

// What a symbolic link under the name holds, as written in it (relative from the link's
// folder, or absolute); empty when the name is no symbolic link or cannot be read.
std::string SymbolicLinkTarget(const std::string& path);

// Whether two last components of names name the same entry of one folder: byte for byte on
// Linux, without regard to letter case on Windows.
bool SameEntryName(const std::string& a, const std::string& b);

// The signal's abbreviation without "SIG" ("INT"), or nullptr for a number without one.
const char* SignalAbbreviation(int signal_number);

}  // namespace station
