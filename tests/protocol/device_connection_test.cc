// The wake-up of the device: the addressed reset at the setup's line with its five tries, and
// the power-cycle loop at 9600 7N1 that runs until an answer or a key. Each case checks the
// outcome words, the screen at the moments it matters, and the exact bytes and line settings
// the device saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pc/key_codes.h"
#include "protocol/protocol_fixture.h"
#include "screen/console.h"
#include "serial/serial_driver.h"

namespace protocol_test {
namespace {

using Texts = std::vector<std::string>;

constexpr char kSendingAReset[] = "  SENDING A RESET TO THE DEVICE   ";
constexpr char kConnected[] = "   DEVICE CONNECTED   ";
constexpr char kSwitchOff[] = "   PLEASE SWITCH OFF THE DEVICE   ";
constexpr char kSwitchOn[] = "      AND AFTER SWITCH IT ON      ";
constexpr char kSendingGeneral[] = "      !! SENDING A RESET !!       ";
constexpr char kPressToFinish[] = "      PRESS A KEY TO FINISH       ";
constexpr char kNumberError[] = "  PERIPHERICAL NUMBER ERROR  ";
const std::string kGeneralReset = "$00GRA5E\n";
const std::string kBlanks34(34, ' ');
constexpr pc::KeyCode kLetterQ = 0x1071;

std::string TryText(int number) {
  return "TRANSMISSION NUMBER : " + std::to_string(number) + " ";
}

class ConnectionTest : public ProtocolTest {
 protected:
  // Every text of the addressed reset is gone from the screen.
  void ExpectAddressedTextsBlanked() {
    EXPECT_EQ(pc_->Text(10, 22, 34), kBlanks34);
    for (int row : {12, 14, 20, 24})
      EXPECT_EQ(pc_->Text(row, row == 20 || row == 24 ? 1 : 28, 26), std::string(26, ' ')) << row;
  }
  void ExpectPowerCycleTextsBlanked() {
    for (int row : {7, 8, 11, 13, 14, 15}) EXPECT_EQ(pc_->Text(row, 22, 34), kBlanks34) << row;
  }
  // A highlight of 22 cells from column 0 covers columns 1 to 21: the first two land on the
  // same cell.
  void ExpectBufferLabels(const pc::TextScreen& screen) {
    EXPECT_EQ(TextAt(screen, 19, 1, 22), "TRANSMISSION BUFFER : ");
    EXPECT_TRUE(AllAttributesAt(screen, 19, 1, 21, 0x70));
    EXPECT_TRUE(AllAttributesAt(screen, 19, 22, 1, 0x07));
    EXPECT_EQ(TextAt(screen, 23, 1, 22), "RECEPTION BUFFER :    ");
    EXPECT_TRUE(AllAttributesAt(screen, 23, 1, 21, 0x70));
    EXPECT_TRUE(AllAttributesAt(screen, 23, 22, 1, 0x07));
  }
};

TEST_F(ConnectionTest, AddressedResetCarriesThePeripheralAndGoesAtTheSetupsLine) {
  struct Case {
    const char* setup;
    const char* command;
    pc::LineSettings line;
  };
  const Case cases[] = {
      {"00 03 00 00 00 0", "$00GRA5E\n", k9600_7N1},
      {"12 04 02 01 01 0", "$12GRA61\n", k19200_8O2},
      {"99 00 01 01 00 0", "$99GRA70\n", Line(1200, 8, pc::Parity::kEven, 1)},
      {"5 02 00 00 01 0", "$05GRA63\n", Line(4800, 7, pc::Parity::kNone, 2)},
      {"42 01 02 00 00 0", "$42GRA64\n", Line(2400, 7, pc::Parity::kOdd, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    Fresh();
    ScriptedDevice& device = *device_;
    device.Then(Reply("ANSWER\n"));
    UseSetup(c.setup);
    ConnectDevice();
    EXPECT_EQ(RetryCount, -1);
    EXPECT_EQ(AbortState, 0);
    EXPECT_EQ(device.bytes(), c.command);
    ASSERT_EQ(device.heard().size(), 1u);
    EXPECT_EQ(device.heard()[0].line, c.line) << device.heard()[0].line.Describe();
    EXPECT_EQ(TextAt(device.heard()[0].screen, 20, 1, 8), std::string(c.command, 8));
    EXPECT_FALSE(PortIsOpen());
  }
}

TEST_F(ConnectionTest, AnswerOnTheThirdAddressedTry) {
  UseSetup("12 04 02 01 01 0");
  device_->Then(2, Silence());
  device_->Then(Reply("HELLO DEVICE\n", 100 * pc::kMillisecond));
  // A letter during the first wait is read and dropped.
  pc_->TypeKeyAt(500 * pc::kMillisecond, kLetterQ);
  ConnectDevice();
  const pc::Nanos end = pc_->Now();

  EXPECT_EQ(RetryCount, -1);
  EXPECT_EQ(AbortState, 0);
  EXPECT_TRUE(pc_->machine().KeyboardBufferEmpty());
  EXPECT_EQ(device_->HeardTexts(), Texts(3, "$12GRA61\n"));
  EXPECT_EQ(device_->bytes(), "$12GRA61\n$12GRA61\n$12GRA61\n");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const HeardLine& line = device_->heard()[i];
    EXPECT_EQ(line.line, k19200_8O2) << line.line.Describe();
    EXPECT_EQ(TextAt(line.screen, 10, 22, 34), kSendingAReset);
    EXPECT_EQ(TextAt(line.screen, 12, 28, 24), TryText(i + 1));
    EXPECT_EQ(TextAt(line.screen, 20, 1, 9), "$12GRA61 ");
    ExpectBufferLabels(line.screen);
  }
  // A try lasts 19 ticks; the three are about a second apart.
  for (int i = 1; i < 3; ++i) {
    const pc::Nanos gap = device_->heard()[i].at - device_->heard()[i - 1].at;
    EXPECT_GE(gap, 18 * kTick);
    EXPECT_LE(gap, 19 * kTick + 20 * pc::kMillisecond);
  }
  EXPECT_EQ(Bells(), 2u);
  EXPECT_TRUE(user_->boxes().empty());

  // The answer is shown with "DEVICE CONNECTED" for 57 ticks, about three seconds.
  const Frame* connected = user_->FindFrame(14, 28, kConnected);
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(TextAt(connected->screen, 24, 1, 13), "HELLO DEVICE ");
  const pc::Nanos answered = device_->heard()[2].reply_end;
  EXPECT_GE(end - answered, 56 * kTick);
  EXPECT_LE(end - answered, 57 * kTick + 5 * pc::kMillisecond);

  // No power-cycle loop, and every text of the reset is blanked.
  EXPECT_FALSE(user_->EverShown(7, 22, kSwitchOff));
  ExpectAddressedTextsBlanked();
  ExpectBufferLabels(pc_->screen());
  EXPECT_FALSE(PortIsOpen());
}

// ESC during the k-th wait ends the reset at once with the tries left; no message, no
// power-cycle loop, and an answer that comes after the ESC is not taken.
TEST_F(ConnectionTest, EscapeDuringAnAddressedWait) {
  for (int wait : {1, 3, 5}) {
    SCOPED_TRACE(wait);
    Fresh();
    WatchingUser& user = *user_;
    ScriptedDevice& device = *device_;
    device.Then(wait - 1, Silence());
    device.Then(Reply("TOO LATE\n", 700 * pc::kMillisecond));
    device.OnHeard([&](const HeardLine& line) {
      if (static_cast<int>(device.heard().size()) == wait) {
        pc_->TypeKeyAt(line.at + 300 * pc::kMillisecond, kKeyEscape);
      }
    });
    UseSetup("07 03 00 00 00 0");
    ConnectDevice();
    EXPECT_EQ(RetryCount, 6 - wait);
    EXPECT_EQ(AbortState, 1);
    EXPECT_EQ(device.HeardTexts(), Texts(wait, "$07GRA65\n"));
    EXPECT_EQ(pc_->screen().Bells(), static_cast<unsigned>(wait - 1));
    EXPECT_TRUE(user.boxes().empty());
    EXPECT_FALSE(user.EverShown(14, 28, kConnected));
    EXPECT_FALSE(user.EverShown(7, 22, kSwitchOff));
    // The wait ended at the ESC, not at its 19 ticks.
    EXPECT_LT(pc_->Now() - device.heard().back().at, 400 * pc::kMillisecond);
    EXPECT_EQ(pc_->Text(10, 22, 34), kBlanks34);
    EXPECT_EQ(pc_->Text(12, 28, 26), std::string(26, ' '));
    EXPECT_EQ(pc_->Text(20, 1, 26), std::string(26, ' '));
    EXPECT_FALSE(PortIsOpen());
  }
}

TEST_F(ConnectionTest, NoPeripheralGoesStraightToThePowerCycleLoop) {
  UseSetup("AA 04 02 01 01 0");
  device_->Then(2, Silence());
  device_->Then(Reply("UP AND RUNNING\n", 20 * pc::kMillisecond));
  ConnectDevice();

  EXPECT_EQ(RetryCount, 0);
  EXPECT_EQ(AbortState, 0);
  EXPECT_EQ(device_->HeardTexts(), Texts(3, kGeneralReset));
  // The setup's line was set up first, then the power cycle's.
  const auto& applied = device_->applied();
  ASSERT_FALSE(applied.empty());
  EXPECT_NE(std::find(applied.begin(), applied.end(), k19200_8O2), applied.end());
  EXPECT_EQ(applied.back(), k9600_7N1) << applied.back().Describe();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const HeardLine& line = device_->heard()[i];
    EXPECT_EQ(line.line, k9600_7N1) << line.line.Describe();
    EXPECT_EQ(TextAt(line.screen, 7, 22, 34), kSwitchOff);
    EXPECT_EQ(TextAt(line.screen, 8, 22, 34), kSwitchOn);
    EXPECT_EQ(TextAt(line.screen, 11, 22, 34), kSendingGeneral);
    EXPECT_EQ(TextAt(line.screen, 15, 22, 34), kPressToFinish);
    EXPECT_EQ(TextAt(line.screen, 13, 28, 24), TryText(i + 1));
    EXPECT_EQ(TextAt(line.screen, 20, 1, 9), "$00GRA5E ");
    ExpectBufferLabels(line.screen);
  }
  // The 2-tick waits: the tries follow each other within about 110 ms.
  for (int i = 1; i < 3; ++i) {
    EXPECT_LE(device_->heard()[i].at - device_->heard()[i - 1].at,
              2 * kTick + 20 * pc::kMillisecond);
  }
  EXPECT_FALSE(user_->EverShown(10, 22, kSendingAReset));
  EXPECT_TRUE(user_->boxes().empty());
  EXPECT_EQ(Bells(), 0u);

  // The answer blanks the try number and the key hint at once.
  const Frame* connected = user_->FindFrame(14, 28, kConnected);
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(TextAt(connected->screen, 24, 1, 15), "UP AND RUNNING ");
  EXPECT_EQ(TextAt(connected->screen, 15, 22, 34), kBlanks34);
  EXPECT_EQ(TextAt(connected->screen, 13, 28, 27), std::string(27, ' '));
  EXPECT_GE(pc_->Now() - device_->heard()[2].reply_end, 56 * kTick);
  ExpectPowerCycleTextsBlanked();
  EXPECT_FALSE(PortIsOpen());
}

// Five unanswered tries show the message box; whatever key dismisses it (ESC too), the
// power-cycle loop follows, and here the device answers in it.
TEST_F(ConnectionTest, FiveUnansweredTriesThenThePowerCycleLoopEndedByAnAnswer) {
  for (pc::KeyCode box_key : {kEnterKey, kKeyEscape}) {
    SCOPED_TRACE(box_key);
    Fresh();
    WatchingUser& user = *user_;
    user.AnswerBoxesWith({box_key});
    ScriptedDevice& device = *device_;
    device.Then(5 + 3, Silence());
    device.Then(Reply("READY\n", 10 * pc::kMillisecond));
    UseSetup("12 04 02 01 01 0");
    ConnectDevice();

    EXPECT_EQ(RetryCount, 0);
    EXPECT_EQ(AbortState, 0);
    Texts expected(5, "$12GRA61\n");
    expected.insert(expected.end(), 4, kGeneralReset);
    EXPECT_EQ(device.HeardTexts(), expected);
    for (std::size_t i = 0; i < device.heard().size(); ++i) {
      EXPECT_EQ(device.heard()[i].line, i < 5 ? k19200_8O2 : k9600_7N1) << i;
    }
    ASSERT_EQ(user.BoxTexts(), Texts{kNumberError});
    const pc::TextScreen& box = user.boxes()[0].screen;
    EXPECT_EQ(TextAt(box, 15, 25, 29), kPressAKey);
    EXPECT_TRUE(AllAttributesAt(box, 14, 25, 29, 0x70));
    EXPECT_TRUE(AllAttributesAt(box, 15, 25, 29, 0x70));
    // The reset's texts were blanked before the box.
    EXPECT_EQ(TextAt(box, 10, 22, 34), kBlanks34);
    EXPECT_EQ(TextAt(box, 12, 28, 26), std::string(26, ' '));
    EXPECT_EQ(pc_->screen().Bells(), 6u);  // five tries and the box
    // The box is gone, cells back to normal, when the loop starts.
    const pc::TextScreen& loop = device.heard()[5].screen;
    EXPECT_EQ(TextAt(loop, 14, 25, 29), std::string(29, ' '));
    EXPECT_TRUE(AllAttributesAt(loop, 14, 25, 29, 0x07));
    EXPECT_TRUE(AllAttributesAt(loop, 15, 25, 29, 0x07));
    EXPECT_EQ(TextAt(loop, 15, 22, 34), kPressToFinish);
    EXPECT_EQ(TextAt(loop, 13, 28, 24), TryText(1));
    EXPECT_TRUE(user.EverShown(14, 28, kConnected));
    for (int row : {7, 8, 11, 13, 14, 15}) EXPECT_EQ(pc_->Text(row, 22, 34), kBlanks34) << row;
    EXPECT_FALSE(PortIsOpen());
  }
}

// The loop has no limit: it ends with a key. A key without a character code does not end it.
TEST_F(ConnectionTest, PowerCycleLoopEndedByAKey) {
  struct Case {
    pc::KeyCode key;
    int abort_state;
  };
  for (const Case& c : {Case{kLetterQ, 0}, Case{kKeyEscape, 1}}) {
    SCOPED_TRACE(c.key);
    Fresh();
    ScriptedDevice& device = *device_;
    UseSetup("AA 03 00 00 00 0");
    pc_->TypeKeyAt(500 * pc::kMillisecond, kKeyUp);
    pc_->TypeKeyAt(2 * pc::kSecond, c.key);
    ConnectDevice();

    EXPECT_EQ(RetryCount, 0);
    EXPECT_EQ(AbortState, c.abort_state);
    ASSERT_GE(device.heard().size(), 10u);
    EXPECT_EQ(device.HeardTexts(), Texts(device.heard().size(), kGeneralReset));
    // Resets went on after the cursor key, and stopped soon after the other one.
    EXPECT_GT(device.heard().back().at, 1900 * pc::kMillisecond);
    EXPECT_LT(pc_->Now(), 2 * pc::kSecond + 200 * pc::kMillisecond);
    const HeardLine& last = device.heard().back();
    EXPECT_EQ(last.line, k9600_7N1);
    EXPECT_EQ(TextAt(last.screen, 13, 28, 27),
              TryText(static_cast<int>(device.heard().size())) + "  ");
    for (int row : {7, 8, 11, 13, 14, 15}) EXPECT_EQ(pc_->Text(row, 22, 34), kBlanks34) << row;
    EXPECT_TRUE(pc_->machine().KeyboardBufferEmpty());
    EXPECT_FALSE(PortIsOpen());
  }
}

// A key without a character code pressed while "DEVICE CONNECTED" is shown replaces the
// answer's marker: the loop goes on and the next answer ends it.
TEST_F(ConnectionTest, CursorKeyAfterAnAnswerKeepsThePowerCycleLoopGoing) {
  UseSetup("AA 03 00 00 00 0");
  device_->Then(Reply("FIRST\n", 10 * pc::kMillisecond));
  device_->Then(Silence());
  device_->Then(Reply("SECOND\n", 10 * pc::kMillisecond));
  pc_->TypeKeyAt(pc::kSecond, kKeyDown);
  ConnectDevice();
  EXPECT_EQ(RetryCount, 0);
  EXPECT_EQ(AbortState, 0);
  EXPECT_EQ(device_->HeardTexts(), Texts(3, kGeneralReset));
  // The second answer shows the connection once more: two 57-tick pauses in all.
  EXPECT_GE(pc_->Now(), 2 * 56 * kTick);
  EXPECT_EQ(TextAt(device_->heard()[1].screen, 13, 28, 24), TryText(2));
  ExpectPowerCycleTextsBlanked();
}

}  // namespace
}  // namespace protocol_test
