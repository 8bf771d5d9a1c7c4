// Texts in the JSON this program writes (the run log's line, --check --json): names from the
// file system and the command line kept losslessly, and nothing in a string that reorders
// what a person reads with cat or jq -r.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace station {

// Puts a text from the file system or the command line under key: as it is when it is UTF-8;
// otherwise in its escaped form (EscapeNonUtf8), with "KEY_escaped": true beside it. An empty
// text is null when `null_when_empty`.
void PutText(nlohmann::ordered_json& object, const std::string& key, const std::string& text,
             bool null_when_empty = false);

// The object on one line with its line feed. The bidirectional controls (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069) are written as \u escapes: raw, they would turn the
// rest of a line around on a terminal.
std::string JsonLine(const nlohmann::ordered_json& object);

}  // namespace station
