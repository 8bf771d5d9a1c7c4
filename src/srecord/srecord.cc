#include "srecord/srecord.h"

namespace srecord {

bool IsEndRecord(std::string_view line) {
  return line.size() >= 2 && line[1] == '9';
}

}  // namespace srecord
