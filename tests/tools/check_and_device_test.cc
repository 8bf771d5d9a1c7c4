// The image check and the simulated device judge a flawed record alike: for each image of the
// table, the line the check names with a device error and that error are the line the device
// refuses first and the error record it answers, when the image's lines are sent to it one by
// one as the transfer sends them (7 data bits, resent after an erasing reply).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/options.h"
#include "srecord/srecord.h"
#include "support/folder_test.h"
#include "support/srecord_image.h"
#include "tools/image_check.h"

namespace {

using srecord_image::Record;

struct Refused {
  std::size_t line = 0;  // 0: every line taken
  int code = 0;
};

// The first line the device refuses, and its error code, of `lines` sent after a reset.
Refused DeviceVerdict(const std::vector<std::string>& lines) {
  std::string error;
  sim::Device device(sim::ParseOptions("", error));
  pc::Nanos now = 0;
  const auto say = [&](const std::string& text) {
    now += pc::kSecond;
    const pc::LineSettings line = device.Line();
    // The transfer's line has 7 data bits: the UART sends each character's low seven.
    const std::uint8_t mask = line.data_bits == 7 ? 0x7F : 0xFF;
    for (char c : text) device.Hear(static_cast<std::uint8_t>(c) & mask, now, line);
    sim::Reply reply;
    std::string answer;
    while (device.TakeReply(reply)) answer += reply.text;
    return answer;
  };
  EXPECT_EQ(say(sim::kGeneralReset), sim::kAcceptedReply);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string answer;
    do {
      answer = say(lines[i] + "\n");
    } while (answer == sim::kErasingReply);
    if (answer == sim::kAcceptedReply) continue;
    EXPECT_EQ(answer.rfind("S00445520", 0), 0u) << "line " << i + 1 << ": " << answer;
    return Refused{i + 1, answer.size() > 9 ? answer[9] - '0' : -1};
  }
  return Refused{};
}

// The first line the check names with a device error, and that error.
Refused CheckVerdict(const station::ImageFindings& findings) {
  Refused first;
  for (const station::ProblemGroup& group : findings.problems) {
    if (group.device_error == 0) continue;
    const std::size_t line = group.lines.front();
    if (first.line == 0 || line < first.line) first = Refused{line, group.device_error};
  }
  return first;
}

const std::string kData = Record('1', 0x0100, {1, 2, 3, 4});
const std::string kEnd = Record('9', 0x0000, {});

std::string WithChecksum(std::string record, const char* checksum) {
  record.replace(record.size() - 2, 2, checksum);
  return record;
}

std::vector<std::uint8_t> Bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

struct FlawedImage {
  const char* name;
  std::vector<std::string> lines;
  Refused refused;  // what both say
};

const FlawedImage kImages[] = {
    {"end record with a bad checksum", {kData, WithChecksum(kEnd, "FB")}, {2, 2}},
    {"end record with data", {kData, Record('9', 0x0000, {7}), kEnd}, {2, 2}},
    {"end record too short", {kData, "S90200FD"}, {2, 2}},
    {"S1 with a bad checksum", {kData, WithChecksum(Record('1', 0x0200, {5}), "00"), kEnd}, {2, 3}},
    {"bad hex digit", {kData, "S1070108090G0B0CD0", kEnd}, {2, 2}},
    {"bad hex digit on the first line", {"S1070108090G0B0CD0", kData, kEnd}, {1, 2}},
    {"odd number of digits", {kData, "S1070108090A0B0CD", kEnd}, {2, 2}},
    {"count too short", {kData, "S105" + kData.substr(4), kEnd}, {2, 2}},
    {"no count at all", {kData, "S1", kEnd}, {2, 2}},
    {"S1 data past 0xFFFF", {kData, Record('1', 0xFFF0, Bytes(32)), kEnd}, {2, 4}},
    {"S2 record", {kData, Record('2', 0x010000, {1}, 3), kEnd}, {2, 2}},
    {"S5 count record", {kData, Record('5', 0x0001, {}), kEnd}, {2, 2}},
    {"S0 header first", {Record('0', 0x0000, {'h'}), kData, kEnd}, {1, 1}},
    {"first line no record", {"hello", kData, kEnd}, {1, 1}},
    {"empty line", {kData, "", kEnd}, {2, 2}},
    {"empty first line", {"", kData, kEnd}, {1, 1}},
    {"byte-order mark", {"\xEF\xBB\xBF" + kData, kEnd}, {1, 1}},
    {"leading blank first", {" " + kData, kEnd}, {1, 1}},
    {"trailing blank", {kData, Record('1', 0x0200, {5}) + " ", kEnd}, {2, 2}},
    {"trailing blank on an S0 header first", {Record('0', 0x0000, {'h'}) + " ", kEnd}, {1, 1}},
};

class CheckAndDeviceTest : public support::FolderTest {
 protected:
  CheckAndDeviceTest() : FolderTest("flashtx-check-device") {}
};

TEST_F(CheckAndDeviceTest, TheCheckNamesTheLineAndTheErrorTheDeviceAnswers) {
  for (const FlawedImage& image : kImages) {
    SCOPED_TRACE(image.name);
    std::string text;
    for (const std::string& line : image.lines) text += line + "\r\n";
    WriteFile("IMAGE.PPR", text);
    const station::ImageFindings findings = station::ExamineImage((folder_ / "IMAGE.PPR").string());
    EXPECT_EQ(findings.status, 7);
    const Refused device = DeviceVerdict(image.lines);
    const Refused check = CheckVerdict(findings);
    EXPECT_EQ(device.line, image.refused.line);
    EXPECT_EQ(device.code, image.refused.code);
    EXPECT_EQ(check.line, device.line);
    EXPECT_EQ(check.code, device.code);
  }
  // And an image both take: the check names no device error, and the device refuses no line.
  WriteFile("IMAGE.PPR", kData + "\r\n" + kEnd + "\r\n");
  const station::ImageFindings good = station::ExamineImage((folder_ / "IMAGE.PPR").string());
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(DeviceVerdict({kData, kEnd}).line, 0u);
}

}  // namespace
