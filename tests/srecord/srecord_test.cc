// The S-record rules that the transfer, the image check, the converter and the simulated device
// share: the reading of a record line, the loader's verdict on it, the transfer's reading of an
// image's lines; the Intel HEX reader, the 64 KiB image data and the S1/S9 writer.
#include "srecord/srecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "srecord/image_data.h"
#include "srecord/intel_hex.h"
#include "support/srecord_image.h"

namespace {

using srecord::Flaw;
using srecord_image::Record;

TEST(SRecordReadTest, ReadsTypeAddressDataAndChecksum) {
  const srecord::Record s1 = srecord::Read(Record('1', 0x1234, {0xAA, 0xBB}));
  EXPECT_TRUE(s1.checksum_good());
  EXPECT_EQ(s1.address, 0x1234u);
  ASSERT_EQ(s1.data_size, 2u);
  EXPECT_EQ(s1.data[1], 0xBB);
  const srecord::Record s3 = srecord::Read(Record('3', 0x01020304, {7}, 4));
  EXPECT_EQ(s3.address, 0x01020304u);
  EXPECT_EQ(s3.data_size, 1u);
  const srecord::Record s8 = srecord::Read(Record('8', 0x012345, {}, 3));
  EXPECT_TRUE(s8.is_start());
  EXPECT_EQ(s8.address, 0x012345u);
  // Lower-case digits read as the device reads them.
  EXPECT_TRUE(srecord::Read("s9030000fc").type == 0);
  EXPECT_TRUE(srecord::Read("S9030000fc").checksum_good());
}

TEST(SRecordReadTest, EachFlawIsFoundInItsOrder) {
  struct Case {
    std::string line;
    Flaw flaw;
  };
  for (const Case& c : {
           Case{"", Flaw::kNotARecord},
           Case{"S", Flaw::kNotARecord},
           Case{"SX0300", Flaw::kNotARecord},
           Case{":00000001FF", Flaw::kNotARecord},
           Case{"S1G3", Flaw::kBadHexDigit},
           Case{"S103000", Flaw::kOddDigits},
           Case{"S100", Flaw::kNoCount},
           Case{"S1040000FB", Flaw::kCountWrong},
           Case{"S102FFFE", Flaw::kShortAddress},
           Case{"S2030000FC", Flaw::kShortAddress},
           Case{"S9030000FC", Flaw::kNone},
       }) {
    EXPECT_EQ(srecord::Read(c.line).flaw, c.flaw) << c.line;
  }
  EXPECT_EQ(srecord::Read("S10300GG").flaw_at, 6u);
}

TEST(SRecordLoaderTest, TheDevicesAnswerToEachKindOfLine) {
  const std::string s1 = Record('1', 0x0100, {1, 2, 3});
  std::string bad_s1 = s1;
  bad_s1.back() = bad_s1.back() == '0' ? '1' : '0';
  struct Case {
    std::string line;
    bool first;
    int error;
  };
  for (const Case& c : {
           Case{s1, true, 0}, Case{"S9030000FC", false, 0}, Case{Record('0', 0, {'h'}), true, 1},
           Case{Record('0', 0, {'h'}), false, 2}, Case{"", true, 1}, Case{"hello", false, 2},
           Case{Record('2', 0x010000, {1}, 3), false, 2}, Case{Record('5', 3, {}), false, 2},
           Case{bad_s1, false, 3}, Case{"S1030000", false, 2},  // short, checksum never looked at
           Case{Record('9', 0, {1}), false, 2},                 // an S9 with data
           Case{"S90300000C", false, 2},                        // an S9 with a wrong checksum
           Case{"S10701000102G3F1", false, 2},                  // a bad digit
       }) {
    EXPECT_EQ(srecord::LoaderError(srecord::Read(c.line), c.first), c.error)
        << c.line << (c.first ? " (first)" : "");
  }
}

TEST(TransferLinesTest, CountsTheLinesUpToTheEndRecordAndRefusesALineTooLong) {
  srecord::TransferLines lines;
  lines.Line("S1", 10);
  lines.Line("S9", 10);
  EXPECT_TRUE(lines.done());
  lines.Line("S1", 300);  // after the end record: not read
  lines.End("", 0);
  EXPECT_TRUE(lines.fits());
  EXPECT_TRUE(lines.has_end());
  EXPECT_EQ(lines.lines(), 2);

  srecord::TransferLines long_line;
  long_line.Line("S1", 199);
  long_line.Line("S1", 200);
  EXPECT_FALSE(long_line.fits());

  // Without a final line feed the last characters are the last line; with one, the lone line
  // feed after it is sent as a line too.
  srecord::TransferLines no_feed;
  no_feed.Line("S1", 10);
  no_feed.End("S9", 10);
  EXPECT_TRUE(no_feed.has_end());
  EXPECT_EQ(no_feed.lines(), 2);
  srecord::TransferLines feed;
  feed.Line("S1", 10);
  feed.End("", 0);
  EXPECT_FALSE(feed.has_end());
  EXPECT_EQ(feed.lines(), 2);
}

TEST(SRecordWriterTest, WhatItWritesReadsBackWithAGoodChecksum) {
  std::vector<std::uint8_t> data;
  for (int i = 0; i < static_cast<int>(srecord::kMostS1Data); ++i) data.push_back(i * 7);
  const std::string line = srecord::S1Record(0xFF00, data.data(), data.size());
  EXPECT_EQ(line.size(), srecord::kLongestLine - 1);  // 94 bytes: the most a line holds
  EXPECT_EQ(line, Record('1', 0xFF00, data));
  const srecord::Record read = srecord::Read(line);
  EXPECT_TRUE(read.checksum_good());
  EXPECT_EQ(srecord::S9Record(0x1234), Record('9', 0x1234, {}));
}

TEST(IntelHexTest, ReadsEveryRecordTypeAndFindsEveryFlaw) {
  const srecord::HexRecord data = srecord::ReadIntelHex(":0300300002337A1E");
  ASSERT_EQ(data.flaw, srecord::HexFlaw::kNone);
  EXPECT_EQ(data.type, 0u);
  EXPECT_EQ(data.offset, 0x0030u);
  EXPECT_EQ(data.data_size, 3u);
  EXPECT_EQ(srecord::ReadIntelHex(":00000001FF").type, 1u);
  EXPECT_EQ(srecord::ReadIntelHex(":020000021200EA").Value(), 0x1200u);
  EXPECT_EQ(srecord::ReadIntelHex(":0400000300003800C1").Value(), 0x3800u);
  EXPECT_EQ(srecord::ReadIntelHex(":02000004FFFFFC").Value(), 0xFFFFu);
  EXPECT_EQ(srecord::ReadIntelHex(":04000005000000CD2A").Value(), 0xCDu);
  struct Case {
    const char* line;
    srecord::HexFlaw flaw;
  };
  for (const Case& c : {
           Case{"S00000", srecord::HexFlaw::kNoColon},
           Case{":0G", srecord::HexFlaw::kBadHexDigit},
           Case{":000", srecord::HexFlaw::kOddDigits},
           Case{":0000", srecord::HexFlaw::kTooShort},
           Case{":01000000FF", srecord::HexFlaw::kCountWrong},
           Case{":00000001FE", srecord::HexFlaw::kChecksum},
           Case{":00000006FA", srecord::HexFlaw::kUnknownType},
           Case{":0100000400FB", srecord::HexFlaw::kSizeWrong},
       }) {
    EXPECT_EQ(srecord::ReadIntelHex(c.line).flaw, c.flaw) << c.line;
  }
}

TEST(ImageDataTest, RefusesDataAboveTheAddressSpaceAndDataGivenTwice) {
  srecord::ImageData image;
  srecord::ImageData::Trouble trouble;
  const std::uint8_t bytes[40] = {1, 2, 3};
  EXPECT_EQ(image.Add(0x0010, bytes, 16, 3, trouble), srecord::ImageData::Added::kAdded);
  EXPECT_EQ(image.Add(0x0018, bytes, 16, 7, trouble), srecord::ImageData::Added::kGivenBefore);
  EXPECT_EQ(trouble.first, 0x0018u);
  EXPECT_EQ(trouble.last, 0x001Fu);
  EXPECT_EQ(trouble.earlier, 3u);
  EXPECT_EQ(image.Add(0xFFF0, bytes, 40, 9, trouble), srecord::ImageData::Added::kAbove);
  EXPECT_EQ(trouble.first, 0x10000u);
  EXPECT_EQ(trouble.last, 0x10017u);
  EXPECT_EQ(image.size(), 16u);  // nothing of the refused ones was put

  // Pieces of at most the record size, each run of bytes on its own.
  EXPECT_EQ(image.Add(0x0030, bytes, 5, 11, trouble), srecord::ImageData::Added::kAdded);
  std::vector<std::pair<int, std::size_t>> pieces;
  image.ForEachPiece(10, [&](std::uint16_t address, const std::uint8_t*, std::size_t size) {
    pieces.emplace_back(address, size);
  });
  EXPECT_EQ(pieces, (std::vector<std::pair<int, std::size_t>>{{0x10, 10}, {0x1A, 6}, {0x30, 5}}));
}

}  // namespace
