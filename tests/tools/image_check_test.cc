// The image check (flashtx --check) on small image files: what the report says of them, which
// lines the device would not take and why, and the exit status.
#include "tools/image_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "pc/dos_stream.h"
#include "run/run_driver.h"
#include "support/folder_test.h"
#include "support/srecord_image.h"
#include "tools/image_report.h"

namespace station {
namespace {

using srecord_image::Record;

// The two data records meet without a gap: eight bytes at 0x0100-0x0107, then four at
// 0x0108-0x010B. kGood joins them with the end record into three lines, which is where the
// expected 12 data bytes and the range 0x0100-0x010B come from. Changing any of these constants
// shifts expected columns, addresses and line numbers in many tests below.
const std::string kData1 = Record('1', 0x0100, {1, 2, 3, 4, 5, 6, 7, 8});
const std::string kData2 = Record('1', 0x0108, {9, 10, 11, 12});
const std::string kEnd = Record('9', 0x0000, {});
const std::string kHeader = Record('0', 0x0000, {'h', 'd', 'r'});
const std::string kCount = Record('5', 0x0002, {});
const std::string kGood = kData1 + "\n" + kData2 + "\n" + kEnd + "\n";

// One run of the check, held as copies, so the values outlive the stream buffers they were taken
// from. The status starts at -1, which no test expects, so a result that was never filled in
// cannot pass for a success.
struct Checked {
  int status = -1;
  std::string report;
  std::string errors;
  std::vector<std::string> problems;  // the text after "problem: "
  // The value of the report line with this key ("lines: 3" → "3"), or "(missing)".
  std::string Value(const std::string& key) const {
    // The key must stand at the start of the line with ": " right behind it, so "lines" does not
    // match "lines sent: 3". The first match wins: of several notes in a report only the first is
    // returned.
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
    }
    return "(missing)";
  }
};

// Writes an image into the test's folder and runs the check on it within the test process, with
// the report and the error text captured apart. That lets a test assert that a message went to the
// one and not to the other.
class ImageCheckTest : public support::FolderTest {
 protected:
  ImageCheckTest() : FolderTest("flashtx-check") {}

  // Returns the full path, ready to hand to Check. The default name has an ending the transfer
  // accepts, so the report carries no note about the name that would come before the note a test
  // looks for. A test that needs several files at once gives each its own name.
  std::string Write(const std::string& content, const std::string& name = "IMAGE.PPR") {
    WriteFile(name, content);
    return (folder_ / name).string();
  }

  static Checked Check(const std::string& path) {
    Checked checked;
    char* out_text = nullptr;
    std::size_t out_size = 0;
    char* err_text = nullptr;
    std::size_t err_size = 0;
    // open_memstream sets the pointer and the size only on a flush or a close, so both streams
    // must be closed before the text is copied. The buffers then belong to the caller and are
    // released with free after the copy.
    std::FILE* out = open_memstream(&out_text, &out_size);
    std::FILE* err = open_memstream(&err_text, &err_size);
    checked.status = CheckImage(path.c_str(), out, err);
    std::fclose(out);
    std::fclose(err);
    checked.report.assign(out_text, out_size);
    checked.errors.assign(err_text, err_size);
    std::free(out_text);
    std::free(err_text);
    std::istringstream in(checked.report);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("problem: ", 0) == 0) checked.problems.push_back(line.substr(9));
    }
    return checked;
  }
};

TEST_F(ImageCheckTest, AnImageTheDeviceTakesIsDescribedAndPasses) {
  const Checked checked = Check(Write(kGood));
  EXPECT_EQ(checked.status, 0) << checked.report;
  EXPECT_TRUE(checked.problems.empty()) << checked.report;
  EXPECT_EQ(checked.Value("lines"), "3");
  EXPECT_EQ(checked.Value("records"), "S1 2, S9 1");
  EXPECT_EQ(checked.Value("data bytes"), "12");
  EXPECT_EQ(checked.Value("address range"), "0x0100-0x010B");
  EXPECT_EQ(checked.Value("end record"), "line 3");
  EXPECT_EQ(checked.Value("lines sent"), "3");
  // Every line with its line feed, ten bits a character at 38400 baud.
  const std::size_t characters = kGood.size();
  char wire[128];
  // The expected text is computed from the image rather than written out. The lines are 26, 18 and
  // 10 characters, each with a line feed, 57 in all; 570 bits at 38400 baud is about 0.0148 s and
  // prints as "0.01 s". The ten bits of 7E1 are a start bit, seven data bits, a parity bit and a
  // stop bit.
  std::snprintf(wire, sizeof wire, "%.2f s (%zu characters at 38400 baud 7E1, 10 bits each)",
                characters * 10 / 38400.0, characters);
  EXPECT_EQ(checked.Value("wire time"), wire);
  EXPECT_EQ(checked.Value("result"), "ok");
}

TEST_F(ImageCheckTest, CarriageReturnsAndACtrlZReadAsTheTextStreamReadsThem) {
  std::string crlf = kData1 + "\r\n" + kData2 + "\r\n" + kEnd + "\r\n\x1A";
  const Checked dos = Check(Write(crlf));
  const Checked unix_text = Check(Write(kGood, "UNIX.PPR"));
  EXPECT_EQ(dos.status, 0) << dos.report;
  // The file with CR LF is longer on disk, yet both must give the same wire time: the carriage
  // returns and the closing Ctrl-Z count for nothing in what is sent.
  EXPECT_EQ(dos.Value("wire time"), unix_text.Value("wire time"));
  EXPECT_EQ(dos.Value("lines"), "3");
  // What follows a Ctrl-Z is never read: not judged, not sent, but said.
  const Checked cut = Check(Write(kData1 + "\n" + kEnd + "\n\x1A" + "garbage\n", "CUT.PPR"));
  EXPECT_EQ(cut.status, 0) << cut.report;
  EXPECT_EQ(cut.Value("lines"), "2");
  EXPECT_EQ(cut.Value("note"), "line 3: a Ctrl-Z ends the data; the 8 bytes after it are not read");
}

// One row of the table below: file content and the problems expected of it. The expected texts are
// only beginnings, so a row can stop where the rest of the message does not matter to it, but
// their number must be exact.
struct Flawed {
  const char* name;
  std::string content;
  std::vector<std::string> problems;  // each, in order, the start of a problem line
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter. It keeps
// failure messages to the row's name, where the content of one row is over a megabyte.
void PrintTo(const Flawed& flawed, std::ostream* out) {
  *out << flawed.name;
}

// A run of 'A' does not begin with 'S', so such a line is no S-record whatever its length. At 199
// characters that is its only problem; at 200 the length is reported first and the missing record
// type second.
std::string Line(std::size_t length) {
  return std::string(length, 'A');
}

// The rows build on the constants above, which is sound because objects of one source file are
// initialised in the order they are defined. Columns count from 1: in "S1070108090G0B0CD0" the G
// is the twelfth character, and a CR behind the 26 characters of kData1 is at column 27. In the
// byte count row kData2's count of 07 (two address bytes, four data bytes, one checksum) is
// replaced by 08, so seven bytes follow where eight are announced. In the last-address row 32
// bytes from 0xFFF0 end at 0x1000F.
const Flawed kFlawed[] = {
    {"HeaderRecordFirst",
     kHeader + "\n" + kGood,
     {"line 1: S0 record, the device takes only S1 and S9 records: device error 1, "
      "\"FIRST COMAND ERRONEOUS\""}},
    {"CountRecordInside",
     kData1 + "\n" + kCount + "\n" + kEnd + "\n",
     {"line 2: S5 record, the device takes only S1 and S9 records: device error 2, "
      "\"FORMAT ERROR   (S1, S9)\""}},
    {"LongAddressRecords",
     kData1 + "\n" + Record('2', 0x010000, {1, 2}, 3) + "\n" + Record('3', 0x01000000, {3}, 4) +
         "\n" + kEnd + "\n",
     {"line 2: S2 record, the device takes only S1 and S9 records: device error 2",
      "line 3: S3 record, the device takes only S1 and S9 records: device error 2"}},
    {"BlankFirstLine",
     "\n" + kGood,
     {"line 1: empty line, not a record: device error 1, \"FIRST COMAND ERRONEOUS\""}},
    {"NotARecord",
     kData1 + "\n:10010000214601360121470136007EFE09D2190140\n" + kEnd + "\n",
     {"line 2: not an S-record: device error 2"}},
    {"WrongChecksum",
     kData1 + "\n" + kData2.substr(0, kData2.size() - 2) + "00\n" + kEnd + "\n",
     {"line 2: checksum 0x00 wrong, the record's bytes give 0x" + kData2.substr(kData2.size() - 2) +
      ": device error 3, \"ERRONEOUS (S1) COMMAND CHK\""}},
    {"BadHexDigit",
     kData1 + "\nS1070108090G0B0CD0\n" + kEnd + "\n",
     {"line 2: bad hex digit 'G' at column 12"}},
    {"LinesEndedByCrAlone",
     kData1 + "\r" + kEnd + "\r",
     {"line 1: bad hex digit 0x0D at column 27 (a CR: the lines end in CR alone)",
      "line 1: no end record"}},
    {"OddHexDigits", kData1 + "\nS1070108090A0B0CD\n" + kEnd + "\n", {"line 2: odd number"}},
    {"ByteCountWrong",
     kData1 + "\n" + "S108" + kData2.substr(4) + "\n" + kEnd + "\n",
     {"line 2: byte count 0x08, but 7 bytes follow it"}},
    {"ShortEndRecord",
     kData1 + "\nS90200FD\n",
     {"line 2: end record of 2 bytes, an S9 record holds 3 (address and checksum): device error "
      "2"}},
    {"ByteOrderMark", "\xEF\xBB\xBF" + kGood, {"line 1: UTF-8 byte-order mark"}},
    {"LeadingAndTrailingBlanks",
     " " + kData1 + "\n" + kData2 + "\t\n" + kEnd + "\n",
     {"line 1: leading blank or tab", "line 2: trailing blank or tab"}},
    {"LineOf200Characters",
     kData1 + "\n" + Line(200) + "\n" + kEnd + "\n",
     {"line 2: 200 characters, a line may have at most 199 before its line feed: the image is "
      "refused before anything is sent, \"IMAGE LINE TOO LONG\"",
      "line 2: not an S-record: device error 2"}},
    {"LineOfAMegabyte",
     kData1 + "\n" + Line(1 << 20) + "\n" + kEnd + "\n",
     {"line 2: 1048576 characters, a line may have at most 199",
      "line 2: longer than any S-record (at most 514 characters): device error 2"}},
    {"LineOf199Characters",
     kData1 + "\n" + Line(199) + "\n" + kEnd + "\n",
     {"line 2: not an S-record"}},
    {"NoEndRecord", kData1 + "\n" + kData2 + "\n", {"line 2: no end record (S9) in the file"}},
    {"EmptyFile", "", {"line 1: no end record (S9) in the file"}},
    {"EndRecordOnly", "S9030000FC\r\n", {"line 1: no data: no record before the end record"}},
    {"EndRecordAfterEmptyRecords",
     Record('1', 0x0100, {}) + "\n" + kEnd + "\n",
     {"line 2: no data: no record before the end record"}},
    {"S1DataPastTheLastAddress",
     Record('1', 0xFFF0, std::vector<std::uint8_t>(32, 0xAA)) + "\n" + kEnd + "\n",
     {"line 1: S1 data at 0xFFF0-0x01000F runs past 0xFFFF, the last address an S1 record "
      "reaches: device error 4, \"FLASH PROGRAMMING ERROR\""}},
    {"EndRecordWithABadChecksum",
     kData1 + "\nS9030000FB\n",
     {"line 2: checksum 0xFB wrong, the record's bytes give 0xFC: device error 2, \"FORMAT "
      "ERROR   (S1, S9)\""}},
};

// Takes the parameter through WithParamInterface because ImageCheckTest already derives from
// GoogleTest's Test class; TestWithParam would bring in that base a second time.
class ImageCheckFlawTest : public ImageCheckTest, public ::testing::WithParamInterface<Flawed> {};

TEST_P(ImageCheckFlawTest, EveryLineTheDeviceWouldNotTakeIsNamedAndTheImageRefused) {
  const Flawed& flawed = GetParam();
  const Checked checked = Check(Write(flawed.content));
  EXPECT_EQ(checked.status, 7) << checked.report;
  // The number is asserted first, since the loop indexes both lists by the same position. An extra
  // problem therefore fails the row as much as a missing one.
  ASSERT_EQ(checked.problems.size(), flawed.problems.size()) << checked.report;
  for (std::size_t i = 0; i < flawed.problems.size(); ++i) {
    EXPECT_EQ(checked.problems[i].substr(0, flawed.problems[i].size()), flawed.problems[i])
        << checked.report;
  }
  EXPECT_EQ(checked.Value("result"), "refused, " + std::to_string(flawed.problems.size()) +
                                         (flawed.problems.size() == 1 ? " problem" : " problems"));
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores; GoogleTest rejects other names when it registers the tests.
INSTANTIATE_TEST_SUITE_P(Images, ImageCheckFlawTest, ::testing::ValuesIn(kFlawed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageCheckTest, TheLongestRecordALineHoldsPasses) {
  // 98 bytes after the type: count, address, 94 data bytes, checksum; 198 characters in all.
  const std::string longest = Record('1', 0x0000, std::vector<std::uint8_t>(94, 0x55));
  // Pins the arithmetic the test rests on: 2 characters of type and 98 bytes of two digits make
  // 198. One more data byte would give 200, past the limit of 199, so no whole record has exactly
  // 199 characters.
  ASSERT_EQ(longest.size(), 198u);
  const Checked checked = Check(Write(longest + "\n" + kEnd + "\n"));
  EXPECT_EQ(checked.status, 0) << checked.report;
  EXPECT_EQ(checked.Value("data bytes"), "94");
}

TEST_F(ImageCheckTest, AnImageTheTransferRefusesWhenItOpensItSendsNothing) {
  // Without an end record (with or without a final line feed, and an empty file), or with a
  // line too long to be sent whole before the end record: the run refuses the image before
  // it sends a line, so the check counts none and gives no wire time.
  struct Refused {
    std::string text;
    const char* name;
    const char* end_record;
    const char* lines_sent;
  };
  // The first two differ only in the last line feed, which must not change the verdict. The fourth
  // has an end record but a line of 250 characters before it, so the refusal has another reason.
  for (const Refused& refused : {
           Refused{kData1 + "\n" + kData2 + "\n", "FEED.PPR", "none", "0 (refused: no end record)"},
           Refused{kData1 + "\n" + kData2, "NOFEED.PPR", "none", "0 (refused: no end record)"},
           Refused{"", "EMPTY.PPR", "none", "0 (refused: no end record)"},
           Refused{kData1 + "\n" + Line(250) + "\n" + kEnd + "\n", "LONG.PPR", "line 3",
                   "0 (refused: a line too long)"},
       }) {
    SCOPED_TRACE(refused.name);
    const Checked checked = Check(Write(refused.text, refused.name));
    EXPECT_EQ(checked.status, 7) << checked.report;
    EXPECT_EQ(checked.Value("end record"), refused.end_record);
    EXPECT_EQ(checked.Value("lines sent"), refused.lines_sent);
    EXPECT_EQ(checked.Value("wire time"), "none");
  }
  // A long line after the end record is never read: only the lines after it are named.
  const Checked after = Check(Write(kGood + Line(250) + "\n", "AFTER.PPR"));
  EXPECT_EQ(after.Value("lines sent"), "3");
  EXPECT_TRUE(after.problems.empty()) << after.report;
  EXPECT_EQ(after.Value("note"),
            "line 4 comes after the end record of line 3: the transfer does not send it");
  const Checked empty = Check(Write("", "EMPTY.PPR"));
  EXPECT_EQ(empty.Value("lines"), "0");
  EXPECT_EQ(empty.Value("records"), "none");
  EXPECT_EQ(empty.Value("address range"), "none");
}

TEST_F(ImageCheckTest, ANameTheTransferRefusesIsNotedWithoutRefusingTheImage) {
  // The image itself is good and only its name is at fault, so the status stays 0 and the report
  // gives a note. The exit status 5 in the note is that of a transfer, not of this check.
  const Checked checked = Check(Write(kGood, "image.srec"));
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.Value("note"),
            "the name does not end in .ppr or .a21; a transfer refuses it (exit 5)");
}

TEST_F(ImageCheckTest, ControlCharactersOfTheNameReachNoTerminal) {
  // A name that would turn the terminal red, and a missing one that would set its title.
  const std::string shown = Check(Write(kGood, "RED\x1b[31m.PPR")).Value("image");
  EXPECT_EQ(shown, folder_.string() + "/RED\\x1B[31m.PPR");
  const Checked missing = Check(folder_.string() + "/T\x1b]2;x\a.PPR");
  EXPECT_EQ(missing.errors,
            "flashtx: " + folder_.string() + "/T\\x1B]2;x\\x07.PPR: No such file or directory\n");
}

TEST_F(ImageCheckTest, AMissingFileADirectoryAndAFifoAreNoImage) {
  // All three cases end with status 4, so the error text is what tells a missing file from one
  // that exists but is not a regular file.
  const Checked missing = Check(folder_.string() + "/NONE.PPR");
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.errors,
            "flashtx: " + folder_.string() + "/NONE.PPR: No such file or directory\n");
  EXPECT_TRUE(missing.report.empty());

  std::filesystem::create_directory(folder_.string() + "/DIR.PPR");
  const Checked directory = Check(folder_.string() + "/DIR.PPR");
  EXPECT_EQ(directory.status, 4);
  EXPECT_EQ(directory.errors, "flashtx: " + folder_.string() + "/DIR.PPR: not a regular file\n");

  // Nobody writes to the FIFO: a check that opened it for reading and waited would hang here.
  const std::string fifo = folder_.string() + "/FIFO.PPR";
  // Asserted because without the FIFO the check would find a missing file, which also gives status
  // 4, and the test would no longer try what it is about.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Checked pipe = Check(fifo);
  EXPECT_EQ(pipe.status, 4);
  EXPECT_EQ(pipe.errors, "flashtx: " + fifo + ": not a regular file\n");
}

}  // namespace
}  // namespace station

namespace station {
namespace {

TEST_F(ImageCheckTest, ProblemsOfOneKindAreOneItemWithTheirFirstLines) {
  // 40 S2 records (the device answers each with a format error) and two bad checksums.
  std::string image = kData1 + "\n";
  for (int i = 0; i < 40; ++i) image += Record('2', 0x010000 + i * 2, {1, 2}, 3) + "\n";
  for (std::uint16_t address : {0x0200, 0x0300}) {
    std::string bad = Record('1', address, {1, 2, 3});
    // 00 is wrong for both records. At 0x0200 the bytes 06, 02, 00, 01, 02 and 03 add up to 0x0E,
    // whose complement is 0xF1; at 0x0300 the sum is 0x0F and the checksum 0xF0. With other data
    // the replaced digits could happen to be right.
    bad.replace(bad.size() - 2, 2, "00");
    image += bad + "\n";
  }
  image += kEnd + "\n";
  const Checked checked = Check(Write(image));
  EXPECT_EQ(checked.status, 7);
  // Lines are grouped by kind, so 42 flawed lines give two items. The first lists five line
  // numbers and counts the other 35.
  ASSERT_EQ(checked.problems.size(), 2u) << checked.report;
  EXPECT_EQ(checked.problems[0],
            "lines 2, 3, 4, 5, 6 and 35 more: S2 record, the device takes only S1 and S9 records: "
            "device error 2, \"FORMAT ERROR   (S1, S9)\"");
  EXPECT_EQ(
      checked.problems[1].rfind(
          "lines 42 and 43: S1 checksum wrong: device error 3, \"ERRONEOUS (S1) COMMAND CHK\"", 0),
      0u)
      << checked.problems[1];
  EXPECT_NE(checked.problems[1].find("(line 42: checksum 0x00 wrong, the record's bytes give 0x"),
            std::string::npos);
  // The result counts flawed lines, 40 and 2, not the two items they are grouped into.
  EXPECT_EQ(checked.Value("result"), "refused, 42 problems");
  EXPECT_EQ(checked.Value("records"), "S1 3, S2 40, S9 1");
}

TEST_F(ImageCheckTest, DataGivenTwiceIsNamedWithBothLinesAndTheAddress) {
  const std::string image =
      kData1 + "\n" + kData2 + "\n" + Record('1', 0x0104, {0, 0, 0}) + "\n" + kEnd + "\n";
  const Checked checked = Check(Write(image));
  EXPECT_EQ(checked.status, 7);
  EXPECT_EQ(checked.problems,
            std::vector<std::string>{"line 3: data at 0x0104-0x0106 was given before by line 1"});
  // Records that meet without overlapping are no problem.
  EXPECT_EQ(Check(Write(kGood, "MEET.PPR")).status, 0);
}

TEST_F(ImageCheckTest, ARecordTooLongToSendIsCountedWithItsDataAndItsOwnProblem) {
  // 100 data bytes: 210 characters, as srec_cat -Output_Block_Size=100 writes them.
  const std::string long_record = Record('1', 0x0000, std::vector<std::uint8_t>(100, 0x11));
  // Two characters of type and 104 bytes of two digits: count, two address bytes, 100 data bytes
  // and checksum.
  ASSERT_EQ(long_record.size(), 210u);
  const Checked checked = Check(Write(long_record + "\n" + kEnd + "\n"));
  EXPECT_EQ(checked.status, 7);
  // The record is well formed apart from its length, so it is still parsed and counted. Its 100
  // bytes from 0x0000 end at 0x0063, and the length is the one problem reported.
  EXPECT_EQ(checked.Value("records"), "S1 1, S9 1");
  EXPECT_EQ(checked.Value("data bytes"), "100");
  EXPECT_EQ(checked.Value("address range"), "0x0000-0x0063");
  EXPECT_EQ(checked.Value("lines sent"), "0 (refused: a line too long)");
  EXPECT_EQ(checked.problems,
            std::vector<std::string>{
                "line 1: 210 characters, a line may have at most 199 before its line feed: the "
                "image is refused before anything is sent, \"IMAGE LINE TOO LONG\""});
}

TEST_F(ImageCheckTest, TheEndRecordsStartAddressIsReported) {
  // The start address is the address field of the S9 record, so an image without an end record has
  // none, which the report tells apart from an address of 0.
  EXPECT_EQ(Check(Write(kData1 + "\n" + Record('9', 0x0104, {}) + "\n")).Value("start address"),
            "0x0104");
  EXPECT_EQ(Check(Write(kData1 + "\n", "NOEND.PPR")).Value("start address"), "none");
}

TEST_F(ImageCheckTest, LinesAfterTheEndRecordAreIgnoredAsTheTransferIgnoresThem) {
  const Checked checked = Check(Write(kGood + kData2 + "\n" + kHeader + "\n"));
  EXPECT_EQ(checked.status, 0) << checked.report;
  EXPECT_EQ(checked.Value("lines"), "5");
  EXPECT_EQ(checked.Value("lines sent"), "3");
  EXPECT_EQ(checked.Value("note"),
            "lines 4 to 5 come after the end record of line 3: the transfer does not send them");
  EXPECT_EQ(checked.Value("result"), "ok");
}

// The run driver's test of an image (the text stream a character at a time) and the check's
// one reading (the file in blocks) agree on the lines sent, the end record and a line too long,
// also where a CR LF or a long line falls across the check's block of 1 MiB.
TEST_F(ImageCheckTest, TheCheckAndTheRunDriverReadTheSameLines) {
  // Must equal the size of the blocks the check reads, or the last case no longer puts a line
  // ending across a block's edge.
  constexpr std::size_t kBlock = 1 << 20;
  const std::string filler = Record('1', 0, {1}) + "\r\n";
  std::string across;  // lines of S1 records, then a CR LF split by the block's end
  while (across.size() + filler.size() < kBlock - 1) across += filler;
  // Fills up to one byte before the block's end, so the CR is the last byte of the first block and
  // the LF the first of the second. A filler line is 14 characters: 74898 of them make 1048572,
  // three S characters reach 1048575, and the CR takes that offset. The loop stops while at least
  // one character is still to be filled, so the subtraction cannot wrap below zero.
  across += std::string(kBlock - 1 - across.size(), 'S') + "\r\n" + kEnd + "\r\n";
  const std::string cases[] = {
      kGood,
      kGood + kData1,
      kData1 + "\n" + kData2,
      kData1 + "\r\n" + kEnd,
      kData1 + "\r\r\n" + kEnd + "\r",
      "",
      "\n",
      "S9",
      kData1 + "\n" + std::string(199, 'A') + "\n" + kEnd + "\n",
      kData1 + "\n" + std::string(200, 'A') + "\n" + kEnd + "\n",
      kEnd + "\n" + std::string(300, 'A') + "\n",
      kData1 + "\n\x1A" + kEnd + "\n",
      across,
  };
  int index = 0;
  for (const std::string& text : cases) {
    SCOPED_TRACE(index);
    // The index goes up only here, after the trace has taken it, so the trace and the file name
    // show the same number.
    const std::string path = Write(text, "CASE" + std::to_string(index++) + ".PPR");
    const ImageFindings findings = ExamineImage(path);
    pc::DosStream* stream = pc::DosOpen(path.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    // Besides its return value, the reading leaves its findings in the shared RunDriver. They
    // belong to the last stream read, so they are compared before the next case opens its own.
    const bool fits = ImageLinesFit(stream);
    pc::DosClose(stream);
    // The check refuses an image exactly when the driver does: for a line too long, or for want of
    // an end record.
    EXPECT_EQ(findings.refusal == nullptr, fits && RunDriver.image_has_end);
    // When a line does not fit, the driver's flag is not relied on and the check alone must have
    // found the end record. That holds for the one such case here, the line of 200 characters,
    // which has an end record behind it.
    EXPECT_EQ(findings.end_line != 0, RunDriver.image_has_end || !fits);
    if (findings.refusal == nullptr) {
      // Compared only for images that are sent, as a refused one sends no lines whatever the
      // driver counted.
      EXPECT_EQ(findings.lines_sent, RunDriver.image_lines);
    }
  }
}

TEST_F(ImageCheckTest, EveryImageIsReportedAndTheWorstStatusIsTheResult) {
  const std::string good = Write(kGood, "GOOD.PPR");
  const std::string bad = Write(kHeader + "\n" + kGood, "BAD.PPR");
  const std::string missing = folder_.string() + "/NONE.PPR";
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  std::FILE* errors = std::fopen("/dev/null", "w");
  // The bad image stands between two good ones, so a status taken from the first or the last would
  // be 0 and fail the test. The same order shows that a refused image does not stop the ones
  // behind it and that a blank line separates the reports.
  const int status = CheckImages({good, bad, good}, false, out, errors);
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(report.find("image: " + good), 0u) << report;
  EXPECT_NE(report.find("\n\nimage: " + bad + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nresult: refused, 1 problem\n\nimage: " + good), std::string::npos)
      << report;
  EXPECT_EQ(CheckImages({good, good}, false, errors, errors), 0);
  // Status 7 outranks 4 even though the missing file comes first, and 4 outranks 0 in the next
  // call. The null stream serves as report and error output alike, since only the status matters
  // here.
  EXPECT_EQ(CheckImages({missing, bad}, false, errors, errors), 7);
  EXPECT_EQ(CheckImages({good, missing}, false, errors, errors), 4);
  std::fclose(errors);
}

TEST_F(ImageCheckTest, TheJsonFormIsOneObjectALineWithTheReportsContent) {
  const std::string good = Write(kGood, "GOOD.PPR");
  const std::string bad = Write(kData1 + "\n" + kData1 + "\n" + kEnd + "\n", "TWICE.PPR");
  const std::string missing = folder_.string() + "/NONE.PPR";
  const std::string header = Write(kHeader + "\n" + kGood, "HEADER.PPR");
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  std::FILE* errors = std::fopen("/dev/null", "w");
  // The missing file stands in the middle and still gets its own object with an error and a
  // status, so the objects match the arguments one to one and the positions below can be relied
  // on.
  EXPECT_EQ(CheckImages({good, bad, missing, header}, true, out, errors), 7);
  std::fclose(out);
  std::fclose(errors);
  std::istringstream lines(std::string(text, size));
  std::free(text);
  std::vector<nlohmann::json> objects;
  // Each line is parsed on its own; an object spread over several lines would make the parser
  // throw and fail the test.
  for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[0]["result"], "ok");
  EXPECT_EQ(objects[0]["records"]["S1"], 2);
  // Addresses are plain numbers in this form, not the hex text of the report, so 0x0100 is
  // compared as 256 and the start address as 0.
  EXPECT_EQ(objects[0]["address_range"]["low"], 0x0100);
  EXPECT_EQ(objects[0]["end_record"], 3);
  EXPECT_EQ(objects[0]["start_address"], 0);
  EXPECT_EQ(objects[0]["lines_sent"], 3);
  EXPECT_EQ(objects[1]["exit_status"], 7);
  ASSERT_EQ(objects[1]["problems"].size(), 1u);
  EXPECT_EQ(objects[1]["problems"][0]["kind"], "overlap");
  EXPECT_EQ(objects[1]["problems"][0]["lines"], nlohmann::json::array({2}));
  EXPECT_EQ(objects[1]["problems"][0]["first"], "data at 0x0100-0x0107 was given before by line 1");
  // Data given twice is no line the device refuses: it programs it again.
  EXPECT_TRUE(objects[1]["problems"][0]["device_error"].is_null());
  EXPECT_EQ(objects[2]["error"], "No such file or directory");
  EXPECT_EQ(objects[2]["exit_status"], 4);
  ASSERT_EQ(objects[3]["problems"].size(), 1u);
  EXPECT_EQ(objects[3]["problems"][0]["kind"], "S0/1");
  EXPECT_EQ(objects[3]["problems"][0]["device_error"], 1);
}

TEST_F(ImageCheckTest, AReportThatCannotBeWrittenEndsWith74) {
  // Every write to /dev/full fails for lack of space, but a buffered stream notices only when it
  // is flushed. The status is taken before the stream is closed below, so CheckImages must itself
  // force the text out and look at the outcome. The image is good, so 74 can come only from the
  // failed output.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::FILE* errors = std::fopen("/dev/null", "w");
  EXPECT_EQ(CheckImages({Write(kGood)}, false, full, errors), 74);
  std::fclose(full);
  std::fclose(errors);
}

}  // namespace
}  // namespace station
