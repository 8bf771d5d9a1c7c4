/*
 * Works out what a run does from the bytes on the wire and the text on the screen. Sent bytes are
 * gathered into lines, which SentLine sorts into resets and image lines by their first character
 * and by what the screen shows. A send of an image line stays open until the next one or Finish,
 * and only then is its reply judged and counted, so Finish must be called for the last send to
 * count. OnRender finds the connection and the message boxes on the screen.
 */
#include "station/run_watch.h"

#include <cerrno>
#include <cstring>

#include "pc/machine.h"
#include "protocol/protocol.h"
#include "run/platform_options.h"
#include "run/run_driver.h"
#include "setup/setup_record.h"
#include "station/power_cycle_command.h"

namespace station {
namespace {

// The reply (without its line feed) as the transfer judges its checksum.
bool ReplyChecksumGood(const std::string& reply) {
  // Too short a reply counts as a bad checksum, and this test must precede the reads of reply[10]
  // and reply[11].
  if (reply.size() < kReplyRecordLength) return false;
  char expected[3];
  // OnReceived leaves the line feed out, so 1 is added to give the length as it was on the wire.
  RecordChecksumText(reply.c_str(), reply.size() + 1, expected);  // with its line feed
  return reply[10] == expected[0] && reply[11] == expected[1];
}

std::string SetupText() {
  std::string text;
  for (int field = 0; field < kSetupFieldCount; ++field) {
    // The blank depends on the index, not on the text so far, so an empty field still keeps its
    // place.
    if (field) text += ' ';
    text += SetupRecord[field];
  }
  return text;
}

}  // namespace

// Rows and columns count from 1 here and from 0 in the screen. Text is cut at the right edge: with
// 80 columns, length 5 from column 78 gives three characters. The row is not checked.
std::string ScreenText(const pc::TextScreen& screen, int row, int column, int length) {
  std::string text;
  for (int i = 0; i < length && column - 1 + i < pc::kScreenColumns; ++i) {
    text.push_back(static_cast<char>(screen.At(row - 1, column - 1 + i).character));
  }
  return text;
}

// The match is exact, case included; a text that would run past the right edge comes back shorter
// and does not match.
bool Shows(const pc::TextScreen& screen, const PlacedText& place) {
  return ScreenText(screen, place.row, place.column, static_cast<int>(std::strlen(place.text))) ==
         place.text;
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string SetupFileTrouble() {
  const int error = Setup.SetupOpenError;
  // A file that does not exist is no trouble here, so ENOENT gives the empty text just as no error
  // does.
  if (error == 0 || error == ENOENT) return "";
  return std::string(Setup.SetupEntry == pc::DosEntry::kPlainFile
                         ? "it is there but cannot be opened: "
                         : "it cannot be looked at: ") +
         std::strerror(error);
}

RunWatch::RunWatch(const pc::Clock& clock, std::FILE* events) : clock_(clock), events_(events) {}

void RunWatch::SetDevices(const std::string& com1, const std::string& com2) {
  devices_[0] = com1;
  devices_[1] = com2;
}

std::string RunWatch::PortName(int port) const {
  return std::string(kPortLabels[port]) + " (" + EscapeForTerminal(devices_[port]) + ")";
}

void RunWatch::Event(const char* kind, const std::string& text) {
  if (!events_) return;
  std::fprintf(events_, "flashtx: %s: %s\n", kind, text.c_str());
  std::fflush(events_);
}

void RunWatch::OnLineSettings(int port, const pc::LineSettings& line) {
  // Kept current for the transfer event, while setup_line_ stays at the first settings.
  lines_[port] = line.Describe();
  if (setup_port_ >= 0) return;
  // The first line settings of a run are the setup's, for the addressed reset.
  setup_port_ = port;
  setup_line_ = line.Describe();
  // The setup is read from the program's global record at this moment, so it must be loaded before
  // the port gets its settings.
  Event("setup", EscapeForTerminal(SetupFileName) + ": " + SetupText() + " (" + setup_line_ +
                     ") on " + PortName(port));
}

void RunWatch::OnSent(int port, std::uint8_t byte) {
  sending_[port].push_back(static_cast<char>(byte));
  // A line is passed on at its line feed, or at the 1024th byte without one, which bounds the
  // buffer.
  if (byte != '\n' && sending_[port].size() < 1024) return;
  std::string line;
  // The swap empties the buffer before the line is handled, so the next byte starts a new line.
  line.swap(sending_[port]);
  SentLine(port, line);
}

void RunWatch::OnReceived(int port, std::uint8_t byte) {
  if (byte != '\n') {
    // Bytes past 1024 are dropped until the line feed, unlike on the sending side, where a long
    // line is passed on in pieces.
    if (receiving_[port].size() < 1024) receiving_[port].push_back(static_cast<char>(byte));
    return;
  }
  last_reply_at_ = clock_.Now();
  // Only the first complete line after a send is its reply; later ones still move last_reply_at_
  // but do not replace it.
  if (send_open_ && !reply_heard_) {
    reply_heard_ = true;
    reply_ = receiving_[port];
  }
  receiving_[port].clear();
}

void RunWatch::OnPortGone(int port) {
  if (gone_port_ >= 0) return;
  gone_port_ = port;
  Event("port", PortName(port) + " went away (hang-up or device removed)");
}

void RunWatch::SentLine(int port, const std::string& line) {
  const pc::TextScreen& screen = pc::Machine::Current().screen();
  if (!line.empty() && line[0] == '$') {
    // Both kinds of reset start with '$', so the screen's text decides which one this is.
    const bool general = Shows(screen, kSwitchOffText);
    if (general && !power_cycle_started_) {
      power_cycle_started_ = true;
      power_cycle_start_ = clock_.Now();
      last_box_.clear();
      Event("power-cycle", "switch the device off and on: general resets on " + PortName(port));
      if (command_) command_->Start();
    }
    ++counts_.reset_tries;
    if (general) ++counts_.general_resets;
    Event("reset", std::string(general ? "general" : "addressed") + " reset try " +
                       std::to_string(TryNumber) + " " +
                       EscapeForTerminal(line.substr(0, line.size() - 1)));
    return;
  }
  if (Shows(screen, kFileLineNumberText)) ImageLineSent(port);
}

void RunWatch::ImageLineSent(int port) {
  if (!transfer_started_) {
    transfer_started_ = true;
    transfer_start_ = clock_.Now();
    last_box_.clear();
    Event("transfer", "sending at " + lines_[port] + " on " + PortName(port));
  }
  const int line = LineNumber;
  // The run driver counted the lines the transfer will send when it opened the image.
  if (RunDriver.image_lines > 0) lines_total_ = RunDriver.image_lines;
  // Both this and the previous reply must be taken before JudgeLastSend, which closes the send
  // they depend on. The same line number as the open send means a repeat.
  const bool again = send_open_ && line == send_line_;
  const Reply previous = send_open_ ? ClassifyReply(reply_) : Reply::kNone;
  JudgeLastSend();
  ++counts_.line_sends;
  if (again) {
    ++send_try_;
    const char* cause = previous == Reply::kErasing    ? "the device is erasing the flash"
                        : previous == Reply::kChecksum ? "checksum error in the reply"
                                                       : "no reply";
    Event("retry", "line " + std::to_string(line) + ": " + cause + ", sending it again (send " +
                       std::to_string(send_try_) + ")");
  } else {
    send_try_ = 1;
    Progress(line);
  }
  // Opens the new send only after the old one was judged; clearing the reply earlier would turn an
  // answered send into one without a reply.
  send_open_ = true;
  send_line_ = line;
  last_line_ = line;
  reply_heard_ = false;
  reply_.clear();
}

// The order matters: silence first, then the checksum, and the content only of a sound reply. A
// bare line feed gives an empty reply that was heard, so it is kChecksum, not kNone.
RunWatch::Reply RunWatch::ClassifyReply(const std::string& reply) const {
  if (!reply_heard_) return Reply::kNone;
  if (!ReplyChecksumGood(reply)) return Reply::kChecksum;
  if (reply.compare(0, kReplyPatternLength, kErasingReply, kReplyPatternLength) == 0) {
    return Reply::kErasing;
  }
  if (reply.compare(0, kReplyPatternLength, kAcceptedReply, kReplyPatternLength) == 0) {
    return Reply::kAccepted;
  }
  return Reply::kError;
}

void RunWatch::JudgeLastSend() {
  // Closing the send at the end and testing it here means each send is counted once, even if
  // Finish follows directly.
  if (!send_open_) return;
  switch (ClassifyReply(reply_)) {
    case Reply::kNone:
      ++counts_.no_reply;
      break;
    case Reply::kChecksum:
      ++counts_.checksum_errors;
      break;
    case Reply::kErasing:
      ++counts_.erase_pauses;
      break;
    case Reply::kAccepted:
    case Reply::kError:
      break;
  }
  send_open_ = false;
}

void RunWatch::Progress(int line) {
  const pc::Nanos now = clock_.Now();
  const int total = lines_total_ > 0 ? lines_total_ : line;
  const int percent = line >= total ? 100 : line * 100 / total;
  const bool new_decile = percent / 10 > last_decile_;
  if (!new_decile && now - last_progress_ < pc::kSecond) return;
  last_decile_ = percent / 10;
  last_progress_ = now;
  Event("progress", "line " + std::to_string(line) + " of " + std::to_string(total) + " (" +
                        std::to_string(percent) + "%)");
}

bool RunWatch::OnRender(const pc::TextScreen& screen) {
  if (command_) command_->Poll();
  // The flag makes this a single event, though the text may stay on the screen for many renders.
  if (!connected_ && Shows(screen, kConnectedText)) {
    connected_ = true;
    Event("connected", "DEVICE CONNECTED, reply " +
                           EscapeForTerminal(Trimmed(ScreenText(screen, kReceptionRow, 1, 40))));
  }
  // A box counts as new only when the bell has rung since the last one handled and the key prompt
  // is showing, so drawing the same box again returns false.
  if (screen.Bells() == bells_answered_ || !Shows(screen, kPressAKey)) return false;
  bells_answered_ = screen.Bells();
  last_box_ = Trimmed(ScreenText(screen, kMessageRow, kMessageColumn, kMessageWidth));
  Event("box", last_box_);
  return true;
}

void RunWatch::Finish() {
  // The last image line has no later send to trigger its judgement.
  JudgeLastSend();
  if (command_) command_->Poll();
}

}  // namespace station
