// Where a board's own value comes from when no one types it in: a counter file (--unit-next)
// or a list of values (--unit-list). The next value is taken under an exclusive lock on the
// file and made durable before the run sends a byte: the file is written anew beside the old
// one, synced, renamed over it and its folder synced, so that two stations on one machine,
// and two runs on either side of a crash, never get the same value. A value once taken is
// never given again, whether or not a board got it (the run log tells which).
//
// A counter file, one "KEY VALUE" a line ('#' begins a comment):
//   start 1000     the first value (required)
//   step 1         what each value adds to the last (default 1)
//   last 1041      the last value taken; absent until one is
// A list file: one value a line; blank lines and lines that begin with '#' are skipped; a
// taken line gets a tab and "taken TIME" after its value.
#pragma once

#include <functional>
#include <string>

namespace station {

enum class UnitSource { kCounter, kList };

struct TakenUnit {
  std::string value;
  bool taken = false;  // false when only looked at
};

// Says whether a value will do (it fits the --unit-data format); the reason when it does not.
using UnitJudge = std::function<bool(const std::string& value, std::string& reason)>;

// The next value of the file at `path`. With `take`, it is marked taken and durable before
// this returns; without, the file is only read (for --check). Returns 0, or 64 when the file's
// content is wrong or the value does not fit (`judge`), 74 when the file cannot be opened,
// locked, read or written; `error` then says why, with the path. Nothing is taken unless 0.
int NextUnit(UnitSource source, const std::string& path, bool take, const UnitJudge& judge,
             TakenUnit& unit, std::string& error);

}  // namespace station
