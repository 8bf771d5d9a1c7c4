// The ring of bytes a host serial device received: a full ring drops the oldest and flags the
// byte after the gap, and it knows which of its bytes came before a line had left.
#include "pc/received_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace pc {
namespace {

std::string TakeAll(ReceivedBytes& ring, std::string* errors = nullptr) {
  std::string text;
  ReceivedByte byte;
  while (ring.Take(byte)) {
    text += static_cast<char>(byte.value);
    if (errors) *errors += (byte.errors & kRxOverrun) ? 'O' : '.';
  }
  return text;
}

TEST(ReceivedBytesTest, AFullRingDropsTheOldestAndFlagsTheByteAfterTheGap) {
  ReceivedBytes ring(4);
  for (char c : std::string("abcdef")) ring.Push(static_cast<std::uint8_t>(c), 0, 0);
  EXPECT_EQ(ring.overruns(), 2u);
  std::string errors;
  EXPECT_EQ(TakeAll(ring, &errors), "cdef");
  EXPECT_EQ(errors, "O...");
}

TEST(ReceivedBytesTest, TheBytesBeforeALinesEndAreCountedAsTheyAreTaken) {
  ReceivedBytes ring(8);
  ring.Push('e', 0, 100);
  ring.Push('a', 0, 200);
  ring.Push('r', 0, 300);
  ring.Push('L', 0, 301);  // after the line's end
  ring.LineLeft(300);
  EXPECT_EQ(ring.early(), 3u);
  ReceivedByte byte;
  ASSERT_TRUE(ring.Take(byte));
  EXPECT_EQ(ring.early(), 2u) << "taking an early byte leaves fewer";
  ring.Push('x', 0, 400);
  EXPECT_EQ(ring.early(), 2u) << "a byte after the end is not early";
  ring.LineLeft(50);
  EXPECT_EQ(ring.early(), 0u) << "a new line's end counts afresh";
}

TEST(ReceivedBytesTest, AnOverrunOfEarlyBytesLeavesTheCountRight) {
  ReceivedBytes ring(3);
  ring.Push('a', 0, 1);
  ring.Push('b', 0, 2);
  ring.Push('c', 0, 3);
  ring.LineLeft(2);
  ASSERT_EQ(ring.early(), 2u);
  ring.Push('d', 0, 4);  // drops the early 'a'
  EXPECT_EQ(ring.early(), 1u);
  EXPECT_EQ(TakeAll(ring), "bcd");
  EXPECT_EQ(ring.early(), 0u);
}

}  // namespace
}  // namespace pc
