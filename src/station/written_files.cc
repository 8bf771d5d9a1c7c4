#include "station/written_files.h"

#include <strings.h>
#include <sys/stat.h>

#include <filesystem>

#include "pc/dos_stream.h"
#include "run/run_driver.h"

namespace station {
namespace {

// Where a name leads: the file it stands for when there is one, and its folder and last
// component, which is what a file created under the name would be.
struct Place {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool folder_known = false;
  dev_t folder_device = 0;
  ino_t folder_inode = 0;
  std::string folder;  // lexically, when it cannot be looked at
  std::string name;
};

Place PlaceOf(const std::string& path) {
  namespace fs = std::filesystem;
  Place place;
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    place.exists = true;
    place.device = status.st_dev;
    place.inode = status.st_ino;
  }
  const fs::path normal = fs::path(path).lexically_normal();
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

bool WrittenFilesSpareTheInputs(const PlatformOptions& options, std::string& message) {
  const std::string& image = options.arguments.at(0);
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
  } written[] = {{"trace", options.trace}, {"log", options.log}};
  for (const auto& file : written) {
    if (file.path.empty()) continue;
    const Place place = PlaceOf(file.path);
    std::string input;
    if (SameFile(place, image_place, false)) {
      input = "the image " + EscapeForTerminal(image);
    } else if (SameFile(place, setup_place, true)) {
      input = "the setup file " + EscapeForTerminal(setup) + " of the image " +
              EscapeForTerminal(image);
    } else {
      continue;
    }
    message = std::string(file.what) + " " + EscapeForTerminal(file.path) + " is " + input +
              ": the run would write into it";
    return false;
  }
  return true;
}

}  // namespace station
