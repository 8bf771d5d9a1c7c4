// The folders of src/ form layers, and every #include points down or stays in its own folder:
// the entry and its commands (cli) over the station (wiring a run and listening to it) over the
// image tools over the run's files; below them the specified system, run over protocol over
// serial, setup and screen, over the run-wide words in core, over the virtual PC; the host
// backends and the simulated device sit beside the PC's devices and see only the PC. A file that
// reaches up (or sideways into the host) fails here with its name. The station, its files and
// its tools only listen to a run: of the system, the PC and the host they may include nothing
// but the headers named below for their room.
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
    // The entry and its commands: it wires a run, so it may include every folder below it.
    {"cli",
     {"station", "tools", "files", "run", "protocol", "serial", "setup", "screen", "core", "pc",
      "host", "windows", "sim", "srecord"}},
    // Wiring a run, its listener and record, the batch operator, the outcome. Its includes of
    // the system's, the PC's and the host's folders are judged header by header (kMayInclude).
    {"station",
     {"tools", "files", "run", "protocol", "serial", "setup", "screen", "core", "pc", "host",
      "windows", "srecord"}},
    // The image tools: the check and its reports, the conversion, the yield report.
    {"tools",
     {"files", "run", "protocol", "serial", "setup", "screen", "core", "pc", "host", "windows",
      "srecord"}},
    // The run's files: the log, the trace, the image tap, checks of written files.
    {"files",
     {"run", "protocol", "serial", "setup", "screen", "core", "pc", "host", "windows", "srecord"}},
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

// The folders below the station's rooms that they do not reach into: the specified system, the
// virtual PC and the hosts.
const std::set<std::string> kBelow = {"run",  "protocol", "serial", "setup",  "screen",
                                      "core", "pc",       "host",   "windows"};

// The headers of those folders that a file of each of the station's rooms may include, each
// with its reason: the event interface it listens through, the functions it must call, the
// interfaces of the backends it stands in for, and constant tables. Nothing else of the
// system's state or steps, and nothing of the PC's devices or the host's backends.
const std::map<std::string, std::map<std::string, std::string>> kMayInclude = {
    {"station",
     {
         {"core/run_events.h", "the run's events, which the station listens to"},
         {"run/run_driver.h", "the exit statuses and the setup file's name for an image"},
         {"setup/setup_record.h",
          "the setup's valid fields and its items' names, which setup/ owns"},
         {"pc/machine.h", "the machine whose end the station reports; --max-time ends it"},
         {"pc/clock.h", "the run's clock, which times the events and the log"},
         {"pc/serial_backend.h", "the link interface the station watches a port through"},
         {"pc/serial_backend_decorator.h", "the watch on a port wraps its backend"},
         {"pc/console_backend.h", "the batch operator stands in for the terminal"},
         {"pc/stdin_source.h", "the batch operator stands in for standard input"},
         {"host/signals.h", "a signal that ends the run ends the power-cycle command too"},
         {"host/wire_trace.h", "the trace of the wire the station's trace file gets"},
         {"pc/host_files.h", "the board's data file read into memory on Windows"},
         {"windows/system_text.h", "the system's words for a failure on Windows"},
         {"windows/job_command.h", "the power-cycle command in a Job Object on Windows"},
     }},
    {"tools",
     {
         {"run/run_driver.h", "the exit statuses and the image rules the check judges by"},
         {"protocol/protocol.h", "DeviceErrorTexts, the texts of the device's errors"},
         {"pc/dos_stream.h", "images read through the text stream the system reads them with"},
     }},
    {"files",
     {
         {"run/run_driver.h", "the exit statuses and the setup file's name for an image"},
         {"pc/machine.h", "the image tap ends a run whose image changed"},
         {"pc/dos_stream.h", "the image tap sits on the image's stream; the setup's name case"},
         {"pc/unnamed_file.h", "an output is written unnamed and linked in when whole"},
         {"pc/utf8.h", "names shown and logged are decoded as UTF-8"},
         {"host/signals.h", "a signal that comes while a file is written ends the writing"},
         {"pc/host_files.h", "an image read at an offset on Windows"},
         {"windows/system_text.h", "the system's words for a failure on Windows"},
         {"windows/sha256.h", "the image's SHA-256 by the system's library on Windows"},
         {"windows/console_control.h", "the names of the console's controls as signals"},
     }},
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

// The station only listens: a file of the station's rooms that includes any other header of
// the system, the PC or the host fails with its name and the header, be it to read the
// system's state or to call one of its steps.
TEST(LayeringTest, TheStationsRoomsIncludeOfTheSystemOnlyItsEventsItsCallsAndInterfaces) {
  std::map<std::string, std::set<std::string>> used;
  for (const auto& [file, folder] : Sources()) {
    const auto room = kMayInclude.find(folder);
    if (room == kMayInclude.end()) continue;
    for (const Include& include : IncludesOf(file)) {
      if (!kBelow.count(include.folder)) continue;
      used[folder].insert(include.header);
      EXPECT_TRUE(room->second.count(include.header))
          << Shown(file) << " includes " << include.header << ", which is no header " << folder
          << "/ may include from the system, the PC or the host";
    }
  }
  // An entry that no file of its room needs any more goes from the list, which stays the truth.
  for (const auto& [room, headers] : kMayInclude) {
    for (const auto& [header, why] : headers) {
      EXPECT_TRUE(used[room].count(header))
          << header << " (" << why << ") is included by no file of " << room << "/";
    }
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
