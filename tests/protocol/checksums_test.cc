// The three text routines of the protocol: a byte as two hexadecimal digits, the reset
// command's plain sum, and the S-record checksum of a reply record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/protocol.h"
#include "support/virtual_pc.h"

namespace {

std::string Hex(unsigned value) {
  char text[3] = {'x', 'x', 'x'};
  HexByteText(value, text);
  EXPECT_EQ(text[2], 0) << value;
  return std::string(text, 2);
}

// The reply checksum of `reply` as it would stand in ReplyLine after PollLine.
std::string ReplyChecksum(const std::string& reply) {
  std::memset(ReplyLine, 0, sizeof ReplyLine);
  std::memcpy(ReplyLine, reply.data(), reply.size());
  ReplyChecksumText();
  return std::string(ChecksumText, 2);
}

std::string CommandChecksum(const std::string& first_six) {
  std::memcpy(ResetCommand, "$00GRA5E\n", 10);
  std::memcpy(ResetCommand, first_six.data(), 6);
  CommandChecksumText();
  EXPECT_EQ(ChecksumText[2], 0);
  return std::string(ChecksumText, 2);
}

TEST(HexByteText, TwoUpperCaseDigitsWithLeadingZero) {
  struct Case {
    unsigned value;
    const char* text;
  };
  const Case cases[] = {{0, "00"},     {10, "0A"},     {0x0A, "0A"},  {0x5E, "5E"}, {0xA0, "A0"},
                        {255, "FF"},   {0x9F, "9F"},   {0x3C, "3C"},  {1, "01"},    {0xF0, "F0"},
                        {0x15E, "5E"}, {0xFFFF, "FF"}, {0x1200, "00"}};
  for (const Case& c : cases) EXPECT_EQ(Hex(c.value), c.text) << c.value;
}

TEST(CommandChecksumText, WorkedValuesOfTheResetCommand) {
  VirtualPc pc;
  struct Case {
    const char* first_six;
    const char* checksum;
  };
  const Case cases[] = {{"$00GRA", "5E"}, {"$01GRA", "5F"}, {"$05GRA", "63"},
                        {"$12GRA", "61"}, {"$42GRA", "64"}, {"$99GRA", "70"}};
  for (const Case& c : cases) EXPECT_EQ(CommandChecksum(c.first_six), c.checksum) << c.first_six;
}

TEST(CommandChecksumText, SumsOnlyTheFirstSixCharactersAndKeepsTheLowByte) {
  VirtualPc pc;
  // Whatever stands in positions 6 to 8 does not count.
  std::memcpy(ResetCommand, "$12GRAZZ\n", 10);
  CommandChecksumText();
  EXPECT_STREQ(ChecksumText, "61");
  // 6 x 0xFF = 0x5FA: no complement, low byte only.
  std::memcpy(ResetCommand,
              "\xff\xff\xff\xff\xff\xff"
              "00\n",
              10);
  CommandChecksumText();
  EXPECT_STREQ(ChecksumText, "FA");
}

TEST(ReplyChecksumText, WorkedValuesOfTheReplyRecords) {
  VirtualPc pc;
  struct Case {
    const char* first_ten;
    const char* checksum;
  };
  const Case cases[] = {
      {"S0044F4B00", "61"}, {"S004574100", "63"}, {"S004455201", "63"},
      {"S004455202", "62"}, {"S004455203", "61"}, {"S004455204", "60"},
      {"S004455205", "5F"}, {"S004455206", "5E"}, {"S004455207", "5D"},
  };
  for (const Case& c : cases) {
    // The checksum pair itself and the line feed are not summed: any pair gives the same.
    EXPECT_EQ(ReplyChecksum(std::string(c.first_ten) + c.checksum + "\n"), c.checksum)
        << c.first_ten;
    EXPECT_EQ(ReplyChecksum(std::string(c.first_ten) + "??\n"), c.checksum) << c.first_ten;
    // Twelve characters without the line feed sum the same four pairs.
    EXPECT_EQ(ReplyChecksum(std::string(c.first_ten) + "00"), c.checksum) << c.first_ten;
  }
}

TEST(ReplyChecksumText, EdgeCasesOfLengthAndDigits) {
  VirtualPc pc;
  struct Case {
    const char* reply;
    const char* checksum;
  };
  const Case cases[] = {
      // Five characters or fewer (line feed counted) sum nothing.
      {"", "FF"},
      {"\n", "FF"},
      {"S0\n", "FF"},
      {"S004\n", "FF"},
      {"S0044\n", "FB"},  // L = 6: the pair at 2-3 is summed
      // Lower-case digits count as upper-case ones; the result is upper case.
      {"S0044f4b0061\n", "61"},
      {"s0044f4b00xx\n", "61"},
      {"S0044F4B01\n", "61"},  // L = 11: pairs 2-3, 4-5, 6-7 only, the 01 is not summed
      {"S0044F4B0160\n", "60"},
      // No character is refused: ':' gives 10, 'G' gives 0.
      {"S0::GG0000\n", "55"},
      // A reply ended by CR LF has its checksum pair summed too.
      {"S0044F4B0061\r\n", "00"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplyChecksum(c.reply), c.checksum) << c.reply;
}

TEST(ReplyChecksumText, ChecksumTextHoldsOnlyTheLastResult) {
  VirtualPc pc;
  std::memcpy(ResetCommand, "$42GRA00\n", 10);
  CommandChecksumText();
  EXPECT_STREQ(ChecksumText, "64");
  ReplyChecksum("S0044F\n");
  EXPECT_STREQ(ChecksumText, "FB");
  CommandChecksumText();
  EXPECT_STREQ(ChecksumText, "64");
}

}  // namespace
