#include "files/written_files.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "files/shown_text.h"
#include "pc/dos_stream.h"
#include "run/run_driver.h"

namespace station {
namespace {

// Where a name leads: the file it stands for when there is one, and its folder and last
// component, which is what a file created under the name would be (through a dangling
// symbolic link, the name the link leads to).
struct Place {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool character_device = false;
  dev_t rdev = 0;  // the device a character device node stands for
  bool folder_known = false;
  dev_t folder_device = 0;
  ino_t folder_inode = 0;
  std::string folder;  // lexically, when it cannot be looked at
  std::string name;
};

// The name a file created under `path` would get: a symbolic link that leads nowhere is
// followed (a relative one from its own folder), as open() with O_CREAT follows it.
std::string CreatedName(const std::string& path) {
  namespace fs = std::filesystem;
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
    char target[4096];
    const ssize_t length = readlink(at.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) break;
    const fs::path leads_to(std::string(target, static_cast<std::size_t>(length)));
    at = leads_to.is_absolute() ? leads_to.string()
                                : (fs::path(at).parent_path() / leads_to).string();
  }
  return at;
}

Place PlaceOf(const std::string& path) {
  namespace fs = std::filesystem;
  Place place;
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    place.exists = true;
    place.device = status.st_dev;
    place.inode = status.st_ino;
    place.character_device = S_ISCHR(status.st_mode);
    place.rdev = status.st_rdev;
  }
  const fs::path normal = fs::path(place.exists ? path : CreatedName(path)).lexically_normal();
  place.name = normal.filename().string();
  place.folder = normal.parent_path().empty() ? "." : normal.parent_path().string();
  if (stat(place.folder.c_str(), &status) == 0) {
    place.folder_known = true;
    place.folder_device = status.st_dev;
    place.folder_inode = status.st_ino;
  }
  return place;
}

bool SameFolder(const Place& a, const Place& b) {
  if (a.folder_known && b.folder_known) {
    return a.folder_device == b.folder_device && a.folder_inode == b.folder_inode;
  }
  return a.folder == b.folder;
}

// The setup file is found under its name with the last three characters in any letter case.
bool SameNameAnyCaseAtTheEnd(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.size() < 3) return a == b;
  const std::size_t stem = a.size() - 3;
  return a.compare(0, stem, b, 0, stem) == 0 && strcasecmp(a.c_str() + stem, b.c_str() + stem) == 0;
}

bool SameFile(const Place& written, const Place& read, bool any_case_at_the_end) {
  if (written.exists && read.exists && written.device == read.device &&
      written.inode == read.inode) {
    return true;
  }
  if (!SameFolder(written, read)) return false;
  return any_case_at_the_end ? SameNameAnyCaseAtTheEnd(written.name, read.name)
                             : written.name == read.name;
}

}  // namespace

bool WrittenFilesSpareTheInputs(const RunFileNames& names, std::string& message) {
  const std::string& image = names.image;
  char setup_name[kNameSize];
  DeriveSetupFileName(image.c_str(), setup_name);
  const std::string setup = setup_name;
  const Place image_place = PlaceOf(image);
  Place setup_place = PlaceOf(setup);
  // Without the derived name the setup phase takes the one file whose name differs from it in
  // the letter case of the extension alone (BOOT.CFG).
  char found[kNameSize];  // the same length as the derived name
  if (!setup_place.exists && pc::DosFindExtensionCase(setup.c_str(), found, sizeof found)) {
    const Place found_place = PlaceOf(found);
    setup_place.exists = found_place.exists;
    setup_place.device = found_place.device;
    setup_place.inode = found_place.inode;
  }
  const struct {
    const char* what;
    const std::string& path;
  } written[] = {{"trace", names.trace}, {"log", names.log}};
  Place places[2];
  for (int at = 0; at < 2; ++at) {
    const auto& file = written[at];
    if (file.path.empty()) continue;
    const Place place = PlaceOf(file.path);
    places[at] = place;
    std::string input;
    if (SameFile(place, image_place, false)) {
      input = "the image " + EscapeForTerminal(image);
    } else if (SameFile(place, setup_place, true)) {
      input = "the setup file " + EscapeForTerminal(setup) + " of the image " +
              EscapeForTerminal(image);
    } else if (at == 1 && !names.trace.empty() && !place.character_device &&
               SameFile(place, places[0], false)) {
      // The trace empties what it opens; the log appends to it: shared, the trace would
      // empty the log of every run before, and the two would write into each other.
      input = "the trace " + EscapeForTerminal(names.trace);
    } else {
      for (int port = 0; port < 2 && input.empty(); ++port) {
        if (names.devices[port].empty()) continue;
        const Place device = PlaceOf(names.devices[port]);
        const bool same_device =
            place.character_device && device.character_device && place.rdev == device.rdev;
        if (device.exists && (same_device || SameFile(place, device, false))) {
          input = std::string("the serial device of ") + kPortLabels[port] + " (" +
                  EscapeForTerminal(names.devices[port]) + ")";
        }
      }
      if (input.empty()) continue;
    }
    message = std::string(file.what) + " " + EscapeForTerminal(file.path) + " is " + input +
              ": the run would write into it";
    return false;
  }
  return true;
}

}  // namespace station
