// Whole runs of the run driver on the virtual PC: the setup name and the extension table, the
// title screen and its boxes, the image name on screen, over-long arguments, the setup switch
// and what is not one, the missing image after the connection, and the exit status of each
// ending. The simulated device answers where a run needs a device.
#include <cstring>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "pc/dos_stream.h"
#include "pc/key_codes.h"
#include "run/system_state.h"
#include "run_fixture.h"
#include "screen/console.h"
#include "setup/setup_record.h"
#include "support/default_setup.h"
#include "support/srecord_image.h"

namespace run_test {
namespace {

constexpr char kBanner1[] = "        ZELT FLASH FILE TRANSMITTER        ";
constexpr char kBanner2[] = "         VERSION 1.02   (19-01-95)         ";
constexpr char kSetupBanner[] = "                   SETUP                   ";
constexpr char kPressEsc[] = "             PRESS ESC TO EXIT             ";
constexpr char kPressAKey[] = "      !! PRESS A KEY !!      ";
constexpr char kWrongExtension[] = "       WRONG EXTENSION       ";
constexpr char kNameTooLong[] = "     FILE NAME TOO LONG      ";
constexpr char kFileMissing[] = "      FILE DON'T EXIST       ";
constexpr char kComplete[] = "    FILE TRANSFER COMPLETE   ";
constexpr char kCreatePrompt[] = "SETUP FILE NOT FOUND";
constexpr char kSendingReset[] = "SENDING A RESET TO THE DEVICE";
constexpr char kImage[] =
    "S1130000000102030405060708090A0B0C0D0E0F74\r\n"
    "S1130010101112131415161718191A1B1C1D1E1F64\r\n"
    "S9030000FC\r\n";

// The name with its last three characters replaced by cfg.
std::string SetupNameOf(const std::string& image) {
  return image.substr(0, image.size() - 3) + "cfg";
}

// The title screen: the two banner rows in reverse video exactly over columns 18 to 60 and
// the frame over the same columns from row 5 to row 16.
void ExpectTitleScreen(const Picture& screen) {
  EXPECT_EQ(screen.Text(2, 18, 43), kBanner1);
  EXPECT_EQ(screen.Text(3, 18, 43), kBanner2);
  EXPECT_EQ(screen.Marks(2), MarkedOnly(18, 60));
  EXPECT_EQ(screen.Marks(3), MarkedOnly(18, 60));
  EXPECT_EQ(screen.Text(5, 18, 43), "\xDA" + std::string(41, '\xC4') + "\xBF");
  EXPECT_EQ(screen.Text(16, 18, 43), "\xC0" + std::string(41, '\xC4') + "\xD9");
  for (int row = 6; row <= 15; ++row) {
    EXPECT_EQ(screen.Text(row, 18, 1), "\xB3") << "row " << row;
    EXPECT_EQ(screen.Text(row, 60, 1), "\xB3") << "row " << row;
  }
  EXPECT_EQ(screen.Text(1, 1, 80), std::string(80, ' '));
}

// A message box at rows 14 and 15, columns 25 to 53, and nothing else highlighted there.
void ExpectMessageBox(const Picture& screen, const char* text) {
  EXPECT_EQ(screen.Text(14, 25, 29), text);
  EXPECT_EQ(screen.Text(15, 25, 29), kPressAKey);
  EXPECT_EQ(screen.Marks(14), MarkedOnly(25, 53));
  EXPECT_EQ(screen.Marks(15), MarkedOnly(25, 53));
}

// Runs whose ending comes before the connection: no device is attached.
class RunDriverTest : public RunTest {};

TEST_F(RunDriverTest, NoArgumentShowsTitleScreenAndWrongExtensionUntilAKey) {
  console_->AnswerWith(kWrongExtension, pc::KeyCodeForAscii('x'));
  const unsigned bells = pc_.screen().Bells();
  EXPECT_EQ(Run({}), kExitWrongExtension);

  const Picture* box = Showing(kWrongExtension);
  ASSERT_NE(box, nullptr) << AllPictures();
  ExpectTitleScreen(*box);
  ExpectMessageBox(*box, kWrongExtension);
  // Only the banner and the box are highlighted; no exit hint on this ending.
  for (int row : {1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}) {
    EXPECT_EQ(box->Marks(row), std::string(80, '.')) << "row " << row;
  }
  EXPECT_FALSE(box->Contains("PRESS ESC TO EXIT"));
  EXPECT_EQ(console_->Given(kWrongExtension), 1);
  EXPECT_EQ(pc_.screen().Bells(), bells + 1);
  EXPECT_FALSE(EverShown(kCreatePrompt));
  EXPECT_TRUE(Files().empty());
  ExpectClearedScreen();
  EXPECT_EQ(pc::DosCloseAll(), 0);
}

TEST_F(RunDriverTest, SetupNameReplacesTheLastThreeCharactersByPosition) {
  struct Case {
    const char* image;
    const char* setup;
  };
  const Case cases[] = {
      {"BOOT.PPR", "BOOT.cfg"},
      {"DIR/img.a21", "DIR/img.cfg"},
      {".ppr", ".cfg"},
      {"Dir.X/Boot.PpR", "Dir.X/Boot.cfg"},
      {"boot.ppr.bak", "boot.ppr.cfg"},
      {"x.pp", "xcfg"},
      {"abc", "cfg"},
      {"ab", "ab"},
      {"", ""},
  };
  console_->AnswerWith(kWrongExtension, pc::KeyCodeForAscii('x'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    ResetSystemState();
    pc_.SetStdin("n\n");  // an accepted name asks to create its setup file: declined
    Run({c.image});
    EXPECT_STREQ(SetupFileName, c.setup);
    EXPECT_STREQ(ImageFileName, c.image);
  }
  EXPECT_TRUE(Files().empty());
}

TEST_F(RunDriverTest, ExtensionTableAcceptsPprAndA21InAnyLetterCaseOnly) {
  struct Case {
    std::string image;
    bool accepted;
  };
  const Case cases[] = {
      {"BOOT.PPR", true},
      {"boot.ppr", true},
      {"Boot.Ppr", true},
      {"IMG.a21", true},
      {"IMG.A21", true},
      {".ppr", true},
      {"DIR/img.a21", true},
      {"boot.pPR", true},
      {"BOOT.ppr.bak", false},
      {"BOOT.pp", false},
      {"BOOT.a22", false},
      {"ppr", false},
      {"", false},
      {"BOOT.PPR ", false},
      {"BOOT_PPR", false},
      {"BOOT.prp", false},
      {"BOOT.a 21", false},
      {"BOOT.A2l", false},
      // Only the letters A to Z match without regard to case: a character that differs from
      // '.' or '1' only in bit 5 is another character.
      {"BOOT\x0Eppr", false},
      {"IMG.a2\x11", false},
      {"BOOT.\xD0PR", false},
  };
  console_->AnswerWith(kWrongExtension, pc::KeyCodeForAscii('x'));
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.image + "\"");
    ResetSystemState();
    pc_.SetStdin("n\n");
    const int given = console_->Given(kWrongExtension);
    const int status = Run({c.image});
    if (c.accepted) {
      // On to the setup phase: the missing setup file is offered and declined.
      EXPECT_EQ(status, kExitSetupDeclined);
      EXPECT_EQ(console_->Given(kWrongExtension), given);
    } else {
      EXPECT_EQ(status, kExitWrongExtension);
      EXPECT_EQ(console_->Given(kWrongExtension), given + 1);
    }
    ExpectClearedScreen();
  }
  EXPECT_TRUE(Files().empty());
}

TEST_F(RunDriverTest, WrongExtensionNeverLooksAtTheSwitchNorTheSetupFile) {
  console_->AnswerWith(kWrongExtension, pc::KeyCodeForAscii('x'));
  console_->AnswerWith(kSetupBanner, kKeyEscape);
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  EXPECT_EQ(Run({"BOOT.TXT", "/s"}), kExitWrongExtension);
  EXPECT_EQ(console_->Given(kSetupBanner), 0);
  EXPECT_STREQ(SetupRecord[1], "");  // not loaded
  EXPECT_EQ(ReadFile("BOOT.cfg"), support::kDefaultSetupFile);

  ResetSystemState();
  EXPECT_EQ(Run({"NOFILE.TXT", "/S"}), kExitWrongExtension);
  EXPECT_FALSE(EverShown(kCreatePrompt));
  EXPECT_EQ(Files(), std::vector<std::string>{"BOOT.cfg"});
}

TEST_F(RunDriverTest, FirstArgumentOfMoreThan255CharactersIsRefused) {
  console_->AnswerWith(kNameTooLong, pc::KeyCodeForAscii('x'));
  for (std::size_t length : {256u, 257u, 5000u}) {
    SCOPED_TRACE(length);
    ResetSystemState();
    const std::string name = std::string(length - 4, 'A') + ".PPR";
    const int given = console_->Given(kNameTooLong);
    EXPECT_EQ(Run({name, "/s"}), kExitWrongExtension);
    EXPECT_EQ(console_->Given(kNameTooLong), given + 1);
    EXPECT_LT(std::strlen(ImageFileName), static_cast<std::size_t>(kNameSize));
    EXPECT_LT(std::strlen(SetupFileName), static_cast<std::size_t>(kNameSize));
    ExpectClearedScreen();
  }
  const Picture* box = Showing(kNameTooLong);
  ASSERT_NE(box, nullptr);
  ExpectTitleScreen(*box);
  ExpectMessageBox(*box, kNameTooLong);
  EXPECT_FALSE(EverShown(kCreatePrompt));
  EXPECT_FALSE(EverShown(kSetupBanner));
  EXPECT_TRUE(Files().empty());
}

TEST_F(RunDriverTest, MissingSetupFileDeclinedEndsWithSixAndNoTitleScreen) {
  struct Case {
    std::vector<std::string> arguments;
  };
  // With the switch, without it, and with a second argument that is not the switch.
  const Case cases[] = {{{"BOOT.PPR"}}, {{"BOOT.PPR", "/s"}}, {{"BOOT.PPR", "-s"}}};
  // Answered at the keyboard, as standard input that is the console.
  console_->AnswerWith(kCreatePrompt, {pc::KeyCodeForAscii('n'), pc::kKeyEnter});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "no switch");
    ResetSystemState();
    pc_.machine().SetStdin(std::make_unique<pc::ConsoleStdin>());
    const std::size_t before = PictureCount();
    EXPECT_EQ(Run(c.arguments), kExitSetupDeclined);
    const Picture* prompt = ShownSince(before, kCreatePrompt);
    ASSERT_NE(prompt, nullptr) << AllPictures();
    EXPECT_EQ(prompt->Text(2, 18, 43), kSetupBanner);
    EXPECT_FALSE(EverShown("PRESS ESC TO EXIT"));
    EXPECT_FALSE(EverShown(kPressAKey));  // declining ends the run with no further message
    EXPECT_EQ(AbortState, 2);
    ExpectClearedScreen();
  }
  EXPECT_TRUE(EverShown(kCreatePrompt));
  EXPECT_TRUE(Files().empty());
}

// Runs that reach the device: the simulated device behind COM1 answers, and each run ends
// with the transfer's outcome box or the missing image.
class RunWithDeviceTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    console_->AnswerWith(kComplete, pc::KeyCodeForAscii('x'));
    console_->AnswerWith(kFileMissing, pc::KeyCodeForAscii('x'));
    console_->AnswerWith(kSetupBanner, kKeyEscape);
  }
  // A fresh run: system state reset, a newly switched-on device.
  void NextRun(const std::string& device_options = "") {
    ResetSystemState();
    AttachDevice(device_options);
  }
  void WriteImage(const std::string& name) {
    WriteFile(name, kImage);
    WriteFile(SetupNameOf(name), support::kDefaultSetupFile);
  }
};

TEST_F(RunWithDeviceTest, TitleScreenHasTheExitHintWithOnlyEscHighlighted) {
  WriteImage("BOOT.PPR");
  NextRun();
  EXPECT_EQ(Run({"BOOT.PPR"}), kExitComplete) << AllPictures();
  const Picture* title = Showing("PRESS ESC TO EXIT");
  ASSERT_NE(title, nullptr);
  ExpectTitleScreen(*title);
  EXPECT_EQ(title->Text(17, 18, 43), kPressEsc);
  EXPECT_EQ(title->Marks(17), MarkedOnly(37, 39));
  EXPECT_EQ(title->Text(17, 37, 3), "ESC");

  const Picture* complete = Showing(kComplete);
  ASSERT_NE(complete, nullptr);
  ExpectMessageBox(*complete, kComplete);
  EXPECT_EQ(complete->Text(17, 18, 43), kPressEsc);
  EXPECT_EQ(console_->Given(kComplete), 1);
  ExpectClearedScreen();
  EXPECT_EQ(pc::DosCloseAll(), 0);
}

TEST_F(RunWithDeviceTest, HostTitleFollowsTheTransferLineByLine) {
  std::filesystem::create_directory("sub");
  WriteImage("sub/BOOT.PPR");
  NextRun();
  EXPECT_EQ(Run({"sub/BOOT.PPR"}), kExitComplete) << AllPictures();
  const std::vector<std::string> expected = {
      "flashtx: BOOT.PPR - line 1 of 3 (33%)",
      "flashtx: BOOT.PPR - line 2 of 3 (66%)",
      "flashtx: BOOT.PPR - line 3 of 3 (100%)",
  };
  EXPECT_EQ(console_->titles(), expected);
}

// LineNumber is a 16-bit word that wraps after line 32767; the title goes on counting, so an
// image of 32771 lines ends at "line 32771 of 32771 (100%)", never at a negative line.
TEST_F(RunWithDeviceTest, HostTitleCountsOnPastTheLastLineASixteenBitWordHolds) {
  constexpr int kLines = 32771;
  std::string image;
  for (int line = 1; line < kLines; ++line) {
    image += srecord_image::Record('1', static_cast<std::uint16_t>(line), {0x5A}) + "\r\n";
  }
  image += "S9030000FC\r\n";
  WriteFile("BIG.PPR", image);
  WriteFile("BIG.cfg", support::kDefaultSetupFile);
  NextRun();
  EXPECT_EQ(Run({"BIG.PPR"}), kExitComplete) << AllPictures();
  const std::vector<std::string>& titles = console_->titles();
  ASSERT_EQ(titles.size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(titles[32766], "flashtx: BIG.PPR - line 32767 of 32771 (99%)");
  EXPECT_EQ(titles[32767], "flashtx: BIG.PPR - line 32768 of 32771 (99%)");
  EXPECT_EQ(titles.back(), "flashtx: BIG.PPR - line 32771 of 32771 (100%)");
}

TEST_F(RunWithDeviceTest, ImageNameIsShownWholeUpTo18CharactersElseItsLast16) {
  std::filesystem::create_directory("sub");
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"A.PPR", "A.PPR"},
      {"ABCDEFGHIJKLM.PPR", "ABCDEFGHIJKLM.PPR"},       // 17
      {"ABCDEFGHIJKLMN.PPR", "ABCDEFGHIJKLMN.PPR"},     // 18
      {"ABCDEFGHIJKLMNO.PPR", "..DEFGHIJKLMNO.PPR"},    // 19
      {"sub/LONGER_NAME_X.a21", "..ONGER_NAME_X.a21"},  // the directory part counts
      {std::string(251, 'N') + ".ppr", ".." + std::string(12, 'N') + ".ppr"},  // 255
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    WriteImage(c.name);
    NextRun();
    const std::size_t before = PictureCount();
    EXPECT_EQ(Run({c.name}), kExitComplete);
    const Picture* named = ShownSince(before, "FILE NAME : ");
    ASSERT_NE(named, nullptr) << AllPictures();
    EXPECT_EQ(named->Text(7, 28, 12), "FILE NAME : ");
    EXPECT_EQ(named->Text(7, 40, static_cast<int>(c.shown.size()) + 1), c.shown + " ");
    // Nothing of the name beyond its 18 characters, up to the frame.
    const int after = 40 + static_cast<int>(c.shown.size());
    EXPECT_EQ(named->Text(7, after, 60 - after), std::string(60 - after, ' '));
    EXPECT_EQ(named->Text(7, 60, 1), "\xB3");
  }
}

TEST_F(RunWithDeviceTest, SetupSwitchRunsTheEditorOnceThenTheTransfer) {
  WriteImage("BOOT.PPR");
  for (const std::string& switch_text : {std::string("/s"), std::string("/S"),
                                         std::string("/setup"), "/S" + std::string(300, 'x')}) {
    SCOPED_TRACE(switch_text.substr(0, 10));
    NextRun();
    const int editors = console_->Given(kSetupBanner);
    EXPECT_EQ(Run({"BOOT.PPR", switch_text}), kExitComplete);
    EXPECT_EQ(console_->Given(kSetupBanner), editors + 1);
    EXPECT_LT(FirstShown(kSetupBanner), FirstShown("PRESS ESC TO EXIT"));
    // The editor saved the settings unchanged.
    EXPECT_EQ(ReadFile("BOOT.cfg"), support::kDefaultSetupFile);
    EXPECT_STREQ(SwitchArgument, switch_text.substr(0, kSwitchSize - 1).c_str());
  }
}

TEST_F(RunWithDeviceTest, SetupSwitchWithMissingSetupCreatesItAndRunsTheEditorOnce) {
  WriteFile("BOOT.PPR", kImage);
  NextRun();
  pc_.SetStdin("y\n");
  EXPECT_EQ(Run({"BOOT.PPR", "/S"}), kExitComplete) << AllPictures();
  EXPECT_EQ(console_->Given(kSetupBanner), 1);
  EXPECT_EQ(ReadFile("BOOT.cfg"), support::kDefaultSetupFile);
  EXPECT_EQ(console_->Given(kComplete), 1);
}

TEST_F(RunWithDeviceTest, SecondArgumentThatIsNotTheSwitchIsIgnored) {
  WriteFile("BOOT.PPR", kImage);
  // A device that answers only to its own peripheral number: the run reaches it only when the
  // setup file was loaded.
  WriteFile("BOOT.cfg", "07 03 00 00 00 0\r\n\x1a");
  for (const char* second : {"s", "/x", "-s", "", "S/", "//s", "\\s", "/ s", "x/s"}) {
    SCOPED_TRACE(std::string("\"") + second + "\"");
    NextRun("peripheral=7");
    EXPECT_EQ(Run({"BOOT.PPR", second, "/s"}), kExitComplete);
    EXPECT_EQ(console_->Given(kSetupBanner), 0);
    EXPECT_STREQ(SetupRecord[0], "07");
    EXPECT_STREQ(SetupRecord[1], "03");
    EXPECT_STREQ(SetupRecord[5], "0");
    EXPECT_FALSE(EverShown("PLEASE SWITCH OFF THE DEVICE"));
  }
}

TEST_F(RunWithDeviceTest, MissingImageIsReportedAfterTheConnectionWithFour) {
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  NextRun();
  EXPECT_EQ(Run({"BOOT.PPR"}), kExitImageMissing) << AllPictures();
  const int connected = FirstShown("DEVICE CONNECTED");
  const int missing = FirstShown(kFileMissing);
  ASSERT_GE(connected, 0);
  ASSERT_GE(missing, 0);
  EXPECT_LT(connected, missing);
  const Picture* box = Showing(kFileMissing);
  ExpectTitleScreen(*box);
  ExpectMessageBox(*box, kFileMissing);
  EXPECT_EQ(box->Text(17, 18, 43), kPressEsc);
  EXPECT_FALSE(EverShown("FILE NAME : "));
  EXPECT_EQ(console_->Given(kFileMissing), 1);
  ExpectClearedScreen();
  EXPECT_EQ(ImageStream, nullptr);
  EXPECT_EQ(pc::DosCloseAll(), 0);  // the setup file was closed with the rest
}

TEST_F(RunWithDeviceTest, EscDuringTheConnectionEndsWithThreeAndNoMessage) {
  WriteImage("BOOT.PPR");
  NextRun("silent-resets=all");
  console_->AnswerWith(kSendingReset, kKeyEscape);
  EXPECT_EQ(Run({"BOOT.PPR"}), kExitAborted);
  EXPECT_EQ(AbortState, 1);
  EXPECT_FALSE(EverShown(kFileMissing));
  EXPECT_FALSE(EverShown("FILE NAME : "));
  EXPECT_FALSE(EverShown(kPressAKey));
  ExpectClearedScreen();
}

}  // namespace
}  // namespace run_test
