// The simulated target device: the protocol engine alone, with no wire and no clock of its
// own. It hears characters (with the time each had fully arrived and the host's line settings
// at that moment) and makes reply lines with the time they may start; a backend carries both
// over a modelled wire (SimBackend) or a pseudo-terminal (PtyServer).
//
// Its life: waiting for a reset at its own line, then the transfer at 38400 7E1 until the end
// record was accepted, then waiting for a reset again. The addressed reset "$PPGRAcc\n" for
// its own peripheral number is answered at once (after silent-resets); the general reset
// "$00GRA5E\n" is answered as by a device just switched on: while the host repeats it in its
// power-cycle loop, the simulated user switches the device off and on, and the
// power-cycle-after'th general reset of such a run finds it awake. The user watches the host,
// not the device, so general resets count whatever line the device listens at.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "pc/clock.h"
#include "pc/serial_backend.h"
#include "sim/options.h"

namespace sim {

struct Reply {
  std::string text;          // the characters as they go out, line feed included
  pc::Nanos start = 0;       // the first start bit may not leave before this
  pc::LineSettings line;     // the device's line setting while it sends them
  bool in_transfer = false;  // a reply to a line of the transfer (not a reset answer)
  bool burst = false;        // hostile bytes that leave at full speed, unpaced
};

struct Counters {
  int lines_heard = 0;   // complete lines, whatever became of them
  int lines_judged = 0;  // transfer lines answered with a verdict
  int replies_made = 0;  // numbered replies, sent or not
  int replies_sent = 0;
  int replies_dropped = 0;
  int replies_corrupted = 0;  // bad checksum or a flipped bit
  int resets_answered = 0;
  int resets_ignored = 0;  // addressed resets left unanswered on purpose
  int erases = 0;          // erasing replies
  int end_records = 0;     // end records accepted
};

// The verdict of the device on one line of the transfer.
enum class Verdict : std::uint8_t { kAccepted, kErasing, kError };

inline constexpr char kAcceptedReply[] = "S0044F4B0061\n";
inline constexpr char kErasingReply[] = "S00457410063\n";
inline constexpr char kGeneralReset[] = "$00GRA5E\n";
// A run of general resets: each less than this after the one before.
inline constexpr pc::Nanos kPowerCycleGap = 500 * pc::kMillisecond;

// The error record of `code` (1 to 7): "S00445520", the code digit, 0x64 - code, LF.
std::string ErrorReply(int code);
// The addressed reset for `peripheral` (0 to 99), checksum included.
std::string AddressedReset(int peripheral);

class Device {
 public:
  explicit Device(const Options& options);

  // The line the device's receiver listens at now.
  const pc::LineSettings& Line() const { return listen_line_; }
  bool InTransfer() const { return phase_ == Phase::kTransfer; }
  // True once the device has gone away (vanish-at): it hears and answers nothing more.
  bool Vanished() const { return vanished_; }

  // One character from the host, fully arrived at `when`, sent at `host_line`. A character
  // sent at another format than the device listens at reads as noise.
  void Hear(std::uint8_t byte, pc::Nanos when, const pc::LineSettings& host_line);

  // The oldest reply not yet taken.
  bool TakeReply(Reply& out);
  // True once after each end record the device accepted.
  bool TakeEndOfTransfer();

  const Counters& counters() const { return counters_; }
  const Options& options() const { return options_; }

  // Flash memory, erased to 0xFF, at options().flash_base.
  const std::vector<std::uint8_t>& flash() const { return flash_; }
  std::uint8_t FlashAt(std::uint32_t address) const;
  // Lowest and highest address written since the device was built; none when lo > hi.
  std::uint32_t LowestWritten() const { return lowest_written_; }
  std::uint32_t HighestWritten() const { return highest_written_; }
  // The written span of the flash into `path` (gaps 0xFF); an empty file when nothing was
  // written.
  // Uses only system calls, so it may be called on the way out after a signal. Returns 0 or
  // the errno of the failure.
  int WriteFlashFile(const char* path) const;

 private:
  enum class Phase : std::uint8_t { kAwaitReset, kTransfer };

  void HearLine(pc::Nanos when, const pc::LineSettings& host_line);
  bool IsOwnAddressedReset(const std::string& line) const;
  void OnGeneralReset(pc::Nanos when, const pc::LineSettings& host_line);
  void StartTransfer();
  void Judge(const std::string& line, pc::Nanos when);
  Verdict JudgeRecord(const std::string& line, int& code);
  void MakeReply(std::string text, pc::Nanos when, const pc::LineSettings& line, bool in_transfer);
  bool Roll(double probability);

  Options options_;
  Phase phase_ = Phase::kAwaitReset;
  pc::LineSettings listen_line_;

  std::string line_;      // characters heard cleanly since the last line feed
  std::string raw_line_;  // every character since the last line feed, clean or not
  bool line_noisy_ = false;

  int silent_left_ = 0;
  int general_run_ = 0;
  pc::Nanos last_general_ = 0;

  bool first_transfer_line_ = true;
  int transfer_line_ = 0;
  std::string previous_line_;
  bool end_heard_ = false;  // the last transfer ended with an accepted end record

  std::vector<std::uint8_t> flash_;
  std::vector<bool> sector_erased_;
  std::uint32_t lowest_written_ = 0xFFFFFFFF;
  std::uint32_t highest_written_ = 0;

  // Bytes of a hostile device: random ones (noise, flood) or one character repeated.
  std::string HostileBytes(int count, bool line_feeds);

  bool vanished_ = false;
  bool long_line_sent_ = false;
  bool flooded_ = false;

  std::deque<Reply> replies_;
  int end_pending_ = 0;
  Counters counters_;
  std::mt19937_64 random_;
};

}  // namespace sim
