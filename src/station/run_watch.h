// What a run did, seen from the host side: the screens the console renders, the bytes and line
// settings that cross the serial backends, and the run driver's count of the image's lines,
// with the replies judged by the transfer's own checksum and patterns. From them the watch
// tells the events of the run (for a batch run's standard error), counts the tries and their
// causes, and keeps what the outcome line and the run log need: the last message box, the line
// reached, whether the power-cycle reset is running, whether a port went away.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "pc/clock.h"
#include "pc/serial_backend.h"
#include "pc/text_screen.h"
#include "screen/screen_helpers.h"

namespace station {

// The labels of the two serial ports, as messages and the log name them.
inline constexpr const char* kPortLabels[2] = {"COM1", "COM2"};

class PowerCycleCommand;

struct TryCounts {
  int reset_tries = 0;      // addressed and general resets sent
  int general_resets = 0;   // of them, the power-cycle reset's
  int line_sends = 0;       // image lines sent, resends included
  int no_reply = 0;         // sends of an image line that got no reply in time
  int checksum_errors = 0;  // replies whose checksum (or length) was wrong
  int erase_pauses = 0;     // "erasing" replies
};

class RunWatch {
 public:
  // Events go to `events` as "flashtx: KIND: TEXT" lines, or nowhere when it is nullptr.
  RunWatch(const pc::Clock& clock, std::FILE* events);

  // The device names behind COM1 and COM2, for the events and the outcome.
  void SetDevices(const std::string& com1, const std::string& com2);
  // Started when the power-cycle reset begins; may be nullptr.
  void SetPowerCycleCommand(PowerCycleCommand* command) { command_ = command; }

  // From the serial decorators.
  void OnLineSettings(int port, const pc::LineSettings& line);
  void OnSent(int port, std::uint8_t byte);
  void OnReceived(int port, std::uint8_t byte);
  void OnPortGone(int port);
  // From the console decorator. True when a message box has just appeared (it waits for a
  // key): each box once, told by the bell it rings.
  bool OnRender(const pc::TextScreen& screen);

  // One event line.
  void Event(const char* kind, const std::string& text);
  // Counts the reply to the last send; called once at the end of the run.
  void Finish();

  bool InPowerCycle() const { return power_cycle_started_ && !connected_; }
  pc::Nanos PowerCycleStart() const { return power_cycle_start_; }
  bool TransferStarted() const { return transfer_started_; }
  pc::Nanos TransferStart() const { return transfer_start_; }
  pc::Nanos LastReplyAt() const { return last_reply_at_; }
  // The text of the last message box since the last phase began, without its padding.
  const std::string& LastBox() const { return last_box_; }
  int LastLine() const { return last_line_; }
  int LinesTotal() const { return lines_total_; }
  const TryCounts& counts() const { return counts_; }
  // The setup port (0 or 1) once the connection began, else -1.
  int SetupPort() const { return setup_port_; }
  const std::string& SetupLine() const { return setup_line_; }
  // The port that went away during the run, or -1.
  int GonePort() const { return gone_port_; }
  // "COM1 (/dev/ttyUSB0)".
  std::string PortName(int port) const;

 private:
  enum class Reply { kNone, kAccepted, kErasing, kChecksum, kError };
  void SentLine(int port, const std::string& line);
  void ImageLineSent(int port);
  void JudgeLastSend();
  void Progress(int line);
  Reply ClassifyReply(const std::string& reply) const;

  const pc::Clock& clock_;
  std::FILE* events_;
  PowerCycleCommand* command_ = nullptr;
  std::string devices_[2];
  std::string sending_[2];
  std::string receiving_[2];

  int setup_port_ = -1;
  std::string setup_line_;
  std::string lines_[2];  // the line settings last given to each port, described
  bool power_cycle_started_ = false;
  pc::Nanos power_cycle_start_ = 0;
  bool connected_ = false;
  bool transfer_started_ = false;
  pc::Nanos transfer_start_ = 0;
  pc::Nanos last_reply_at_ = 0;

  // The image line in transit and the first reply heard since it was sent.
  bool send_open_ = false;
  int send_line_ = 0;
  int send_try_ = 0;
  bool reply_heard_ = false;
  std::string reply_;

  int last_line_ = 0;
  int lines_total_ = 0;
  int last_decile_ = -1;
  pc::Nanos last_progress_ = 0;
  unsigned bells_answered_ = 0;
  std::string last_box_;
  int gone_port_ = -1;
  TryCounts counts_;
};

// The text at a 1-based screen position, as the system passes positions.
std::string ScreenText(const pc::TextScreen& screen, int row, int column, int length);
// Whether the screen shows the system's text at its place.
bool Shows(const pc::TextScreen& screen, const PlacedText& place);
// A text without its leading and trailing blanks.
std::string Trimmed(const std::string& text);
// Why the setup file that the system asked about as not found could not be opened, when it is
// there (a file the station's user may not write, say): "it is there but cannot be opened:
// Permission denied", or when its name cannot be looked at. Empty when it is missing.
std::string SetupFileTrouble();

}  // namespace station
