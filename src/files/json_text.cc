#include "files/json_text.h"

#include <cstdio>

#include "files/run_log.h"

namespace station {

void PutText(nlohmann::ordered_json& object, const std::string& key, const std::string& text,
             bool null_when_empty) {
  if (null_when_empty && text.empty()) {
    object[key] = nullptr;
    return;
  }
  if (IsUtf8(text)) {
    object[key] = text;
    return;
  }
  object[key] = EscapeNonUtf8(text);
  object[key + "_escaped"] = true;
}

std::string JsonLine(const nlohmann::ordered_json& object) {
  // Every text is UTF-8 by now; a stray byte would still not end the program.
  const std::string dumped =
      object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string line;
  line.reserve(dumped.size() + 1);
  for (std::size_t at = 0; at < dumped.size(); ++at) {
    const auto byte = [&](std::size_t offset) {
      return at + offset < dumped.size() ? static_cast<unsigned char>(dumped[at + offset]) : 0;
    };
    unsigned code = 0;
    if (byte(0) == 0xD8 && byte(1) == 0x9C) {
      code = 0x061C;
    } else if (byte(0) == 0xE2 && byte(1) == 0x80 &&
               ((byte(2) >= 0x8E && byte(2) <= 0x8F) || (byte(2) >= 0xAA && byte(2) <= 0xAE))) {
      code = 0x2000 + (byte(2) - 0x80);
    } else if (byte(0) == 0xE2 && byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9) {
      code = 0x2040 + (byte(2) - 0x80);
    }
    if (code == 0) {
      line += dumped[at];
      continue;
    }
    // Only inside strings: the rest of JSON is ASCII.
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\u%04x", code);
    line += escape;
    at += code == 0x061C ? 1 : 2;
  }
  return line + "\n";
}

}  // namespace station
