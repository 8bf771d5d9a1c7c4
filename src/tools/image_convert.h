// flashtx --convert INPUT OUTPUT: a toolchain's output (Motorola S-records of every kind, Intel
// HEX, or a raw binary) written as an image the device takes: S1 records, no header, an S9
// end record with the start address, CR LF line ends. Every checksum and count record of the
// input is checked; data above 0xFFFF, which S1 records cannot address, and data given twice
// are refused with the places named. OUTPUT is written unnamed beside it, checked as --check
// checks an image, and linked in only when it passes (see output_file.h); it is never the
// input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "srecord/image_data.h"

namespace station {

// How the conversion reads its input and writes the image (--from, --address, --start,
// --record-size).
struct ConvertOptions {
  std::string from;        // "srec", "ihex" or "binary"; empty: told by content
  long long address = -1;  // where a binary input starts (-1: 0)
  long long start = -1;    // the end record's start address (-1: the input's)
  int record_size = 32;    // data bytes of an S1 record
};

// The input's data, as the readers give it.
struct ConvertInput {
  srecord::ImageData data;
  const char* format = "";  // "S-records", "Intel HEX" or "binary"
  bool has_count = false;   // an S5 or S6 record counted the data records
  bool has_start = false;
  std::uint64_t start = 0;
  std::string start_place;  // where the start address was given ("line 12")
};

// The input side: the file at `path` read as options say (--from, --address). 0 with the data
// in `input`; 4 when it cannot be opened, 7 when it cannot be converted, 64 when --address is
// given for an input that is no binary, with the reason in `reason`.
int ReadConvertInput(const ConvertOptions& options, const std::string& path, ConvertInput& input,
                     std::string& reason);
// The image of the data: S1 records of `record_size` bytes and the S9 record, CR LF lines.
std::string ConvertedImage(const srecord::ImageData& data, std::size_t record_size,
                           std::uint16_t start, std::size_t& records);

// Converts the file at `input_path` into `output_path`. Returns 0 when it is written (with a
// line about it on `out`); 4 when the input cannot be read; 5 when OUTPUT does not end in .ppr
// or .a21; 7 when the input cannot become an image the device takes; 64 when OUTPUT is the
// input; 74 when OUTPUT cannot be written (or is a link, a FIFO or read-only); 128+N when
// signal N ended it. The reason goes to `errors`.
int ConvertImage(const ConvertOptions& options, const std::string& input_path,
                 const std::string& output_path, std::FILE* out, std::FILE* errors);

}  // namespace station
