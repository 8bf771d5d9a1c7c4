#include "station/unit_run.h"

#include <nlohmann/json.hpp>

#include "files/image_file.h"
#include "files/image_tap.h"
#include "run/run_driver.h"
#include "tools/unit_counter.h"

namespace station {
namespace {

// The bytes as the check shows them: "00 00 04 12".
std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

// Where the value comes from, when from a file.
bool UnitFile(const StationOptions& options, UnitSource& source, std::string& path) {
  if (!options.unit_next.empty()) {
    source = UnitSource::kCounter;
    path = options.unit_next;
    return true;
  }
  if (!options.unit_list.empty()) {
    source = UnitSource::kList;
    path = options.unit_list;
    return true;
  }
  return false;
}

// The whole file, for the check; false when it cannot be read.
bool ReadWhole(const std::string& path, std::string& content) {
  const int fd = OpenToRead(path);
  if (fd < 0) return false;
  char buffer[65536];
  std::int64_t n = 0;
  while ((n = ReadSome(fd, buffer, sizeof buffer)) > 0)
    content.append(buffer, static_cast<std::size_t>(n));
  CloseFile(fd);
  return n == 0;
}

}  // namespace

void Station::SetUnit(const std::string& value, const std::string& source, const std::string& file,
                      const UnitDataFormat& format, std::vector<std::uint8_t> bytes) {
  unit_value_ = value;
  unit_source_ = source;
  unit_file_ = file;
  unit_data_ = DescribeUnitData(format);
  if (image_tap_) image_tap_->SetUnitData(format.address, std::move(bytes));
}

bool PlanUnit(const StationOptions& options, UnitPlan& plan, std::string& error) {
  if (options.unit_data.empty()) return true;
  if (!ParseUnitData(options.unit_data, plan.format, error)) return false;
  plan.active = true;
  if (!options.unit.empty() && !EncodeUnitValue(plan.format, options.unit, plan.bytes, error)) {
    error = "option --unit: " + error;
    return false;
  }
  return true;
}

int TakeUnit(const StationOptions& options, const UnitPlan& plan, Station& station) {
  if (!plan.active) return -1;
  UnitSource source{};
  std::string path;
  if (!UnitFile(options, source, path)) {
    station.SetUnit(options.unit, "given", "", plan.format, plan.bytes);
    return -1;
  }
  std::vector<std::uint8_t> bytes;
  const UnitJudge judge = [&](const std::string& value, std::string& reason) {
    return EncodeUnitValue(plan.format, value, bytes, reason);
  };
  TakenUnit unit;
  std::string error;
  const int status = NextUnit(source, path, true, judge, unit, error);
  if (status != 0) {
    const std::string message = "flashtx: " + error + ", nothing sent";
    std::fprintf(stderr, "%s\n", message.c_str());
    return station.Finish(status, message);
  }
  station.SetUnit(unit.value, source == UnitSource::kCounter ? "counter" : "list", path,
                  plan.format, std::move(bytes));
  return -1;
}

int CheckUnitAndDigest(const StationOptions& options, const UnitPlan& plan, std::FILE* out,
                       std::FILE* errors) {
  int worst = 0;
  std::string value = options.unit;
  std::vector<std::uint8_t> bytes = plan.bytes;
  std::string value_note;
  UnitSource source{};
  std::string path;
  if (plan.active && UnitFile(options, source, path)) {
    const UnitJudge judge = [&](const std::string& candidate, std::string& reason) {
      return EncodeUnitValue(plan.format, candidate, bytes, reason);
    };
    TakenUnit unit;
    std::string error;
    if (const int status = NextUnit(source, path, false, judge, unit, error); status != 0) {
      std::fprintf(errors, "flashtx: %s\n", error.c_str());
      return status;
    }
    value = unit.value;
    value_note = std::string(" (the next of ") +
                 (source == UnitSource::kCounter ? "counter " : "unit list ") +
                 EscapeForTerminal(path) + ", not taken)";
  }
  for (const std::string& image : options.arguments) {
    std::string content;
    if (!ReadWhole(image, content)) continue;  // the check has told why
    nlohmann::ordered_json json = {{"image", image}};
    std::string text = "image: " + EscapeForTerminal(image) + "\n";
    if (!options.expect_sha256.empty()) {
      long long size = 0;
      std::string digest;
      FileDigest(image, size, digest);
      const bool pinned = digest == options.expect_sha256;
      text += "sha256: " + digest + (pinned ? " (as expected)\n" : "\n");
      json["sha256"] = digest;
      json["expected_sha256"] = options.expect_sha256;
      if (!pinned) {
        text += "problem: the image's SHA-256 is not the expected " + options.expect_sha256 + "\n";
        worst = std::max(worst, static_cast<int>(kExitImageRefused));
      }
    }
    if (plan.active) {
      const ImagePatch patch = PatchImage(content, plan.format.address, bytes);
      text += "unit: " + EscapeForTerminal(value) + value_note + "\n";
      text += "unit data: " + DescribeUnitData(plan.format) + " = " + HexBytes(bytes) + "\n";
      for (const std::string& change : patch.changes) text += "sent: " + change + "\n";
      json["unit"] = value;
      json["unit_data"] = DescribeUnitData(plan.format);
      json["unit_bytes"] = HexBytes(bytes);
      json["sent"] = patch.changes;
    }
    if (options.json) {
      std::fprintf(out, "%s\n",
                   json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
      std::fputs(text.c_str(), out);
    }
  }
  if (std::fflush(out) != 0) return kExitDeviceUnavailable;
  return worst;
}

bool PrintJoinedJsonLines(const std::string& check, const std::string& added, std::FILE* out) {
  const auto lines = [](const std::string& text) {
    std::vector<std::string> found;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      found.push_back(text.substr(at, end - at));
    }
    return found;
  };
  std::vector<nlohmann::ordered_json> extras;
  std::vector<std::string> unread;
  for (const std::string& line : lines(added)) {
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(line, nullptr, false);
    if (json.is_object() && json.contains("image")) {
      extras.push_back(std::move(json));
    } else {
      unread.push_back(line);
    }
  }
  std::vector<bool> joined(extras.size(), false);
  for (const std::string& line : lines(check)) {
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(line, nullptr, false);
    std::string text = line;
    if (json.is_object() && json.contains("image")) {
      for (std::size_t i = 0; i < extras.size(); ++i) {
        if (joined[i] || extras[i]["image"] != json["image"]) continue;
        joined[i] = true;
        for (const auto& [key, value] : extras[i].items()) {
          if (key != "image") json[key] = value;
        }
        text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        break;
      }
    }
    if (std::fprintf(out, "%s\n", text.c_str()) < 0) return false;
  }
  // What matched no image of the check is not lost.
  for (std::size_t i = 0; i < extras.size(); ++i) {
    if (!joined[i])
      unread.push_back(extras[i].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  for (const std::string& line : unread) {
    if (std::fprintf(out, "%s\n", line.c_str()) < 0) return false;
  }
  return std::fflush(out) == 0;
}

}  // namespace station
