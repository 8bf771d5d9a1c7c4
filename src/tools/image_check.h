// The image judged before any port is opened (flashtx --check IMAGE...), and before the first
// byte of a batch run: the file read once, as the transfer reads it (CR LF reads as LF, a
// Ctrl-Z ends the data, the transfer's own rules for its line length and its end record), each
// line judged as the device would judge it, and a report of what it holds and of every kind
// of line the device would not take. Memory stays small whatever the file: problems of one
// kind are kept as a count and their first line numbers.
//
// The report of the findings: tools/image_report.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace station {

// Lines of one kind of problem.
struct ProblemGroup {
  std::string kind;      // a short key ("checksum", "S2", "overlap", ...)
  std::string text;      // what is wrong with every line of the kind
  std::string detail;    // what is wrong with the first one, when it says more
  int device_error = 0;  // the device's error code for such a line, when it refuses it
  std::size_t count = 0;
  std::vector<std::size_t> lines;  // the first few line numbers
};

// The index of "other" in ImageFindings::records, after S0 to S9.
inline constexpr std::size_t kOtherRecords = 10;

// What one reading of an image found.
struct ImageFindings {
  std::string path;
  int open_error = 0;  // errno when the file could not be read; EINVAL: not a plain file
  std::size_t lines = 0;
  std::size_t records[11] = {};  // S0 .. S9, then lines that are no record
  std::uint64_t data_bytes = 0;
  std::uint64_t lowest = UINT64_MAX;
  std::uint64_t highest = 0;
  std::size_t end_line = 0;
  std::optional<std::uint32_t> start_address;
  const char* refusal = nullptr;  // why the transfer refuses the image when it opens it
  int lines_sent = 0;
  std::size_t characters = 0;  // sent, each line with its line feed
  std::vector<std::string> notes;
  std::vector<ProblemGroup> problems;
  std::size_t problem_lines = 0;  // the problems' counts added up
  int status = 0;                 // 0 taken, 7 refused, 4 not read
  std::string changed;            // with an identity: what changed while the check read it
};

struct ImageIdentity;
// Reads the image at `path` once and judges it; with `identity`, also tells which file it
// judged and the digest of all its bytes, read through the same open file.
ImageFindings ExamineImage(const std::string& path, ImageIdentity* identity = nullptr);
// A problem as the report prints it after "problem: ".
std::string ProblemText(const ProblemGroup& group);

}  // namespace station
