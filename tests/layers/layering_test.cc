// The folders of src/ form layers, and every #include points down or stays in its own folder:
// the station (the program's entry and what surrounds a run) over run, run over protocol over
// serial, setup and screen, over the run-wide words in core, over the virtual PC; the host
// backends and the simulated device sit beside the PC's devices and see only the PC. A file that
// reaches up (or sideways into the host) fails here with its name. The station only listens to
// a run: of the system's folders it may include nothing but the headers named below.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What each folder's files may include besides their own folder and the standard library.
const std::map<std::string, std::set<std::string>> kAllowed = {
    // The program around a run: its entry, the operator of a batch run, the outcome and the log.
    // Its includes of the system's folders are judged header by header (kStationMayInclude).
    {"station",
     {"run", "protocol", "serial", "setup", "screen", "core", "pc", "host", "sim", "srecord"}},
    {"run", {"protocol", "serial", "setup", "screen", "core", "pc", "srecord"}},
    {"protocol", {"serial", "setup", "screen", "core", "pc", "srecord"}},
    {"serial", {"setup", "core", "pc"}},
    {"setup", {"screen", "core", "pc"}},
    {"screen", {"core", "pc"}},
    {"core", {"pc"}},
    {"pc", {}},
    {"host", {"pc"}},
    // The Windows host beside the Linux one, whose code page 437 table it shares.
    {"windows", {"pc", "host"}},
    {"sim", {"pc", "srecord"}},
    // The S-record rules that the transfer, the image check and the simulated device share.
    {"srecord", {}},
};

// The folders of the specified system, which the station listens to and does not reach into.
const std::set<std::string> kSystem = {"run", "protocol", "serial", "setup", "screen", "core"};

// The system's headers a station file may include: the event interface it listens through,
// the functions it must call to run the system and what it hands them, and constant tables.
// Nothing else of the system's state or its steps is the station's to read or call.
const std::map<std::string, std::string> kStationMayInclude = {
    {"core/run_events.h", "the run's events, which the station listens to"},
    {"run/run_driver.h", "RunFlashTransmitter, which it calls, and the exit statuses"},
    {"run/platform_options.h", "the options it hands the run"},
    {"protocol/protocol.h", "DeviceErrorTexts, the texts of the device's errors"},
    {"setup/setup_record.h", "the setup items' table and the fields' positions"},
};

// A quoted include that names a folder of src/: "screen/console.h" names screen.
struct Include {
  std::string folder;
  std::string header;  // as written: "screen/console.h"
};

std::vector<Include> IncludesOf(const fs::path& file) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s+"(([a-z_]+)/[^"]+)")re");
  std::vector<Include> includes;
  std::ifstream in(file);
  std::string line;
  std::smatch match;
  while (std::getline(in, line)) {
    if (std::regex_search(line, match, kInclude)) includes.push_back({match[2], match[1]});
  }
  return includes;
}

// Every source file under src/, with its folder.
std::vector<std::pair<fs::path, std::string>> Sources() {
  const fs::path src = fs::path(FLASHTX_SOURCE_DIR) / "src";
  std::vector<std::pair<fs::path, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string extension = entry.path().extension().string();
    if (extension != ".h" && extension != ".cc" && extension != ".in") continue;
    files.emplace_back(entry.path(), fs::relative(entry.path(), src).begin()->string());
  }
  return files;
}

std::string Shown(const fs::path& file) {
  return fs::relative(file, fs::path(FLASHTX_SOURCE_DIR)).string();
}

TEST(LayeringTest, EveryIncludeBetweenTheFoldersOfSrcPointsDown) {
  const auto files = Sources();
  for (const auto& [file, folder] : files) {
    const auto allowed = kAllowed.find(folder);
    ASSERT_NE(allowed, kAllowed.end()) << "src/" << folder << "/ has no place in the layers";
    for (const Include& include : IncludesOf(file)) {
      const std::string& included = include.folder;
      if (included == folder || !kAllowed.count(included)) continue;  // own folder, generated
      EXPECT_TRUE(allowed->second.count(included))
          << Shown(file) << " includes " << included << "/, above or beside " << folder << "/";
    }
  }
  EXPECT_FALSE(files.empty()) << "no sources under " << FLASHTX_SOURCE_DIR << "/src";
}

// The station only listens: a station file that includes any other header of the system fails
// with its name and the header, be it to read the system's state or to call one of its steps.
TEST(LayeringTest, TheStationIncludesOfTheSystemOnlyItsEventsItsCallsAndConstantTables) {
  std::set<std::string> used;
  for (const auto& [file, folder] : Sources()) {
    if (folder != "station") continue;
    for (const Include& include : IncludesOf(file)) {
      if (!kSystem.count(include.folder)) continue;
      used.insert(include.header);
      EXPECT_TRUE(kStationMayInclude.count(include.header))
          << Shown(file) << " includes " << include.header
          << ", which is no header the station may include from the system";
    }
  }
  // An entry that no station file needs any more goes from the list, which stays the truth.
  for (const auto& [header, why] : kStationMayInclude) {
    EXPECT_TRUE(used.count(header)) << header << " (" << why << ") is included by no station file";
  }
}

// The table itself has no cycle: each folder may include only folders that come later in one
// order, so a change to the table cannot quietly allow a loop.
TEST(LayeringTest, TheAllowedIncludesFormNoCycle) {
  std::map<std::string, int> state;  // 1 on the current path, 2 done
  std::function<bool(const std::string&)> acyclic = [&](const std::string& folder) {
    if (state[folder] == 1) return false;
    if (state[folder] == 2) return true;
    state[folder] = 1;
    for (const std::string& lower : kAllowed.at(folder)) {
      if (!acyclic(lower)) return false;
    }
    state[folder] = 2;
    return true;
  };
  for (const auto& [folder, lower] : kAllowed) EXPECT_TRUE(acyclic(folder)) << folder;
}

}  // namespace
