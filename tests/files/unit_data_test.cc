// A board's own data written into the image as it is sent: the formats and their refusals, the
// records that change or are added, what --check shows, and the flash of the simulated device
// after a real batch run, which must be the image with the value in place and nothing else.
#include "files/unit_data.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "srecord/srecord.h"
#include "support/default_setup.h"
#include "support/folder_test.h"
#include "support/shell_command.h"
#include "support/srecord_image.h"

namespace {

using station::UnitDataFormat;

// Four records of 16 bytes, 0x0000-0x003F, and the end record, in CR LF lines.
std::string SmallImage() {
  // The end record takes 12 characters with its CR LF; the patch test cuts that many from the end
  // of a patched image to see that this record is still last.
  return srecord_image::SixteenByteRecords(4, "\r\n") + "S9030000FC\r\n";
}

// The flash an image leaves in an erased 64 KiB device.
std::string FlashOf(const std::string& image) {
  // Covers every address an S1 record can name. Bytes that no record writes stay 0xFF, so data
  // that a patch puts in a wrong place shows up when two flashes are compared.
  std::string flash(0x10000, '\xFF');
  // Walks line by line and relies on a line feed after the last line too, as SmallImage writes it,
  // since end + 1 is where the next line starts.
  for (std::size_t at = 0; at < image.size();) {
    const std::size_t end = image.find('\n', at);
    std::string line = image.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const srecord::Record record = srecord::Read(line);
    // A data record with a bad checksum leaves its bytes erased, so a patch that changed data
    // without a new checksum would fail the comparison of the flashes. The end record adds no
    // data.
    if (record.type == '1' && record.checksum_good()) {
      for (std::size_t i = 0; i < record.data_size; ++i) {
        flash[record.address + i] = static_cast<char>(record.data[i]);
      }
    }
    at = end + 1;
  }
  return flash;
}

// The ranges shown include their last byte: 256:le8 is 0x0100 to 0x0107, as 256 + 8 - 1 is 0x0107.
// The cases sit on the edges: one byte at 0xFFFF is taken, while four bytes from 0xFFFE would end
// at 0x10001 and are refused.
TEST(UnitDataFormatTest, AddressesAndFormatsAreTakenOrRefusedWithTheReason) {
  const struct {
    const char* text;
    const char* refusal;  // nullptr: taken
    const char* described;
  } cases[] = {
      {"0x0100:be4", nullptr, "0x0100-0x0103 be4"},
      {"256:le8", nullptr, "0x0100-0x0107 le8"},
      {"0xFFFF:le1", nullptr, "0xFFFF-0xFFFF le1"},
      {"0xFFF0:ascii16", nullptr, "0xFFF0-0xFFFF ascii16"},
      {"0x10:bcd3", nullptr, "0x0010-0x0012 bcd3"},
      {"0x10000:le1", "is not one from 0x0000 to 0xFFFF", nullptr},
      {"0xFFFE:le4", "reaches past 0xFFFF", nullptr},
      {"-1:le1", "is not one from 0x0000 to 0xFFFF", nullptr},
      {"0x10:le9", "le takes a width from 1 to 8 bytes", nullptr},
      {"0x10:be0", "be takes a width from 1 to 8 bytes", nullptr},
      {"0x10:ascii65", "ascii takes a width from 1 to 64 bytes", nullptr},
      {"0x10:float4", "is none of leN, beN", nullptr},
      {"0x10", "takes ADDRESS:FORMAT", nullptr},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so that no case sees the format or the error text of the one
    // before it.
    UnitDataFormat format;
    std::string error;
    const bool taken = station::ParseUnitData(c.text, format, error);
    EXPECT_EQ(taken, c.refusal == nullptr) << c.text << ": " << error;
    if (c.refusal) {
      // Only a part of the message is looked for, so its other words can change without breaking
      // the case.
      EXPECT_NE(error.find(c.refusal), std::string::npos) << c.text << ": " << error;
    } else {
      EXPECT_EQ(station::DescribeUnitData(format), c.described) << c.text;
    }
  }
}

// Numbers are taken in decimal, in hex or as pairs of hex digits with one kind of separator.
// 287454020 is 0x11223344, so be4 gives 11 22 33 44. Pairs are read as one number, highest byte
// first, which is why le6 stores 00-1b-44-11-3a-b7 in reverse. Shorter values are filled up:
// ascii6 puts a zero byte after SN-42, and bcd3 puts a zero digit before 12345.
TEST(UnitDataFormatTest, EveryFormatGivesItsBytesAndRefusesWhatDoesNotFit) {
  const struct {
    const char* format;
    const char* value;
    std::vector<std::uint8_t> bytes;  // empty: refused
    const char* refusal;
  } cases[] = {
      {"0:le4", "0x11223344", {0x44, 0x33, 0x22, 0x11}, nullptr},
      {"0:be4", "287454020", {0x11, 0x22, 0x33, 0x44}, nullptr},
      {"0:le1", "255", {0xFF}, nullptr},
      {"0:le1", "256", {}, "no number that fits le1 (0 to 255)"},
      {"0:be2", "65536", {}, "no number that fits be2 (0 to 65535)"},
      {"0:be8", "18446744073709551615", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, nullptr},
      {"0:be8", "18446744073709551616", {}, "no number that fits be8"},
      {"0:le2", "12a", {}, "no number"},
      {"0:be6", "00:1B:44:11:3A:B7", {0x00, 0x1B, 0x44, 0x11, 0x3A, 0xB7}, nullptr},
      {"0:le6", "00-1b-44-11-3a-b7", {0xB7, 0x3A, 0x11, 0x44, 0x1B, 0x00}, nullptr},
      {"0:be2", "01:02:03", {}, "no number that fits be2"},
      {"0:be6", "00:1B-44:11:3A:B7", {}, "no number"},
      {"0:be6", "00:1B:4:11:3A:B7", {}, "no number"},
      {"0:be6", "00:1B:44:11:3A:", {}, "no number"},
      {"0:ascii6", "SN-42", {'S', 'N', '-', '4', '2', 0}, nullptr},
      {"0:ascii4", "ABCD", {'A', 'B', 'C', 'D'}, nullptr},
      {"0:ascii4", "ABCDE", {}, "longer than ascii4 (4 characters)"},
      {"0:ascii4", "A\tB", {}, "not printable ASCII"},
      {"0:bcd3", "12345", {0x01, 0x23, 0x45}, nullptr},
      {"0:bcd2", "9999", {0x99, 0x99}, nullptr},
      {"0:bcd2", "10000", {}, "not 4 decimal digits or fewer"},
      {"0:bcd2", "0x12", {}, "not 4 decimal digits or fewer"},
  };
  for (const auto& c : cases) {
    UnitDataFormat format;
    std::string error;
    // The format itself has to be good in each case, so a refusal further down can only come from
    // the value. The address is 0 throughout, as the cases are about the bytes.
    ASSERT_TRUE(station::ParseUnitData(c.format, format, error)) << error;
    std::vector<std::uint8_t> bytes;
    const bool fits = station::EncodeUnitValue(format, c.value, bytes, error);
    EXPECT_EQ(fits, c.refusal == nullptr) << c.format << " " << c.value << ": " << error;
    if (c.refusal) {
      EXPECT_NE(error.find(c.refusal), std::string::npos) << c.format << ": " << error;
    } else {
      EXPECT_EQ(bytes, c.bytes) << c.format << " " << c.value;
    }
  }
}

TEST(UnitDataPatchTest, OnlyTheCoveringRecordsChangeAndMissingDataGetsRecordsBeforeTheEnd) {
  const std::string image = SmallImage();
  const struct {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
    std::vector<long> lines;
  } cases[] = {
      {0x0004, {0xA1, 0xA2}, {1}},                 // inside one record
      {0x000E, {0xB1, 0xB2, 0xB3, 0xB4}, {1, 2}},  // across two records
      {0x0100, {0xC1, 0xC2, 0xC3}, {5}},           // where the image has no data
      {0x003E, {0xD1, 0xD2, 0xD3, 0xD4}, {4, 5}},  // half in the last record, half after it
  };
  for (const auto& c : cases) {
    const station::ImagePatch patch = station::PatchImage(image, c.address, c.bytes);
    EXPECT_EQ(patch.lines, c.lines) << c.address;
    // The expected flash comes from the unpatched image with the value laid over it, without use
    // of the patch. A missing byte of the value and a changed byte next to it both fail.
    std::string expected = FlashOf(image);
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      expected[c.address + i] = static_cast<char>(c.bytes[i]);
    }
    EXPECT_EQ(FlashOf(patch.text), expected) << c.address;
    // Every line still a good record in CR LF, the end record still the last.
    EXPECT_EQ(patch.text.substr(patch.text.size() - 12), "S9030000FC\r\n");
    // Steps by CR LF pairs up to the very end of the text, so a last line without its CR LF fails
    // the assertion. The end record's checksum is tested here as well.
    for (std::size_t at = 0; at < patch.text.size();) {
      const std::size_t end = patch.text.find("\r\n", at);
      ASSERT_NE(end, std::string::npos) << patch.text;
      EXPECT_TRUE(srecord::Read(patch.text.substr(at, end - at)).checksum_good())
          << patch.text.substr(at, end - at);
      at = end + 2;
    }
  }
}

TEST(UnitDataPatchTest, WhatIsNotTheValueStaysAsTheFileHasIt) {
  // Lower-case hex, LF line ends, a record after the end record and a Ctrl-Z with bytes after
  // it: none of them is touched, and the changed record keeps its case.
  const std::string record = srecord_image::S1(0x0010, {1, 2, 3, 4}, "");
  std::string lower = record;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The loop above lowers the record's leading S too; it is put back so that only the hex digits
  // are in lower case.
  lower[0] = 'S';
  // Holds data for 0x0012 and 0x0013, the very addresses patched below. It comes after the end
  // record, so the patch has to pass it over and change the record before it.
  const std::string after = srecord_image::S1(0x0012, {9, 9}, "\n");
  const std::string image = "S0030000FC\n" + lower + "\nS9030000FC\n" + after + "\x1a" + "junk";
  const station::ImagePatch patch = station::PatchImage(image, 0x0012, {0xEE, 0xFF});
  // The patch starts at 0x0012, two bytes into the record at 0x0010, so 1 and 2 stay and 3 and 4
  // give way to EE and FF. The record's checksum is computed anew.
  std::string changed = srecord_image::S1(0x0010, {1, 2, 0xEE, 0xFF}, "");
  for (char& c : changed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  changed[0] = 'S';
  EXPECT_EQ(patch.text, "S0030000FC\n" + changed + "\nS9030000FC\n" + after + "\x1a" + "junk");
  ASSERT_EQ(patch.changes.size(), 1u);
  EXPECT_EQ(patch.changes[0], "line 2: " + changed);
}

// The real program: --check shows the lines as they would be sent, and a batch run leaves the
// image with the value in place in the device's flash.
class UnitDataRunTest : public support::FolderTest,
                        public ::testing::WithParamInterface<const char*> {
 protected:
  UnitDataRunTest() : FolderTest("flashtx-unit-data") {}
  support::Outcome Flashtx(const std::string& arguments) const {
    // The program runs in the test's folder, so plain file names work. setsid takes the
    // controlling terminal away, /dev/null ends its input at once, and timeout stops a run that
    // hangs, which then fails the status check.
    return support::RunCommand("cd '" + folder_.string() + "' && timeout 60 setsid '" +
                               FLASHTX_BINARY + "' " + arguments + " </dev/null");
  }
};

// One way to give a value on the command line, with the bytes it must leave at `address`. The
// options are used unchanged by the check, the JSON check and the batch run.
struct RunCase {
  const char* name;
  const char* options;
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;
  const char* shown;  // a line the check shows
};

const RunCase kRunCases[] = {
    {"Covered",
     "--unit-data 0x0004:be4 --unit 0x01020304",
     4,
     {1, 2, 3, 4},
     "sent: line 1: S1130000000102030102030408090A0B0C0D0E0F80\n"},
    {"AcrossTwoRecords",
     "--unit-data 0x000E:le2 --unit 0xBEEF",
     0x0E,
     {0xEF, 0xBE},
     "sent: line 1: S1130000000102030405060708090A0B0C0DEFBEE4\n"},
    {"Uncovered",
     "--unit-data 0x0200:ascii6 --unit SN-42",
     0x200,
     {'S', 'N', '-', '4', '2', 0},
     "sent: line 5: S1090200534E2D343200C0 (added)\n"},
    {"Bcd",
     "--unit-data 0x0020:bcd3 --unit 12345",
     0x20,
     {0x01, 0x23, 0x45},
     "unit data: 0x0020-0x0022 bcd3 = 01 23 45\n"},
    {"Counter",
     "--unit-data 0x003F:be2 --unit-next counter",
     0x3F,
     {0x03, 0xE8},
     "unit: 1000 (the next of counter counter, not taken)\n"},
    {"List",
     "--unit-data 0x0030:le8 --unit-list units",
     0x30,
     {0x2A, 0, 0, 0, 0, 0, 0, 0},
     "sent: line 4: S11300302A000000000000000B0C0D0E0F1011121E\n"},
};

TEST_P(UnitDataRunTest, TheCheckShowsWhatIsSentAndTheFlashHoldsTheValue) {
  // The parameter is only a name, so the case is looked up by it; a name without an entry in
  // kRunCases stops the test here.
  const RunCase* run_case = nullptr;
  for (const RunCase& c : kRunCases) {
    if (std::string(c.name) == GetParam()) run_case = &c;
  }
  ASSERT_NE(run_case, nullptr);
  const std::string image = SmallImage();
  // All the files are written for every case, although only Counter and List use the last two.
  WriteFile("BOOT.PPR", image);
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  WriteFile("counter", "start 1000\n");
  WriteFile("units", "# one a line\n42\n43\n");

  const support::Outcome checked =
      Flashtx(std::string("--check ") + run_case->options + " BOOT.PPR");
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_NE(checked.output.find(run_case->shown), std::string::npos) << checked.output;
  EXPECT_EQ(ReadFile("counter"), "start 1000\n") << "the check took a number";
  // As JSON: one object an image, the check's verdict and the board's data in it.
  const support::Outcome json =
      Flashtx(std::string("--check --json ") + run_case->options + " BOOT.PPR BOOT.PPR");
  EXPECT_EQ(json.status, 0) << json.output;
  std::istringstream objects(json.output);
  int count = 0;
  // Each line has to be a JSON object of its own; counting them shows that the two images named on
  // the command line gave two reports.
  for (std::string line; std::getline(objects, line); ++count) {
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    EXPECT_EQ(object.value("result", ""), "ok") << line;
    EXPECT_TRUE(object.contains("unit_bytes")) << line;
  }
  EXPECT_EQ(count, 2) << json.output;

  const support::Outcome sent = Flashtx(std::string("--batch --com1 sim:flash-out=flash.bin ") +
                                        "--log log.jsonl " + run_case->options + " BOOT.PPR");
  // Stops here on failure, as the flash, the log and the counter read below come from this run.
  ASSERT_EQ(sent.status, 0) << sent.output;
  std::string expected = FlashOf(image);
  for (std::size_t i = 0; i < run_case->bytes.size(); ++i) {
    expected[run_case->address + i] = static_cast<char>(run_case->bytes[i]);
  }
  // The device writes its flash out from the lowest address written to the highest: here from
  // 0x0000, the image's first byte.
  const std::size_t highest =
      std::max<std::size_t>(0x3F, run_case->address + run_case->bytes.size() - 1);
  // For Uncovered the last address is 0x0205, so the gap from 0x0040 to 0x01FF is compared too and
  // must be 0xFF. For Covered the image's own end, 0x003F, is the last. EXPECT_TRUE keeps the
  // binary contents out of the failure message.
  EXPECT_TRUE(ReadFile("flash.bin") == expected.substr(0, highest + 1))
      << "the flash is not the image with the value";
  // The whole file is parsed as one document, which works because this single run leaves a single
  // line; a second line would make the parse throw.
  const nlohmann::json log = nlohmann::json::parse(ReadFile("log.jsonl"));
  EXPECT_EQ(log["unit_data"]["spent"], true) << log.dump();
  // The value changes bytes of the image or adds some in each case, so the hash of the file and
  // that of what was sent must differ.
  EXPECT_NE(log["image"]["sha256"], log["image"]["sent_sha256"]);
  if (std::string(run_case->name) == "Counter") {
    EXPECT_EQ(log["unit"], "1000");
    // The batch run takes the same 1000 that the check only showed, and records it in a line after
    // the start line, which stays.
    EXPECT_EQ(ReadFile("counter"), "start 1000\nlast 1000\n");
  }
  if (std::string(run_case->name) == "List") {
    // rfind with position 0 matches only at the start of the file: the comment line is kept, 42 is
    // marked as taken, and the rest of the mark is left open.
    EXPECT_EQ(ReadFile("units").rfind("# one a line\n42\ttaken 20", 0), 0u) << ReadFile("units");
  }
}

// A new case needs its name here as well as its entry in kRunCases, or it does not run. The name
// also becomes part of the test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, UnitDataRunTest,
                         ::testing::Values("Covered", "AcrossTwoRecords", "Uncovered", "Bcd",
                                           "Counter", "List"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
