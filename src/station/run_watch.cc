#include "station/run_watch.h"

#include <cstring>

#include "pc/machine.h"
#include "protocol/protocol.h"
#include "run/platform_options.h"
#include "run/run_driver.h"
#include "setup/setup_record.h"
#include "station/power_cycle_command.h"

namespace station {
namespace {

// What the system shows, where it shows it (1-based row and column).
struct Place {
  int row;
  int column;
  const char* text;
};
constexpr Place kPressAKey = {15, 25, "      !! PRESS A KEY !!      "};
constexpr int kBoxRow = 14;
constexpr int kBoxColumn = 25;
constexpr int kBoxWidth = 29;
constexpr Place kSwitchOff = {7, 22, "   PLEASE SWITCH OFF THE DEVICE   "};
constexpr Place kConnected = {14, 28, "   DEVICE CONNECTED   "};
constexpr Place kFileLineNumber = {9, 28, "FILE LINE NUMBER : "};
constexpr int kReplyRow = 24;

constexpr char kAccepted[] = "S0044F4B00";
constexpr char kErasing[] = "S004574100";
constexpr std::size_t kPatternLength = 10;
constexpr std::size_t kReplyLength = 12;

bool Shows(const pc::TextScreen& screen, const Place& place) {
  return ScreenText(screen, place.row, place.column, static_cast<int>(std::strlen(place.text))) ==
         place.text;
}

// A digit's value as the system's checksum takes it: letters from 'A' on count as hexadecimal
// digits, and every character gives its low four bits.
unsigned DigitValue(unsigned char character) {
  unsigned code = character;
  if (code >= 0x41 && code <= 0x7F) code += 9;
  return code & 0x0F;
}

// The device's reply record carries its own checksum at positions 10 and 11: the complement of
// the sum of the digit pairs from position 2 up to the pair before the last one before the
// line feed, computed here exactly as the system computes it.
bool ReplyChecksumGood(const std::string& reply) {
  if (reply.size() < kReplyLength) return false;
  const int length = static_cast<int>(reply.size()) + 1;  // with its line feed
  unsigned sum = 0;
  for (int i = 2; i <= length - 4; i += 2) {
    sum += 16 * DigitValue(static_cast<unsigned char>(reply[i])) +
           DigitValue(static_cast<unsigned char>(reply[i + 1]));
  }
  constexpr char kDigits[] = "0123456789ABCDEF";
  const unsigned expected = 255 - (sum & 0xFF);
  return reply[10] == kDigits[expected >> 4] && reply[11] == kDigits[expected & 0x0F];
}

std::string SetupText() {
  std::string text;
  for (int field = 0; field < kSetupFieldCount; ++field) {
    if (field) text += ' ';
    text += SetupRecord[field];
  }
  return text;
}

}  // namespace

std::string ScreenText(const pc::TextScreen& screen, int row, int column, int length) {
  std::string text;
  for (int i = 0; i < length && column - 1 + i < pc::kScreenColumns; ++i) {
    text.push_back(static_cast<char>(screen.At(row - 1, column - 1 + i).character));
  }
  return text;
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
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
  if (setup_port_ >= 0) return;
  // The first line settings of a run are the setup's, for the addressed reset.
  setup_port_ = port;
  setup_line_ = line.Describe();
  Event("setup", EscapeForTerminal(SetupFileName) + ": " + SetupText() + " (" + setup_line_ +
                     ") on " + PortName(port));
}

void RunWatch::OnSent(int port, std::uint8_t byte) {
  sending_[port].push_back(static_cast<char>(byte));
  if (byte != '\n' && sending_[port].size() < 1024) return;
  std::string line;
  line.swap(sending_[port]);
  SentLine(port, line);
}

void RunWatch::OnReceived(int port, std::uint8_t byte) {
  if (byte != '\n') {
    if (receiving_[port].size() < 1024) receiving_[port].push_back(static_cast<char>(byte));
    return;
  }
  last_reply_at_ = clock_.Now();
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
    const bool general = Shows(screen, kSwitchOff);
    if (general && !power_cycle_started_) {
      power_cycle_started_ = true;
      power_cycle_start_ = clock_.Now();
      last_box_.clear();
      Event("power-cycle", "switch the device off and on: general resets on " + PortName(port));
      if (command_) command_->Start(*this);
    }
    ++counts_.reset_tries;
    if (general) ++counts_.general_resets;
    Event("reset", std::string(general ? "general" : "addressed") + " reset try " +
                       std::to_string(TryNumber) + " " +
                       EscapeForTerminal(line.substr(0, line.size() - 1)));
    return;
  }
  if (Shows(screen, kFileLineNumber)) ImageLineSent(port);
}

void RunWatch::ImageLineSent(int port) {
  if (!transfer_started_) {
    transfer_started_ = true;
    transfer_start_ = clock_.Now();
    last_box_.clear();
    Event("transfer", "sending at 38400 7E1 on " + PortName(port));
  }
  const int line = LineNumber;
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
  send_open_ = true;
  send_line_ = line;
  last_line_ = line;
  reply_heard_ = false;
  reply_.clear();
}

RunWatch::Reply RunWatch::ClassifyReply(const std::string& reply) const {
  if (!reply_heard_) return Reply::kNone;
  if (!ReplyChecksumGood(reply)) return Reply::kChecksum;
  if (reply.compare(0, kPatternLength, kErasing) == 0) return Reply::kErasing;
  if (reply.compare(0, kPatternLength, kAccepted) == 0) return Reply::kAccepted;
  return Reply::kError;
}

void RunWatch::JudgeLastSend() {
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
  if (command_) command_->Poll(*this);
  if (!connected_ && Shows(screen, kConnected)) {
    connected_ = true;
    Event("connected", "DEVICE CONNECTED, reply " +
                           EscapeForTerminal(Trimmed(ScreenText(screen, kReplyRow, 1, 40))));
  }
  if (screen.Bells() == bells_answered_ || !Shows(screen, kPressAKey)) return false;
  bells_answered_ = screen.Bells();
  last_box_ = Trimmed(ScreenText(screen, kBoxRow, kBoxColumn, kBoxWidth));
  Event("box", last_box_);
  return true;
}

void RunWatch::OnTitle(const std::string& title) {
  // "flashtx: NAME - line N of M (P%)": the system's own count of the lines it will send.
  const std::size_t at = title.rfind(" - line ");
  if (at == std::string::npos) return;
  int line = 0;
  int total = 0;
  if (std::sscanf(title.c_str() + at, " - line %d of %d", &line, &total) == 2 && total > 0) {
    lines_total_ = total;
  }
}

void RunWatch::Finish() {
  JudgeLastSend();
  if (command_) command_->Poll(*this);
}

}  // namespace station
