// The image judged before any port is opened (flashtx --check IMAGE...), and before the first
// byte of a batch run: the file read once, as the transfer reads it (CR LF reads as LF, a
// Ctrl-Z ends the data, the transfer's own rules for its line length and its end record), each
// line judged as the device would judge it, and a report of what it holds and of every kind
// of line the device would not take. Memory stays small whatever the file: problems of one
// kind are kept as a count and their first line numbers.
//
// The report, one item a line, each line beginning with its key:
//   image: PATH
//   lines: N                     lines of the file
//   records: S0 1, S1 18, S5 1   lines up to the end record by record type, whatever their
//                                length ("other" for lines that are no record)
//   data bytes: N                the data of the S1, S2 and S3 records
//   address range: 0x0000-0x011F (or "none")
//   end record: line N           (or "none")
//   start address: 0x0000        the end record's address (or "none")
//   lines sent: N                what the transfer sends: the lines up to the end record, or
//                                "0 (refused: no end record)" ("a line too long") when the
//                                run refuses the image as it opens it
//   wire time: 0.21 s (812 characters at 38400 baud 7E1, 10 bits each)
//   note: TEXT                   remarks that do not refuse the image (lines after the end
//                                record, which are not sent; a Ctrl-Z; the name)
//   problem: line N: TEXT        a line the device or the system would not take (with the
//                                device's own verdict on it, srecord::LoaderError), or what
//                                only the whole image shows: data given twice, S1 data past
//                                0xFFFF, no end record, no data at all
//   problem: lines N, M, ... and K more: TEXT (line N: DETAIL)
//                                several lines of one kind in one item, with their first
//                                five numbers
//   result: ok                   (or "result: refused, N problems", N counting lines)
// With --json, one JSON object a line for each image, with the same content.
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

// Checks each image and writes the reports (text, or a JSON object a line) to `out`, a file
// that cannot be read to `errors`. Returns the highest status of the images: 0 when the device
// would take every one, 7 when it would not take one, 4 when one is missing or no plain file
// (a FIFO is not waited for); 74 when the report could not be written.
int CheckImages(const std::vector<std::string>& paths, bool json, std::FILE* out,
                std::FILE* errors);
int CheckImage(const char* path, std::FILE* out, std::FILE* errors = stderr);

}  // namespace station
