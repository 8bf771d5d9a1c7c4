// What a station's operator and its scripts see of a batch run: the outcome line names the
// station and the board, --quiet leaves only it, --verbose adds a line a send, --options
// takes a station's options from a file (the command line winning), and an image refused for
// its form points at --convert.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/default_setup.h"
#include "support/folder_test.h"
#include "support/shell_command.h"
#include "support/srecord_image.h"

namespace {

// Runs the real flashtx binary through a shell against its simulated port and compares exit
// status, printed text and log with what is expected. SetUp puts a sound image and setup file into
// the test's folder, and Flashtx makes that folder the current directory, so the relative names in
// its arguments mean files written with WriteFile. Tests then overwrite or add files there and run
// again, so a file left by one run is still present for the next one in the same test.
class StationErgonomicsTest : public support::FolderTest {
 protected:
  StationErgonomicsTest() : FolderTest("flashtx-ergonomics") {}
  void SetUp() override {
    FolderTest::SetUp();
    WriteFile("BOOT.PPR", srecord_image::FourByteImage(3));
    WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  }
  // A batch run writes nothing on standard output: what comes is standard error.
  support::Outcome Flashtx(const std::string& arguments) const {
    // The arguments go to the shell unquoted, so it splits them at blanks; a value with a blank in
    // it would need its own quotes. A failed cd starts nothing, a hung run is ended after 60
    // seconds with timeout's status 124, and setsid leaves the program without a controlling
    // terminal to fall back on.
    return support::RunCommand("cd '" + folder_.string() + "' && timeout 60 setsid '" +
                               FLASHTX_BINARY + "' " + arguments + " </dev/null");
  }
  // The newline that ends the text adds no empty last line, so back() is the last line written.
  // Empty text gives an empty vector, which callers must rule out before back().
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(StationErgonomicsTest, TheOutcomeLineNamesTheStationAndTheBoard) {
  // Used by the last case alone, where --unit-next takes the unit's number from this file and the
  // label must read "unit 42".
  WriteFile("counter", "start 42\n");
  const struct {
    const char* options;
    const char* labels;
  } cases[] = {
      {"", ""},
      {"--tag fixture-1", " [tag fixture-1]"},
      {"--unit SN-7", " [unit SN-7]"},
      {"--tag fixture-1 --unit SN-7", " [tag fixture-1, unit SN-7]"},
      {"--tag f2 --unit-data 0x10:le1 --unit-next counter", " [tag f2, unit 42]"},
  };
  for (const auto& c : cases) {
    const support::Outcome run =
        Flashtx(std::string("--batch --com1 sim ") + c.options + " BOOT.PPR");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> lines = Lines(run.output);
    ASSERT_FALSE(lines.empty());
    const std::string& outcome = lines.back();
    EXPECT_EQ(outcome.rfind("flashtx: BOOT.PPR: FILE TRANSFER COMPLETE, ", 0), 0u) << outcome;
    // The labels follow the seconds, so the text after the first " s" is compared: for a line
    // ending in "s [unit SN-7]" that is " [unit SN-7]", and with no label it is empty. Were " s"
    // missing, npos + 2 would wrap to 1 and the comparison would fail without substr throwing.
    EXPECT_EQ(outcome.substr(outcome.find(" s") + 2), c.labels) << outcome;
  }
}

TEST_F(StationErgonomicsTest, QuietLeavesTheOutcomeAndVerboseAddsALineASend) {
  const support::Outcome quiet = Flashtx("--batch --quiet --com1 sim BOOT.PPR");
  EXPECT_EQ(quiet.status, 0);
  ASSERT_EQ(Lines(quiet.output).size(), 1u) << quiet.output;
  EXPECT_EQ(quiet.output.rfind("flashtx: BOOT.PPR: FILE TRANSFER COMPLETE", 0), 0u);

  // A quiet run still says why it could not begin.
  const support::Outcome refused = Flashtx("--batch -q --com1 sim --log no/such/log BOOT.PPR");
  EXPECT_EQ(refused.status, 74);
  EXPECT_NE(refused.output.find("flashtx: log no/such/log: No such file or directory"),
            std::string::npos)
      << refused.output;

  // Every send, the erasing ones and one whose reply is dropped included, with its verdict.
  const support::Outcome verbose =
      Flashtx("--batch --verbose --com1 sim:drop=3 --log log.jsonl BOOT.PPR");
  EXPECT_EQ(verbose.status, 0) << verbose.output;
  std::vector<std::string> sends;
  for (const std::string& line : Lines(verbose.output)) {
    if (line.rfind("flashtx: send: ", 0) == 0) sends.push_back(line);
  }
  // parse accepts a single JSON document, so this also requires that the log holds one run's line
  // and no more.
  const nlohmann::json log = nlohmann::json::parse(ReadFile("log.jsonl"));
  // Ties two separate accounts of the run together: the send lines on standard error must be as
  // many as the tries counted in the log, repeats included.
  EXPECT_EQ(static_cast<long>(sends.size()), log["counts"]["tries"].get<long>()) << verbose.output;
  // Guards sends[0] and sends.back() below, which are undefined on an empty vector.
  ASSERT_GE(sends.size(), 3u);
  EXPECT_EQ(sends[0].rfind("flashtx: send: line 1 send 1: erasing, reply S00457410063 after ", 0),
            0u)
      << sends[0];
  EXPECT_NE(verbose.output.find(": no reply after "), std::string::npos) << verbose.output;
  EXPECT_EQ(sends.back().rfind("flashtx: send: line 4 send 1: accepted, reply S0044F4B0061", 0), 0u)
      << sends.back();

  // Both options belong to a batch run and exclude each other: either one without --batch, or the
  // two together, is a usage error.
  for (const char* wrong : {"--quiet BOOT.PPR", "--verbose BOOT.PPR", "--batch -q -v BOOT.PPR"}) {
    EXPECT_EQ(Flashtx(wrong).status, 64) << wrong;
  }
}

TEST_F(StationErgonomicsTest, AnOptionsFileGivesTheStationsOptionsAndTheCommandLineWins) {
  // One file covers the forms a line may take: a comment, leading blanks, a value with a blank in
  // it, a CR LF ending, an empty line, and a value that itself begins with dashes. The tag must
  // come out as "fixture 3", without the carriage return.
  WriteFile("station.options",
            "# station 3\n"
            "--batch\n"
            "  --com1 sim:seed=3\n"
            "--tag fixture 3\r\n"
            "\n"
            "--power-cycle-cmd --not-an-option-but-a-value\n"
            "--log log.jsonl\n");
  const support::Outcome run = Flashtx("--options station.options --tag other BOOT.PPR");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[tag other]\n"), std::string::npos) << run.output;
  // Read before the second run, which names the same log through the options file.
  const nlohmann::json log = nlohmann::json::parse(ReadFile("log.jsonl"));
  EXPECT_EQ(log["tag"], "other");
  EXPECT_EQ(log["port"]["device"], "sim:seed=3");
  // The form with an equals sign, and no --tag on the command line, so the file's own tag stands.
  const support::Outcome from_file = Flashtx("--options=station.options BOOT.PPR");
  EXPECT_NE(from_file.output.find("[tag fixture 3]\n"), std::string::npos) << from_file.output;

  // A file that cannot be opened ends with 74, a bad content with 64. The third case shows that an
  // options file cannot name another one.
  const struct {
    const char* content;  // nullptr: no file
    int status;
    const char* said;
  } cases[] = {
      {nullptr, 74, "flashtx: options station.options: No such file or directory\n"},
      {"--batch\nBOOT.PPR\n", 64,
       "flashtx: options station.options: line 2 is no option of a station: \"BOOT.PPR\"\n"},
      {"--options other\n", 64, "line 1 is no option of a station"},
      {"--batch\n--bogus\n", 64, "flashtx: unknown option --bogus\n"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, so that the nullptr case really runs without a file;
    // removing a file that is absent is no error.
    std::filesystem::remove(folder_ / "station.options");
    if (c.content) WriteFile("station.options", c.content);
    const support::Outcome wrong = Flashtx("--options station.options BOOT.PPR");
    EXPECT_EQ(wrong.status, c.status) << wrong.output;
    EXPECT_NE(wrong.output.find(c.said), std::string::npos) << wrong.output;
  }
}

TEST_F(StationErgonomicsTest, AnImageRefusedForItsFormPointsAtTheConversion) {
  using srecord_image::Record;
  const std::string data = srecord_image::S1(0, {1, 2, 3, 4}, "\r\n");
  std::string bad_checksum = data;
  // The record ends with two checksum digits and CR LF, so they start four characters from the
  // end. Its bytes 07 00 00 01 02 03 04 add up to 11 hex, whose complement is EE, so "00" is
  // certain to be wrong.
  bad_checksum.replace(bad_checksum.size() - 4, 2, "00");
  const struct {
    std::string image;
    bool hint;
  } cases[] = {
      {Record('0', 0, {'H', 'D', 'R'}) + "\r\n" + data + "S9030000FC\r\n", true},  // objcopy's
      {data + Record('5', 1, {}) + "\r\n", true},  // srec_cat's: a count record, no S9
      {bad_checksum + "S9030000FC\r\n", false},    // no conversion mends a checksum
  };
  for (const auto& c : cases) {
    WriteFile("BOOT.PPR", c.image);
    const support::Outcome run = Flashtx("--batch --com1 sim BOOT.PPR");
    EXPECT_EQ(run.status, 7) << run.output;
    // Compared with c.hint in both directions: the hint must be present for the two convertible
    // images and absent for the spoilt checksum, though all three end with status 7.
    EXPECT_EQ(run.output.find("; flashtx --convert BOOT.PPR OUT.PPR writes it as the device "
                              "takes it\n") != std::string::npos,
              c.hint)
        << run.output;
  }
}

}  // namespace
