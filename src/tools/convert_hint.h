// What a refused image's message adds when the refusal is one that the conversion puts right:
// a toolchain's S-records (objcopy's S0 header and CR LF, srec_cat's S5 count and missing S9,
// S2/S3 records, a byte-order mark, blanks) are refused by the device as they stand, and
// flashtx --convert writes the same data as S1 records and an S9 end record.
#pragma once

#include <string>

#include "tools/image_check.h"

namespace station {

// "; flashtx --convert IMAGE OUT.PPR writes it as the device takes it", or empty when a
// problem of the image is one the conversion would not mend (a checksum, data given twice).
std::string ConvertHint(const ImageFindings& findings, const std::string& path);

}  // namespace station
