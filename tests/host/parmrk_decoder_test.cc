// What PARMRK makes of a tty's input, back to bytes and their line errors: a real 0xFF, a
// break, and parity told apart from framing by the line.
#include "host/parmrk_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/serial_backend.h"

namespace host {
namespace {

struct Case {
  const char* name;
  std::vector<std::uint8_t> read;  // as the kernel gives it
  bool parity;
  std::vector<DecodedByte> received;
};

TEST(ParmrkDecoderTest, GivesBackTheBytesAndTheirErrors) {
  const Case cases[] = {
      {"plain bytes", {'S', '0', '\n'}, true, {{'S', 0}, {'0', 0}, {'\n', 0}}},
      {"a real 0xFF comes doubled", {0xFF, 0xFF, 'A'}, false, {{0xFF, 0}, {'A', 0}}},
      {"a parity error on a line with parity",
       {0xFF, 0x00, 'x'},
       true,
       {{'x', pc::kRxParityError}}},
      {"the same mark without parity is the framing",
       {0xFF, 0x00, 'x'},
       false,
       {{'x', pc::kRxFramingError}}},
      {"a marked 0 is a break", {0xFF, 0x00, 0x00, 'B'}, true, {{0x00, pc::kRxBreak}, {'B', 0}}},
      {"a marked 0xFF", {0xFF, 0x00, 0xFF}, true, {{0xFF, pc::kRxParityError}}},
      {"0xFF then another byte, which the kernel does not send",
       {0xFF, 'q'},
       true,
       {{0xFF, 0}, {'q', 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte at a time, as reads may cut a mark anywhere.
    ParmrkDecoder decoder;
    std::vector<DecodedByte> got;
    for (std::uint8_t byte : c.read) {
      DecodedByte out[2];
      const int given = decoder.Feed(byte, c.parity, out);
      got.insert(got.end(), out, out + given);
    }
    EXPECT_EQ(got, c.received);
  }
}

TEST(ParmrkDecoderTest, AResetForgetsAHalfMark) {
  ParmrkDecoder decoder;
  DecodedByte out[2];
  EXPECT_EQ(decoder.Feed(0xFF, true, out), 0);
  decoder.Reset();
  ASSERT_EQ(decoder.Feed('A', true, out), 1);
  EXPECT_EQ(out[0].value, 'A');
  EXPECT_EQ(out[0].errors, 0);
}

}  // namespace
}  // namespace host
