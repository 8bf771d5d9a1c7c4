// The Motorola S-record as every part of the program reads it: the transfer (which line ends the
// image), the image check, the converter and the simulated device's loader. Plain functions
// over text, below every layer, so that one rule is written once and each caller reaches it.
#pragma once

#include <string_view>

namespace srecord {

// The end record: a line whose second character is '9'. The transfer sends it as the last
// line and reads no further; what comes after it in the file is never sent.
bool IsEndRecord(std::string_view line);

}  // namespace srecord
