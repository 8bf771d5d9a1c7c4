// flashtx --convert INPUT OUTPUT: a toolchain's output (Motorola S-records of every kind, Intel
// HEX, or a raw binary) written as an image the device takes: S1 records, no header, an S9
// end record with the start address, CR LF line ends. Every checksum and count record of the
// input is checked; data above 0xFFFF, which S1 records cannot address, and data given twice
// are refused with the places named. OUTPUT is written under a name of its own beside it,
// checked as --check checks an image, and renamed into place only when it passes; it is never
// the input.
#pragma once

#include <cstdio>

#include "run/platform_options.h"

namespace station {

// Converts options.arguments[0] into options.arguments[1]. Returns 0 when it is written (with a
// line about it on `out`); 4 when the input cannot be read; 5 when OUTPUT does not end in .ppr
// or .a21; 7 when the input cannot become an image the device takes; 64 when OUTPUT is the
// input; 74 when OUTPUT cannot be written. The reason goes to `errors`.
int ConvertImage(const PlatformOptions& options, std::FILE* out, std::FILE* errors);

}  // namespace station
