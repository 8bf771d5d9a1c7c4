// The bound of a trace file that the traces of both ports share: whole lines while they fit,
// then one note of the cut, and nothing after it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/wire_trace.h"
#include "support/recording_backend.h"

namespace {

// Each round writes a record of 61 bytes to the trace: 16 for time, port and direction, 42
// characters, 2 for the escaped line feed and 1 line end. The records of 200 rounds alone would
// need 12200 bytes, so the bound of 4096 is reached well before the loop ends.
TEST(WireTraceLimitTest, BothPortsWriteWholeLinesUpToTheBoundThenOneNoteOfTheCut) {
  pc::VirtualClock clock;
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  host::TraceLimit limit{4096};
  {
    host::WireTrace com1(std::make_unique<RecordingBackend>(clock), "COM1", out, clock, &limit);
    host::WireTrace com2(std::make_unique<RecordingBackend>(clock), "COM2", out, clock, &limit);
    for (int line = 0; line < 200; ++line) {
      clock.AdvanceTo(clock.Now() + pc::kMillisecond * 20);
      host::WireTrace& port = line % 2 == 0 ? com1 : com2;
      for (char c : std::string("S1130000000102030405060708090A0B0C0D0E0F74\n")) {
        port.Send(static_cast<std::uint8_t>(c));
      }
      // RTS changes on every turn of a port, so modem lines compete for the room too.
      port.SetModemLines(true, line % 4 < 2);
    }
  }
  // open_memstream brings buffer and size up to date only at a flush or close.
  std::fflush(out);
  const std::string text(buffer, size);
  std::fclose(out);
  std::free(buffer);

  EXPECT_LE(text.size(), 4096u);
  // The slack of 100 covers the one line that no longer fitted.
  EXPECT_GT(text.size(), 4096u - host::WireTrace::kCutNoteRoom - 100);
  EXPECT_EQ(limit.written, text.size());
  EXPECT_TRUE(limit.cut);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("trace cut"), std::string::npos) << lines[i];
    EXPECT_TRUE(lines[i].find(" COM1 ") != std::string::npos ||
                lines[i].find(" COM2 ") != std::string::npos)
        << lines[i];
  }
  EXPECT_NE(lines.back().find("trace cut: the next line would take the trace past 4096 bytes "
                              "(--trace-max); nothing after this line is recorded"),
            std::string::npos)
      << lines.back();
  // getline drops the line end, so only the text itself shows that the note is a whole line.
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
