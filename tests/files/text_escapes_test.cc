// The escapes of the texts that reach a terminal, standard error and the run log: the
// bidirectional controls that would reorder a line, and names that are not UTF-8, which the log
// keeps byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "files/run_log.h"
#include "files/shown_text.h"
#include "host/terminal.h"

namespace {

// Each bidirectional control, as UTF-8.
const char* const kBidiControls[] = {
    "\xd8\x9c",      // U+061C ARABIC LETTER MARK
    "\xe2\x80\x8e",  // U+200E LEFT-TO-RIGHT MARK
    "\xe2\x80\x8f",  // U+200F RIGHT-TO-LEFT MARK
    "\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad",
    "\xe2\x80\xae",  // U+202E RIGHT-TO-LEFT OVERRIDE
    "\xe2\x81\xa6", "\xe2\x81\xa7", "\xe2\x81\xa8",
    "\xe2\x81\xa9",  // U+2069 POP DIRECTIONAL ISOLATE
};

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char byte : bytes)
    text += std::string("\\x") + kDigits[byte >> 4] + kDigits[byte & 15];
  return text;
}

TEST(TextEscapesTest, BidirectionalControlsAreEscapedForTheTerminalAndBlankedInTheTitle) {
  for (const char* control : kBidiControls) {
    SCOPED_TRACE(Hex(control));
    const std::string name = std::string("BOOT") + control + "RPP.exe.PPR";
    EXPECT_EQ(EscapeForTerminal(name), "BOOT" + Hex(control) + "RPP.exe.PPR");
    EXPECT_EQ(host::Terminal::SafeInControlSequence(name, true), "BOOT RPP.exe.PPR");
  }
  // Their neighbours are letters and punctuation, kept as they are.
  for (const char* kept : {"\xd8\x9b", "\xe2\x80\x8d", "\xe2\x80\x90", "\xe2\x80\xaf",
                           "\xe2\x81\xa5", "\xe2\x81\xaa"}) {
    SCOPED_TRACE(Hex(kept));
    EXPECT_EQ(EscapeForTerminal(kept), kept);
    EXPECT_EQ(host::Terminal::SafeInControlSequence(kept, true), kept);
  }
}

TEST(TextEscapesTest, TheLogKeepsUtf8AsItIsAndEscapesEveryOtherByteLosslessly) {
  const struct {
    std::string text;
    bool utf8;
    std::string logged;
  } cases[] = {
      {"BOOT.PPR", true, "BOOT.PPR"},
      {"a\\b\xc3\xbc.PPR", true, "a\\b\xc3\xbc.PPR"},
      {"\x1b[2J", true, "\x1b[2J"},  // JSON escapes it; it is a character all the same
      {"\xff.PPR", false, "\\xFF.PPR"},
      {"\xe0\x80\xaf.PPR", false, "\\xE0\\x80\\xAF.PPR"},
      {"\xed\xa0\x80", false, "\\xED\\xA0\\x80"},
      {"a\\\xfe", false, "a\\\\\\xFE"},
      {"\xc3", false, "\\xC3"},
      {"\xc3\xbc\xff", false, "\xc3\xbc\\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.text));
    EXPECT_EQ(station::IsUtf8(c.text), c.utf8);
    station::RunReport report;
    report.image_path = c.text;
    report.setup_file = c.text;
    report.setup[0] = c.text;
    const nlohmann::json line = nlohmann::json::parse(station::RunLogLine(report));
    EXPECT_EQ(line["image"]["path"], c.logged);
    EXPECT_EQ(line["image"].contains("path_escaped"), !c.utf8);
    EXPECT_EQ(line["setup"]["file"], c.logged);
    EXPECT_EQ(line["setup"]["peripheral"], c.logged);
    EXPECT_EQ(line["setup"].contains("peripheral_escaped"), !c.utf8);
  }
  // Two names that differ in their bytes differ in the log.
  EXPECT_NE(station::EscapeNonUtf8("\xff"), station::EscapeNonUtf8("\xfe"));
  EXPECT_NE(station::EscapeNonUtf8("\\xFF\xff"), station::EscapeNonUtf8("\xff\xff"));
}

// Inside a JSON string of the log line and of --check --json, each control is a \u escape, so
// that cat and jq -r show the line in the order it was written; parsed, the text is the same.
TEST(TextEscapesTest, BidirectionalControlsAreEscapedInsideTheJsonStrings) {
  for (const char* control : kBidiControls) {
    SCOPED_TRACE(Hex(control));
    const std::string name = std::string("BOOT") + control + "RPP.exe.PPR";
    station::RunReport report;
    report.image_path = name;
    report.tag = name;
    const std::string line = station::RunLogLine(report);
    EXPECT_EQ(line.find(control), std::string::npos) << line;
    EXPECT_NE(line.find("BOOT\\u"), std::string::npos) << line;
    const nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["image"]["path"], name);
    EXPECT_EQ(parsed["tag"], name);
  }
}

// The real program's --check --json: names that differ in their bytes differ in the report,
// each with the mark that it is escaped, as in the log; a bidirectional control is escaped.
TEST(TextEscapesTest, CheckJsonNamesTheImagesLosslessly) {
  char pattern[] = "/tmp/flashtx_json_names_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string names[] = {"x\xfe.PPR", "x\xff.PPR", "x\xe2\x80\xae.PPR", "BOOT.PPR"};
  std::string command = "cd '" + folder + "' && '" + FLASHTX_BINARY + "' --check --json";
  for (const std::string& name : names) command += " '" + name + "'";
  std::FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  pclose(pipe);
  std::system(("rm -rf '" + folder + "'").c_str());
  EXPECT_EQ(output.find("\xe2\x80\xae"), std::string::npos) << output;
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(nlohmann::json::parse(output.substr(start, end - start)));
  }
  ASSERT_EQ(lines.size(), 4u) << output;
  EXPECT_EQ(lines[0]["image"], "x\\xFE.PPR");
  EXPECT_EQ(lines[0]["image_escaped"], true);
  EXPECT_EQ(lines[1]["image"], "x\\xFF.PPR");
  EXPECT_EQ(lines[1]["image_escaped"], true);
  EXPECT_EQ(lines[2]["image"], "x\xe2\x80\xae.PPR");
  EXPECT_FALSE(lines[2].contains("image_escaped"));
  EXPECT_FALSE(lines[3].contains("image_escaped"));
}

}  // namespace
