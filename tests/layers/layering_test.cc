// The folders of src/ form layers, and every #include points down or stays in its own folder:
// the station (the program's entry and what surrounds a run) over run, run over protocol over
// serial, setup and screen, over the run-wide words in core, over the virtual PC; the host
// backends and the simulated device sit beside the PC's devices and see only the PC. A file that
// reaches up (or sideways into the host) fails here with its name.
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
    {"sim", {"pc", "srecord"}},
    // The S-record rules that the transfer, the image check and the simulated device share.
    {"srecord", {}},
};

// The quoted includes of a file that name a folder of src/ ("screen/console.h" names screen).
std::vector<std::string> IncludedFolders(const fs::path& file) {
  static const std::regex kInclude(R"(^\s*#\s*include\s+"([a-z_]+)/[^"]+")");
  std::vector<std::string> folders;
  std::ifstream in(file);
  std::string line;
  std::smatch match;
  while (std::getline(in, line)) {
    if (std::regex_search(line, match, kInclude)) folders.push_back(match[1]);
  }
  return folders;
}

TEST(LayeringTest, EveryIncludeBetweenTheFoldersOfSrcPointsDown) {
  const fs::path src = fs::path(FLASHTX_SOURCE_DIR) / "src";
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string extension = entry.path().extension().string();
    if (extension != ".h" && extension != ".cc" && extension != ".in") continue;
    const std::string folder = fs::relative(entry.path(), src).begin()->string();
    const auto allowed = kAllowed.find(folder);
    ASSERT_NE(allowed, kAllowed.end()) << "src/" << folder << "/ has no place in the layers";
    ++files;
    for (const std::string& included : IncludedFolders(entry.path())) {
      if (included == folder || !kAllowed.count(included)) continue;  // own folder, generated
      EXPECT_TRUE(allowed->second.count(included))
          << fs::relative(entry.path(), src.parent_path()).string() << " includes " << included
          << "/, above or beside " << folder << "/";
    }
  }
  EXPECT_GT(files, 0) << "no sources under " << src;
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
