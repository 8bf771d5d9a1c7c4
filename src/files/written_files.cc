#include "files/written_files.h"

#include <strings.h>

#include <filesystem>

#include "files/host_file_ops.h"
#include "files/shown_text.h"
#include "pc/dos_stream.h"
#include "run/run_driver.h"

namespace station {
namespace {

// Where a name leads: the file it stands for when there is one, and its folder and last
// component, which is what a file created under the name would be (through a dangling
// symbolic link, the name the link leads to).
struct Place {
  FileIdentity file;
  FileIdentity folder_file;
  std::string folder;  // lexically, when it cannot be looked at
  std::string name;
};

// The name a file created under `path` would get: a symbolic link that leads nowhere is
// followed (a relative one from its own folder), as open() with O_CREAT follows it.
std::string CreatedName(const std::string& path) {
  namespace fs = std::filesystem;
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    const std::string target = SymbolicLinkTarget(at);
    if (target.empty()) break;
    const fs::path leads_to(target);
    at = leads_to.is_absolute() ? leads_to.string()
                                : (fs::path(at).parent_path() / leads_to).string();
  }
  return at;
}

Place PlaceOf(const std::string& path) {
  namespace fs = std::filesystem;
  Place place;
  place.file = IdentityOf(path);
  const fs::path normal = fs::path(place.file.exists ? path : CreatedName(path)).lexically_normal();
  place.name = normal.filename().string();
  place.folder = normal.parent_path().empty() ? "." : normal.parent_path().string();
  place.folder_file = IdentityOf(place.folder);
  return place;
}

bool SameIdentity(const FileIdentity& a, const FileIdentity& b) {
  return a.exists && b.exists && a.volume == b.volume && a.index == b.index;
}

bool SameFolder(const Place& a, const Place& b) {
  if (a.folder_file.exists && b.folder_file.exists) {
    return SameIdentity(a.folder_file, b.folder_file);
  }
  return a.folder == b.folder;
}

// The setup file is found under its name with the last three characters in any letter case.
bool SameNameAnyCaseAtTheEnd(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.size() < 3) return SameEntryName(a, b);
  const std::size_t stem = a.size() - 3;
  return SameEntryName(a.substr(0, stem), b.substr(0, stem)) &&
         strcasecmp(a.c_str() + stem, b.c_str() + stem) == 0;
}

bool SameFile(const Place& written, const Place& read, bool any_case_at_the_end) {
  if (SameIdentity(written.file, read.file)) return true;
  if (!SameFolder(written, read)) return false;
  return any_case_at_the_end ? SameNameAnyCaseAtTheEnd(written.name, read.name)
                             : SameEntryName(written.name, read.name);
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
  if (!setup_place.file.exists && pc::DosFindExtensionCase(setup.c_str(), found, sizeof found)) {
    const Place found_place = PlaceOf(found);
    setup_place.file = found_place.file;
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
    } else if (at == 1 && !names.trace.empty() && !place.file.character_device &&
               SameFile(place, places[0], false)) {
      // The trace empties what it opens; the log appends to it: shared, the trace would
      // empty the log of every run before, and the two would write into each other.
      input = "the trace " + EscapeForTerminal(names.trace);
    } else {
      for (int port = 0; port < 2 && input.empty(); ++port) {
        if (names.devices[port].empty()) continue;
        const Place device = PlaceOf(names.devices[port]);
        const bool same_device = place.file.character_device && device.file.character_device &&
                                 place.file.device == device.file.device;
        if (device.file.exists && (same_device || SameFile(place, device, false))) {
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
