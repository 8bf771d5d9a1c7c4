// The image judged before any port is opened (flashtx --check IMAGE): the file read as the
// transfer reads it, through the same DOS text stream (CR LF reads as LF, a Ctrl-Z ends the
// data) and the run driver's own test of its lines and end record; each line judged as the
// device would judge it, and a report of what it holds and of every line the device would not
// take.
//
// The report, one item a line, each line beginning with its key:
//   image: PATH
//   lines: N                     lines of the file
//   records: S0 1, S1 18, S5 1   lines by record type ("other" for lines that are no record)
//   data bytes: N                the data of the S1, S2 and S3 records
//   address range: 0x0000-0x011F (or "none")
//   end record: line N           (or "none")
//   lines sent: N                what the transfer sends: the lines up to the end record, or
//                                "0 (refused: no end record)" ("a line too long") when the
//                                run refuses the image as it opens it
//   wire time: 0.21 s (812 characters at 38400 baud 7E1, 10 bits each)
//   note: TEXT                   remarks that do not refuse the image
//   problem: line N: TEXT        one for every line the device would not take
//   result: ok                   (or "result: refused, N problems")
#pragma once

#include <cstdio>

namespace station {

// Checks the image at `path` and writes the report to `out`. Returns 0 when the device would
// take every line, 7 when it would not; 4, with the reason on `errors`, when the file cannot be
// opened or is not a regular file (a FIFO is not waited for).
int CheckImage(const char* path, std::FILE* out, std::FILE* errors = stderr);

}  // namespace station
