/*
 * Turns run logs, one JSON object a line, into yield figures, and writes them as a table, as JSON
 * or as an HTML page. ReportCommand sorts the arguments first, then has ReadLog pass the runs of
 * each log to one shared Tallies. Its Add counts the runs at once, but what became of a board with
 * a unit is known only after the last log, so Close must run once between the last Add and ToJson.
 * The object ToJson builds is the only source for the outputs: WriteYieldPage, the JSON dump and
 * Table all take their figures from it.
 */
#include "tools/yield_report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "files/exit_signal.h"
#include "files/shown_text.h"
#include "run/run_driver.h"
#include "tools/yield_page.h"

namespace station {
namespace {

using Json = nlohmann::ordered_json;

// A log line longer than this is no run of flashtx's: it is skipped without being kept.
constexpr std::size_t kLongestLogLine = 1 << 20;

// The values index kDimensionNames, Board::groups, ids_ and groups_, so kDimensions must stay last
// as their count. Table spells the three names again, and they have to agree.
enum Dimension { kImage, kStation, kHour, kDimensions };
constexpr const char* kDimensionNames[kDimensions] = {"image", "station", "hour"};

// 64-bit FNV-1a. Passing an earlier result as `hash` continues it, which is how Add joins a unit
// with a group without building one long string.
std::uint64_t Fnv1a(const std::string& text, std::uint64_t hash = 14695981039346656037ULL) {
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// What ended a failed run, as the report names it.
std::string Cause(int status, const Json& device_error) {
  switch (status) {
    case kExitTimeout:
      return "timeout";
    case kExitDeviceError:
      // With a number in the log, each device error becomes a cause of its own, such as "device
      // error 5"; without one they all fall under "device error".
      return device_error.is_number() ? "device error " + std::to_string(device_error.get<int>())
                                      : "device error";
    case kExitAborted:
      return "aborted";
    case kExitImageMissing:
      return "image missing";
    case kExitWrongExtension:
      return "wrong extension";
    case kExitSetupDeclined:
      return "setup declined";
    case kExitImageRefused:
      return "image refused";
    case kExitPowerCycleTimeout:
      return "power-cycle timeout";
    case kExitImageEnded:
      return "image ended";
    case kExitImageChanged:
      return "image changed";
    case kExitUsage:
      return "usage error";
    case kExitDeviceUnavailable:
      return "device unavailable";
    default:
      break;
  }
  // Statuses without a name above still get a cause with their number, so different ones are not
  // counted together.
  if (EndingSignalOf(status) != 0) return "signal " + std::to_string(EndingSignalOf(status));
  return "exit status " + std::to_string(status);
}

// A key that is missing and one that holds something other than a string are treated alike: both
// give `otherwise`.
std::string TextOr(const Json& line, const char* key, const std::string& otherwise) {
  const auto found = line.find(key);
  return found != line.end() && found->is_string() ? found->get<std::string>() : otherwise;
}

// A missing or non-numeric value counts as 0, so it adds nothing to the sums.
long NumberOr(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number() ? found->get<long>() : 0;
}

// Where a board's first run went, and whether any of its runs was complete.
struct Board {
  // Ids from Tallies::Group, one per dimension, in place of the names: a board's entry stays small
  // however long its digest or host is.
  std::uint32_t groups[kDimensions];
  bool first_complete;
  bool ever_complete;
};

// Call Add for each run, then Close once, then ToJson. A second Close would add the boards' first
// and final passes again.
class Tallies {
 public:
  void Add(const Json& line) {
    const int status = line.value("exit_status", -1);
    const bool complete = status == kExitComplete;
    // `contains` comes first because operator[] on a const object requires the key to exist. Both
    // branches are const lvalues, so the reference binds without a copy.
    const Json& image = line.contains("image") && line["image"].is_object() ? line["image"] : kNone;
    const std::string digest = TextOr(image, "sha256", "(not read)");
    const std::string tag = TextOr(line, "tag", "");
    const std::string station = TextOr(line, "host", "(no host)") + (tag.empty() ? "" : "/" + tag);
    // The first 13 characters of a start written YYYY-MM-DDTHH:MM end after the hour, so runs of
    // the same hour share a group. "(no time)" is shorter and stays whole.
    const std::string hour = TextOr(line, "start", "(no time)").substr(0, 13);
    // Group may grow the vectors in groups_, so the ids are all fetched before any reference to an
    // element is taken below.
    const std::uint32_t groups[kDimensions] = {Group(kImage, digest), Group(kStation, station),
                                               Group(kHour, hour)};
    // The first path that is not empty stays; the same digest run later from another path does not
    // change it.
    if (groups_[kImage][groups[kImage]].path.empty()) {
      groups_[kImage][groups[kImage]].path = TextOr(image, "path", "");
    }
    const Json& counts =
        line.contains("counts") && line["counts"].is_object() ? line["counts"] : kNone;
    const long sent = NumberOr(line, "lines_sent");
    // With 1050 tries, 1000 lines sent and 20 erase pauses, 30 retries remain. Without counts the
    // difference would be -1000, which the lower bound of 0 keeps out of the sums.
    const long tries = NumberOr(counts, "tries");
    const long no_reply = NumberOr(counts, "no_reply");
    // A line sent again for a missing or a bad reply; one sent again while the device erased
    // its flash is no retry.
    const long retries = std::max(0L, tries - sent - NumberOr(counts, "erase_pauses"));
    const std::string cause =
        complete ? "" : Cause(status, line.contains("device_error") ? line["device_error"] : kNone);
    // 0 stands for no known line; such a failure is counted by cause but not by line, so
    // failure_lines can add up to less than failures.
    const long at_line = complete ? 0 : NumberOr(line, "line");
    // Applied to the total and to one group in each dimension, so the runs of a dimension's groups
    // add up to the total's.
    const auto tally = [&](GroupTally& t) {
      ++t.runs;
      t.complete += complete;
      t.lines_sent += sent;
      t.retries += retries;
      t.no_reply += no_reply;
      if (!complete) {
        ++t.failures[cause];
        if (at_line > 0) ++t.failure_lines[at_line];
      }
    };
    tally(total_);
    for (int d = 0; d < kDimensions; ++d) tally(groups_[d][groups[d]]);

    const std::string unit = TextOr(line, "unit", "");
    if (unit.empty()) {
      // A board of its own, of one run: nothing to keep.
      const auto first = [&](GroupTally& t) {
        ++t.boards;
        ++t.first_boards;
        t.first_pass += complete;
        t.final_pass += complete;
      };
      first(total_);
      for (int d = 0; d < kDimensions; ++d) first(groups_[d][groups[d]]);
      return;
    }
    const std::uint64_t key = Fnv1a(unit);
    // try_emplace leaves an existing entry alone, so first_complete and the groups stay those of
    // the board's first run. The key is the hash alone; the unit's text is not kept.
    auto [board, is_new] = boards_.try_emplace(key, Board{{}, complete, complete});
    if (is_new) {
      std::copy(std::begin(groups), std::end(groups), board->second.groups);
      ++total_.boards;
    } else {
      // Only the final state can change: a board that fails and then completes ends with
      // first_complete false and ever_complete true, counting for the final yield but not the
      // first-pass yield.
      board->second.ever_complete |= complete;
    }
    for (int d = 0; d < kDimensions; ++d) {
      // The dimension is part of the hashed text, so image group 3 and station group 3 give
      // different pairs for one unit. A pair seen before adds no board, however often the unit
      // runs there.
      const std::uint64_t pair = Fnv1a(std::to_string(d) + ":" + std::to_string(groups[d]), key);
      if (pairs_.insert(pair).second) ++groups_[d][groups[d]].boards;
    }
  }

  // The boards' first runs and final states, added to the groups of their first runs.
  void Close() {
    // The map's order does not matter, as the boards are only added up. Runs without a unit were
    // counted in Add and are not in boards_.
    for (const auto& [key, board] : boards_) {
      const auto first = [&](GroupTally& t) {
        ++t.first_boards;
        t.first_pass += board.first_complete;
        t.final_pass += board.ever_complete;
      };
      first(total_);
      for (int d = 0; d < kDimensions; ++d) first(groups_[d][board.groups[d]]);
    }
  }

  Json ToJson(long skipped) const {
    // The total's figures form the top level of the report, with the same keys as each row below.
    Json report = GroupJson(total_);
    report["lines_skipped"] = skipped;
    for (int d = 0; d < kDimensions; ++d) {
      Json rows = Json::array();
      // ids_ is a sorted map, so the rows come in the order of their names, not in that of the
      // log.
      for (const auto& [name, id] : ids_[d]) {
        Json row = {{kDimensionNames[d], name}};
        if (d == kImage) row["path"] = groups_[d][id].path;
        row.update(GroupJson(groups_[d][id]));
        rows.push_back(row);
      }
      report[std::string("by_") + kDimensionNames[d]] = rows;
    }
    return report;
  }

 private:
  // A board first run at station A and later at B counts in `boards` of both, but in
  // `first_boards` of A alone. So the `boards` of a dimension's groups can add up to more than the
  // total's.
  struct GroupTally {
    std::string path;  // an image's first path
    long runs = 0;
    long complete = 0;
    long boards = 0;        // distinct units with a run in the group
    long first_boards = 0;  // boards whose first run is in the group
    long first_pass = 0;    // of them, those whose first run was complete
    long final_pass = 0;    // of them, those with a complete run
    long lines_sent = 0;
    long retries = 0;
    long no_reply = 0;
    std::map<std::string, long> failures;
    std::map<long, long> failure_lines;
  };

  // The id is the index the new group will have, so ids_[d] and groups_[d] must grow together. Ids
  // never change, but references into groups_[d] may not outlive the next call.
  std::uint32_t Group(Dimension d, const std::string& name) {
    const auto [at, added] =
        ids_[d].try_emplace(name, static_cast<std::uint32_t>(groups_[d].size()));
    if (added) groups_[d].emplace_back();
    return at->second;
  }

  // Rounded to six decimals: 2 of 3 gives 0.666667. An empty whole gives 0 instead of dividing by
  // zero.
  static double Share(long part, long whole) {
    return whole == 0 ? 0.0 : std::round(1e6 * static_cast<double>(part) / whole) / 1e6;
  }
  // Rounded to three decimals: 7 in 3000 lines gives 2.333.
  static double PerThousand(long part, long lines) {
    return lines == 0 ? 0.0 : std::round(1e3 * 1000.0 * static_cast<double>(part) / lines) / 1e3;
  }

  // Both yields divide by first_boards, not boards, so a group's final yield covers the boards
  // that started there, even when a later run elsewhere completed them.
  static Json GroupJson(const GroupTally& t) {
    Json failures = Json::object();
    for (const auto& [cause, runs] : t.failures) failures[cause] = runs;
    Json lines = Json::object();
    // JSON keys are strings, so the line number becomes text here and Table turns it back into a
    // number before sorting.
    for (const auto& [line, runs] : t.failure_lines) lines[std::to_string(line)] = runs;
    return {{"runs", t.runs},
            {"complete", t.complete},
            {"boards", t.boards},
            {"first_boards", t.first_boards},
            {"first_pass", t.first_pass},
            {"final_pass", t.final_pass},
            {"first_pass_yield", Share(t.first_pass, t.first_boards)},
            {"final_yield", Share(t.final_pass, t.first_boards)},
            {"lines_sent", t.lines_sent},
            {"retries", t.retries},
            {"no_reply", t.no_reply},
            {"retries_per_1000_lines", PerThousand(t.retries, t.lines_sent)},
            {"no_reply_per_1000_lines", PerThousand(t.no_reply, t.lines_sent)},
            {"failures", failures},
            {"failures_by_line", lines}};
  }

  // Stands in for an absent object, so lookups in it find nothing and fall back to their defaults.
  static inline const Json kNone = Json::object();
  GroupTally total_;
  std::map<std::string, std::uint32_t> ids_[kDimensions];
  std::vector<GroupTally> groups_[kDimensions];
  std::unordered_map<std::uint64_t, Board> boards_;
  // Hashes of unit and group already counted in that group's `boards`.
  std::unordered_set<std::uint64_t> pairs_;
};

// Reads one log into the tallies; false with the reason when it cannot be read.
bool ReadLog(const std::string& path, Tallies& tallies, long& skipped, std::string& reason) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) {
      reason = std::strerror(errno);
      return false;
    }
    in = &file;
  }
  std::string line;
  for (;;) {
    line.clear();
    // A line at a time, never more than the longest a run writes.
    bool too_long = false;
    // An overlong line is still read up to its newline, only no longer stored, so the next line
    // starts in the right place. `c` is an int to keep EOF apart from every byte.
    for (int c; (c = in->get()) != EOF && c != '\n';) {
      if (line.size() < kLongestLogLine) {
        line += static_cast<char>(c);
      } else {
        too_long = true;
      }
    }
    // Reaching the end of the file sets eof and fail but not bad, so only a real read error ends
    // here.
    if (in->bad()) {
      reason = std::strerror(errno);
      return false;
    }
    // After a final newline one more pass finds nothing; returning here keeps it from being
    // counted as skipped. An empty line in the middle does count.
    if (line.empty() && in->eof()) return true;
    // With `false` the parser returns a discarded value instead of throwing; like the null of an
    // overlong line, it is no object and is skipped.
    const Json run = too_long ? Json() : Json::parse(line, nullptr, false);
    if (!run.is_object() || !run.contains("exit_status")) {
      ++skipped;
    } else {
      tallies.Add(run);
    }
    // A last line without a newline has been counted by now.
    if (in->eof()) return true;
  }
}

// Takes a share of 1, so 0.987 gives "98.7%".
std::string Percent(double share) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * share);
  return text;
}

std::string Fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The report as a table.
std::string Table(const Json& report) {
  std::string text;
  text += "runs " + std::to_string(report["runs"].get<long>()) + ", boards " +
          std::to_string(report["boards"].get<long>()) + ", first-pass yield " +
          Percent(report["first_pass_yield"]) + ", final yield " + Percent(report["final_yield"]) +
          ", retries " + Fixed(report["retries_per_1000_lines"]) + " and no replies " +
          Fixed(report["no_reply_per_1000_lines"]) + " per 1000 lines";
  if (report["lines_skipped"].get<long>() > 0) {
    text += " (" + std::to_string(report["lines_skipped"].get<long>()) +
            " log lines that are no run skipped)";
  }
  text += "\n";
  for (const char* dimension : {"image", "station", "hour"}) {
    char heading[160];
    // The widths must match those of the row format below, or the columns no longer line up.
    std::snprintf(heading, sizeof heading, "\n%-28s %8s %8s %10s %8s %9s %9s %9s\n", dimension,
                  "runs", "boards", "first-pass", "final", "retry/kl", "noreply/kl", "failed");
    text += heading;
    for (const Json& row : report[std::string("by_") + dimension]) {
      std::string name = row[dimension].get<std::string>();
      if (std::string(dimension) == "image") {
        // Twelve characters of the digest tell images apart in a narrow column; the full digest
        // stays in the report object.
        name = name.substr(0, 12) + " " + row["path"].get<std::string>();
      }
      char cells[400];
      std::snprintf(cells, sizeof cells, "%-28s %8ld %8ld %10s %8s %9s %9s %9ld\n",
                    EscapeForTerminal(name).c_str(), row["runs"].get<long>(),
                    row["boards"].get<long>(), Percent(row["first_pass_yield"]).c_str(),
                    Percent(row["final_yield"]).c_str(),
                    Fixed(row["retries_per_1000_lines"]).c_str(),
                    Fixed(row["no_reply_per_1000_lines"]).c_str(),
                    row["runs"].get<long>() - row["complete"].get<long>());
      text += cells;
    }
  }
  const std::vector<std::pair<long, std::string>> causes = CausesByCount(report["failures"]);
  if (!causes.empty()) {
    text += "\nfailures by cause:";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      text += (i ? ", " : " ") + causes[i].second + " " + std::to_string(causes[i].first);
    }
    text += "\n";
  }
  std::vector<std::pair<long, long>> lines;
  for (const auto& [line, runs] : report["failures_by_line"].items()) {
    lines.emplace_back(runs.get<long>(), std::stol(line));
  }
  // Most runs first; of lines with as many failures, the lower number leads, so the order is the
  // same every time.
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  if (!lines.empty()) {
    text += "\nfailures by line (most first):";
    for (std::size_t i = 0; i < lines.size() && i < 10; ++i) {
      text += (i ? ", line " : " line ") + std::to_string(lines[i].second) + ": " +
              std::to_string(lines[i].first);
    }
    text += "\n";
  }
  return text;
}

}  // namespace

int ReportCommand(int argc, const char* const* argv, std::FILE* out, std::FILE* errors) {
  bool json = false;
  std::string html;
  std::vector<std::string> logs;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // An empty argument also lands here, since its [0] is the terminating null and not a dash; a
    // lone "-" is a log, which ReadLog takes as standard input.
    if (options_ended || argument == "-" || argument[0] != '-') {
      logs.push_back(argument);
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument == "--json") {
      json = true;
    } else if (argument == "--html" && i + 1 < argc) {
      // The next argument is taken as the file whatever it looks like, even when it starts with a
      // dash.
      html = argv[++i];
    } else if (argument.rfind("--html=", 0) == 0 && argument.size() > 7) {
      // Seven is the length of "--html="; with nothing after it the argument falls through to the
      // usage error.
      html = argument.substr(7);
    } else {
      std::fprintf(errors,
                   "flashtx: report: %s %s\nusage: flashtx report [--json] [--html FILE] LOG...\n",
                   argument == "--html" ? "option --html needs a value:" : "unknown option",
                   EscapeForTerminal(argument).c_str());
      return kExitUsage;
    }
  }
  if (logs.empty()) {
    std::fprintf(errors,
                 "flashtx: report: no log\nusage: flashtx report [--json] [--html FILE] LOG...\n");
    return kExitUsage;
  }
  Tallies tallies;
  long skipped = 0;
  for (const std::string& log : logs) {
    std::string reason;
    // One unreadable log ends the command before anything is written, so no report covers only
    // part of the logs.
    if (!ReadLog(log, tallies, skipped, reason)) {
      std::fprintf(errors, "flashtx: report: %s: %s\n", EscapeForTerminal(log).c_str(),
                   reason.c_str());
      return kExitDeviceUnavailable;
    }
  }
  tallies.Close();
  const Json report = tallies.ToJson(skipped);
  // The page comes in addition to the table or JSON below, not in its place.
  if (!html.empty()) {
    std::string reason;
    if (!WriteYieldPage(html, report, reason)) {
      std::fprintf(errors, "flashtx: report: %s: %s\n", EscapeForTerminal(html).c_str(),
                   reason.c_str());
      return kExitDeviceUnavailable;
    }
  }
  // `replace` keeps dump from throwing on invalid UTF-8, which cutting the hour at 13 bytes could
  // leave in a start that holds other text.
  const std::string text =
      json ? report.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n" : Table(report);
  // Output is buffered, so a failed write may show only at the flush; without it the command could
  // return 0 for a lost report.
  if (std::fputs(text.c_str(), out) < 0 || std::fflush(out) != 0) {
    std::fprintf(errors, "flashtx: report: standard output: %s\n", std::strerror(errno));
    return kExitDeviceUnavailable;
  }
  return 0;
}

}  // namespace station
