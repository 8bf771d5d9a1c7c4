// The reports of the image check (flashtx --check IMAGE...), from what the judge found
// (tools/image_check.h): text for a person, or a JSON object a line.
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

#include <cstdio>
#include <string>
#include <vector>

namespace station {

// Checks each image and writes the reports (text, or a JSON object a line) to `out`, a file
// that cannot be read to `errors`. Returns the highest status of the images: 0 when the device
// would take every one, 7 when it would not take one, 4 when one is missing or no plain file
// (a FIFO is not waited for); 74 when the report could not be written.
int CheckImages(const std::vector<std::string>& paths, bool json, std::FILE* out,
                std::FILE* errors);
int CheckImage(const char* path, std::FILE* out, std::FILE* errors = stderr);

}  // namespace station
