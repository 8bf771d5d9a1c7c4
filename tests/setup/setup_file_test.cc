// The setup file: loading every layout a DOS text file can have, the cut of the final Ctrl-Z,
// long and missing tokens, the create prompt and its answers, and a creation that fails.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "core/run_state.h"
#include "screen/console.h"
#include "setup_fixture.h"
#include "support/default_setup.h"

namespace {

using Fields = std::array<std::string, kSetupFieldCount>;

const Fields kLoaded = {"05", "01", "02", "01", "01", "1"};

TEST(FieldValueTest, LeadingDigitsWithOptionalSign) {
  struct Case {
    const char* field;
    int value;
  };
  const Case cases[] = {{"03", 3}, {"3", 3},  {"42", 42}, {"", 0},   {"AA", 0},
                        {"x7", 0}, {"7x", 7}, {"-4", -4}, {"+9", 9}, {"-", 0}};
  for (const Case& c : cases) EXPECT_EQ(FieldValue(c.field), c.value) << '"' << c.field << '"';
  EXPECT_TRUE(FieldIsNone("AA"));
  EXPECT_FALSE(FieldIsNone("A"));
  EXPECT_FALSE(FieldIsNone("aa"));
  EXPECT_EQ(PeripheralFieldValue("AA"), kNoPeripheral);
  EXPECT_EQ(PeripheralFieldValue("07"), 7);
  EXPECT_EQ(PeripheralFieldValue(""), 0);
}

TEST_F(SetupTest, LoadsEveryTextLayoutAlike) {
  struct Case {
    const char* what;
    std::string on_disk;
    std::string after_load;  // what opening for update leaves on disk
  };
  const Case cases[] = {
      {"CR LF and Ctrl-Z", "05 01 02 01 01 1\r\n\x1a", "05 01 02 01 01 1\r\n"},
      {"LF alone, no Ctrl-Z", "05 01 02 01 01 1\n", "05 01 02 01 01 1\n"},
      {"no line end", "05 01 02 01 01 1", "05 01 02 01 01 1"},
      {"several lines", "05\r\n01 02\r\n\r\n01\n01\r\n1\r\n\x1a",
       "05\r\n01 02\r\n\r\n01\n01\r\n1\r\n"},
      {"tabs and blanks", "  05\t01    02 \t 01\t\t01  1  \r\n",
       "  05\t01    02 \t 01\t\t01  1  \r\n"},
      {"text behind the sixth token", "05 01 02 01 01 1 77 88\r\nmore\r\n\x1a",
       "05 01 02 01 01 1 77 88\r\nmore\r\n"},
      {"text behind the Ctrl-Z",
       "05 01 02 01 01 1\r\n\x1a"
       "99 99",
       "05 01 02 01 01 1\r\n\x1a"
       "99 99"},
  };
  const std::string blank_screen = pc_.Dump();
  for (const Case& c : cases) {
    ResetSetupState();
    WriteSetup(c.on_disk);
    EXPECT_EQ(LoadSetup(), 0) << c.what;
    EXPECT_EQ(Record(), kLoaded) << c.what;
    EXPECT_EQ(AbortState, 0);
    EXPECT_NE(SetupStream, nullptr);
    EXPECT_EQ(SetupBytes(), c.after_load) << c.what;
    EXPECT_EQ(pc_.Dump(), blank_screen) << c.what;
    EXPECT_EQ(pc::DosCloseAll(), 1);
  }
}

TEST_F(SetupTest, LoadCutsTheFinalCtrlZToEighteenBytes) {
  WriteSetup(std::string("05 01 02 01 01 1\r\n") + '\x1a');
  AbortState = 1;
  EXPECT_EQ(LoadSetup(), 0);
  EXPECT_EQ(AbortState, 0);
  EXPECT_EQ(SetupBytes().size(), 18u);
  // The stream stays open, and closing it writes nothing.
  EXPECT_EQ(pc::DosCloseAll(), 1);
  EXPECT_EQ(SetupBytes(), "05 01 02 01 01 1\r\n");
}

TEST_F(SetupTest, LongTokenKeepsTwoCharactersAndTheNextFieldTakesTheNextToken) {
  WriteSetup("123 4567 8 9 10 11 12\r\n");
  EXPECT_EQ(LoadSetup(), 0);
  EXPECT_EQ(Record(), (Fields{"12", "45", "8", "9", "10", "11"}));
}

TEST_F(SetupTest, MissingTokensLeaveTheirFieldsAsTheyWere) {
  std::snprintf(SetupRecord[kStopBitsField], kSetupFieldSize, "1");
  std::snprintf(SetupRecord[kPortField], kSetupFieldSize, "0");
  WriteSetup("07 02 01 00");
  EXPECT_EQ(LoadSetup(), 0);
  EXPECT_EQ(Record(), (Fields{"07", "02", "01", "00", "1", "0"}));
}

TEST_F(SetupTest, CtrlZBeforeTheSixthTokenEndsTheReading) {
  const std::string on_disk = "05 01 02\x1a 01 01 1 and more\r\n";
  WriteSetup(on_disk);
  EXPECT_EQ(LoadSetup(), 0);
  EXPECT_EQ(Record(), (Fields{"05", "01", "02", "", "", ""}));
  for (int field = kWordLengthField; field <= kPortField; ++field) {
    EXPECT_EQ(FieldValue(SetupRecord[field]), 0);
  }
  // The save writes the empty fields as "00" and the port as one blank, over the old bytes
  // from the first one on; the rest of the longer old content stays behind the Ctrl-Z.
  Keys({kKeyEscape});
  EditSetup();
  const std::string saved = "05 01 02 00 00  \r\n\x1a";
  EXPECT_EQ(SetupBytes(), saved + on_disk.substr(saved.size()));
}

TEST_F(SetupTest, MissingFileAskedAndCreatedWithTheDefaults) {
  for (const char* answer : {"y\n", "Y\n", "yes\n"}) {
    std::filesystem::remove(SetupFileName);
    ResetSetupState();
    pc_.SetStdin(answer);
    Keys({kKeyEscape});  // leaves the editor at once
    EXPECT_EQ(LoadSetup(), 1) << answer;
    EXPECT_EQ(AbortState, 0);
    EXPECT_EQ(Record(), (Fields{"00", "03", "00", "00", "00", "0"})) << answer;
    EXPECT_EQ(SetupBytes(), support::kDefaultSetupFile) << answer;
    EXPECT_EQ(SetupBytes().size(), 19u);
    // The editor ran: its first screen stays on display, and it closed every stream.
    EXPECT_EQ(pc_.Text(19, 24, 30), "<DELETE> MODIFY     <ESC> EXIT");
    EXPECT_EQ(pc_.Text(10, 48, 5), "9600 ");
    EXPECT_EQ(SetupStream, nullptr);
    EXPECT_EQ(pc::DosCloseAll(), 0);
  }
}

TEST_F(SetupTest, CreatedFileIsReadBackBeforeTheEditorShowsIt) {
  pc_.SetStdin("y\n");
  // Change the baud rate in the editor: the save then differs from the default line only there.
  Keys({kKeyDelete, kKeyDown, kKeyRight, kKeyEscape});
  EXPECT_EQ(LoadSetup(), 1);
  EXPECT_EQ(SetupBytes(), std::string("00 04 00 00 00 0\r\n\x1a"));
  EXPECT_EQ(pc_.Text(10, 48, 5), "19200");
}

TEST_F(SetupTest, MissingFileDeclinedCreatesNothing) {
  for (const char* answer : {"n\n", "N\n", "x\n", "\n", " y\n", ""}) {
    ResetSetupState();
    AbortState = 0;
    pc_.SetStdin(answer);
    EXPECT_EQ(LoadSetup(), -1) << '"' << answer << '"';
    EXPECT_EQ(AbortState, 2);
    EXPECT_EQ(SetupStream, nullptr);
    EXPECT_FALSE(SetupExists());
    EXPECT_EQ(Record(), (Fields{"", "", "", "", "", ""}));
    EXPECT_EQ(pc::DosCloseAll(), 0);
    // The banner and the prompt stay on screen.
    EXPECT_EQ(pc_.Text(2, 18, 43), "                   SETUP                   ");
    EXPECT_TRUE(pc_.AllAttributes(2, 18, 43, 0x70));
    EXPECT_EQ(pc_.Text(10, 30, 20), "SETUP FILE NOT FOUND");
    EXPECT_EQ(pc_.Text(12, 30, 17), "  CREATE (Y/N) ? ");
    EXPECT_TRUE(pc_.AllAttributes(10, 30, 20, 0x07));
    EXPECT_TRUE(pc_.AllAttributes(12, 30, 17, 0x07));
    EXPECT_EQ(pc_.screen().Bells(), 0u);
  }
}

// What stands under the setup file's name and is not a plain file is neither read, nor
// written through, nor replaced: a box tells it, and the run ends as after a declined creation.
TEST_F(SetupTest, SetupFileThatIsNoPlainFileIsRefused) {
  const std::string victim = "victim bytes\x1a";
  std::ofstream(Path("victim"), std::ios::binary) << victim;
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"folder", [](const std::string& name) { std::filesystem::create_directory(name); }},
      {"link to a file",
       [this](const std::string& name) { std::filesystem::create_symlink(Path("victim"), name); }},
      {"dangling link",
       [this](const std::string& name) { std::filesystem::create_symlink(Path("nowhere"), name); }},
      {"FIFO", [](const std::string& name) { ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); }},
      {"link to /dev/zero",
       [](const std::string& name) { std::filesystem::create_symlink("/dev/zero", name); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(SetupFileName);
    ResetSetupState();
    c.make(SetupFileName);
    pc_.SetStdin("y\n");
    Keys({kKeyEscape});  // an editor, were it shown, would save at once
    LateKey(pc::kKeyEnter);
    EXPECT_EQ(LoadSetup(), -1);
    EXPECT_EQ(AbortState, 2);
    EXPECT_EQ(SetupStream, nullptr);
    EXPECT_EQ(pc::DosCloseAll(), 0);
    EXPECT_EQ(pc_.Text(14, 25, 29), " SETUP FILE NOT A PLAIN FILE ");
    EXPECT_NE(pc_.Text(10, 30, 20), "SETUP FILE NOT FOUND");
    std::ifstream in(Path("victim"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), victim);
    EXPECT_FALSE(std::filesystem::exists(Path("nowhere")));
  }
}

// BOOT.PPR beside BOOT.CFG: the derived BOOT.cfg does not exist, the one file of another case
// of the extension is the setup file, and a save goes to it.
TEST_F(SetupTest, SetupFileOfAnotherLetterCaseIsUsed) {
  UseSetupFile(Path("BOOT.cfg"));
  std::ofstream(Path("BOOT.CFG"), std::ios::binary) << "07 01 02 01 01 1\r\n\x1a";
  EXPECT_EQ(LoadSetup(), 0);
  EXPECT_EQ(Record(), (Fields{"07", "01", "02", "01", "01", "1"}));
  EXPECT_STREQ(SetupFileName, Path("BOOT.CFG").c_str());
  Keys({kKeyEscape});
  EditSetup();
  EXPECT_FALSE(std::filesystem::exists(Path("BOOT.cfg")));
  EXPECT_EQ(SetupBytes(), "07 01 02 01 01 1\r\n\x1a");
}

TEST_F(SetupTest, FailedCreationIsShownAndEndsTheRunWithoutWriting) {
  std::ofstream(Path("plain.txt")) << "not a folder";
  UseSetupFile(Path("plain.txt") + "/BOOT.cfg");
  pc_.SetStdin("y\n");
  LateKey(pc::kKeyEnter);  // ends the message box
  EXPECT_EQ(LoadSetup(), -1);
  EXPECT_EQ(AbortState, 2);
  EXPECT_EQ(SetupStream, nullptr);
  EXPECT_EQ(pc::DosCloseAll(), 0);
  EXPECT_EQ(Record(), (Fields{"", "", "", "", "", ""}));
  EXPECT_EQ(pc_.Text(14, 25, 29), "  CANNOT CREATE SETUP FILE   ");
  EXPECT_EQ(pc_.Text(15, 25, 29), "      !! PRESS A KEY !!      ");
  EXPECT_TRUE(pc_.AllAttributes(14, 25, 29, 0x70));
  EXPECT_EQ(pc_.screen().Bells(), 1u);
  EXPECT_EQ(pc_.Text(10, 30, 20), "SETUP FILE NOT FOUND");
  std::ifstream plain(Path("plain.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(plain), {}), "not a folder");
}

// A file-size limit stops the default line part-way, as a full disk does.
TEST_F(SetupTest, FailedWriteOfTheDefaultsLeavesNoFile) {
  pc_.SetStdin("y\n");
  LateKey(pc::kKeyEnter);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = 10;
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::int16_t result = LoadSetup();
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(result, -1);
  EXPECT_EQ(AbortState, 2);
  EXPECT_FALSE(SetupExists());
  EXPECT_EQ(SetupStream, nullptr);
  EXPECT_EQ(pc::DosCloseAll(), 0);
  EXPECT_EQ(pc_.Text(14, 25, 29), "  CANNOT CREATE SETUP FILE   ");
  // The editor never ran.
  EXPECT_NE(pc_.Text(19, 24, 30), "<DELETE> MODIFY     <ESC> EXIT");
}

}  // namespace
