/*
 * Gives out the next value of a counter or list file and, when asked to take it, stores the file's
 * new content. NextUnit locks and reads the file, then passes the text to NextOfCounter or
 * NextOfList, which work on strings alone and return both the value and the whole content that
 * records it as taken. Only after the caller's judge accepts the value is that content written
 * back. One LockedUnitFile spans all these steps, so its lock covers everything from the read to
 * the replacement.
 */
#include "tools/unit_counter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "files/run_log.h"
#include "files/shown_text.h"
#include "run/run_driver.h"
#include "tools/unit_counter_file.h"

namespace station {
namespace {

// Its tab is what NextOfList tests for, so a list value can hold no tab itself: such a line counts
// as taken.
constexpr const char* kTakenMark = "\ttaken";

// Checks for digits first because strtoull would skip leading blanks and accept a sign, turning
// "-1" into a huge number. It reports overflow only through errno, hence the reset before the
// call: 18446744073709551616 is refused.
bool ParseCount(std::string_view text, unsigned long long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != text.npos) return false;
  errno = 0;
  value = std::strtoull(std::string(text).c_str(), nullptr, 10);
  return errno == 0;
}

// The counter's next value and the file that holds it taken; 0, or 64 with the problem.
int NextOfCounter(const std::string& content, std::string& value, std::string& next_content,
                  std::string& problem) {
  unsigned long long start = 0;
  unsigned long long step = 1;
  unsigned long long last = 0;
  // Kept apart from the number, since "last 0" is a valid record and must not read as a counter
  // never used.
  bool has_start = false;
  bool has_last = false;
  std::string kept;
  std::size_t number = 0;
  for (std::size_t at = 0; at < content.size();) {
    // A final line without a newline ends at the content's size; `at` then lies past the end and
    // stops the loop.
    const std::size_t end = std::min(content.find('\n', at), content.size());
    const std::string_view line = std::string_view(content).substr(at, end - at);
    at = end + 1;
    ++number;
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == line.npos || line[first] == '#') {
      kept.append(line).append("\n");
      continue;
    }
    const std::size_t blank = line.find_first_of(" \t", first);
    const std::string_view key = line.substr(first, blank - first);
    // For "step  5\r" the rest goes from "  5\r" to "5\r" to "5". A key with nothing after it
    // leaves an empty rest, which ParseCount refuses.
    std::string_view rest = blank == line.npos ? std::string_view() : line.substr(blank);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    rest = rest.substr(0, rest.find_last_not_of(" \t\r") + 1);
    unsigned long long number_value = 0;
    if (!ParseCount(rest, number_value) || (key != "start" && key != "step" && key != "last")) {
      problem = "line " + std::to_string(number) +
                " is not \"start N\", \"step N\" or \"last N\" (whole numbers)";
      return kExitUsage;
    }
    // A repeated key is no error: the later line wins. Repeated start and step lines all stay in
    // the file, while old last lines are dropped.
    if (key == "start") {
      start = number_value;
      has_start = true;
    } else if (key == "step") {
      step = number_value;
    } else {
      last = number_value;
      has_last = true;
      continue;  // written anew below
    }
    kept.append(line).append("\n");
  }
  if (!has_start) {
    problem = "has no \"start N\" line";
    return kExitUsage;
  }
  if (step == 0) {
    problem = "has a step of 0";
    return kExitUsage;
  }
  // Compared by subtraction because the sum itself would wrap round to a small value already given
  // out.
  if (has_last && last > UINT64_MAX - step) {
    problem = "has run out: the value after " + std::to_string(last) + " is too large";
    return kExitUsage;
  }
  // With start 1000 and step 5, the first value is 1000 and the next 1005. Once a last line
  // exists, start no longer affects the result, though it is still required.
  const unsigned long long next = has_last ? last + step : start;
  value = std::to_string(next);
  next_content = kept + "last " + value + "\n";
  return 0;
}

// The list's first value not taken yet and the file with it marked; 0, or 64 with the problem.
int NextOfList(const std::string& content, std::string& value, std::string& next_content,
               std::string& problem) {
  for (std::size_t at = 0; at < content.size();) {
    const std::size_t end = std::min(content.find('\n', at), content.size());
    std::string_view line = std::string_view(content).substr(at, end - at);
    // The CR is left out of the value but stays in the file, as the copy resumes at at +
    // line.size(): "A1\r\n" becomes "A1\ttaken TIME\r\n".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Spaces around a value are not trimmed and belong to it. A '#' begins a comment only in the
    // first column, unlike in a counter file.
    if (!line.empty() && line[0] != '#' && line.find_first_not_of(" \t") != line.npos &&
        line.find('\t') == line.npos) {
      value = std::string(line);
      next_content = content.substr(0, at) + value + kTakenMark + " " + Rfc3339Now() +
                     content.substr(at + line.size());
      return 0;
    }
    at = end + 1;
  }
  problem = "has no value left that was not taken";
  return kExitUsage;
}

}  // namespace

int NextUnit(UnitSource source, const std::string& path, bool take, const UnitJudge& judge,
             TakenUnit& unit, std::string& error) {
  const std::string named =
      std::string(source == UnitSource::kCounter ? "counter " : "unit list ") +
      EscapeForTerminal(path) + ": ";
  LockedUnitFile file;
  std::string reason;
  std::string content;
  if (!file.Lock(path, take, reason) || !file.Read(content, reason)) {
    error = named + reason;
    return kExitDeviceUnavailable;
  }
  std::string next_content;
  const int status = source == UnitSource::kCounter
                         ? NextOfCounter(content, unit.value, next_content, reason)
                         : NextOfList(content, unit.value, next_content, reason);
  if (status != 0) {
    error = named + reason;
    return status;
  }
  // Judged before anything is written, so a refused value stays untaken. The search does not move
  // on to another value: the next call meets the same one until the file or the judge changes.
  if (!judge(unit.value, reason)) {
    error = named + reason;
    return kExitUsage;
  }
  if (take && !file.Replace(path, next_content, reason)) {
    error = named + reason;
    return kExitDeviceUnavailable;
  }
  unit.taken = take;
  return 0;
}

}  // namespace station
