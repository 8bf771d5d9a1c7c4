#include "sim/device.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "srecord/srecord.h"

namespace sim {

namespace {

// The host sends at most 200 characters a line; a longer line is kept no further than this
// and judged malformed.
constexpr std::size_t kMaxLine = 1024;

const char kHexDigits[] = "0123456789ABCDEF";

std::string HexByte(unsigned value) {
  return {kHexDigits[(value >> 4) & 0x0F], kHexDigits[value & 0x0F]};
}

bool InRanges(const std::vector<NumberRange>& ranges, int n) {
  for (const NumberRange& range : ranges) {
    if (range.Contains(n)) return true;
  }
  return false;
}

}  // namespace

std::string ErrorReply(int code) {
  return "S00445520" + std::string(1, static_cast<char>('0' + code)) +
         HexByte(static_cast<unsigned>(0x64 - code)) + "\n";
}

std::string AddressedReset(int peripheral) {
  std::string command = "$00GRA";
  command[1] = static_cast<char>('0' + peripheral / 10);
  command[2] = static_cast<char>('0' + peripheral % 10);
  unsigned sum = 0;
  for (char c : command) sum += static_cast<unsigned char>(c);
  return command + HexByte(sum & 0xFF) + "\n";
}

Device::Device(const Options& options)
    : options_(options),
      listen_line_(options.line),
      silent_left_(options.silent_resets),
      flash_(options.flash_size, 0xFF),
      sector_erased_((options.flash_size + options.sector - 1) / options.sector, false),
      random_(options.seed) {}

void Device::Hear(std::uint8_t byte, pc::Nanos when, const pc::LineSettings& host_line) {
  if (vanished_) return;
  if (options_.flood > 0 && !flooded_ && phase_ == Phase::kTransfer) {
    // The host has begun to send the image: the line fills with rubbish while it does.
    flooded_ = true;
    replies_.push_back(
        Reply{HostileBytes(options_.flood, false), when, listen_line_, true, /*burst=*/true});
  }
  if (raw_line_.size() < kMaxLine) raw_line_.push_back(static_cast<char>(byte));
  if (!SameCharacterFormat(host_line, listen_line_)) {
    line_noisy_ = true;
  } else if (line_.size() < kMaxLine) {
    line_.push_back(static_cast<char>(byte));
  }
  if (byte == '\n') {
    HearLine(when, host_line);
    line_.clear();
    raw_line_.clear();
    line_noisy_ = false;
  }
}

void Device::HearLine(pc::Nanos when, const pc::LineSettings& host_line) {
  ++counters_.lines_heard;
  // A line cut at kMaxLine has lost its line feed: it can match no reset and reads as
  // malformed in the transfer.
  if (phase_ == Phase::kTransfer) {
    if (!line_noisy_) {
      Judge(line_, when);
    } else if (raw_line_ == kGeneralReset) {
      OnGeneralReset(when, host_line);
    }
    return;
  }
  // The end record once more: its reply was lost or spoilt on the way, so the host sends it
  // again at the transfer's line. The flash is complete; the device says so again.
  if (end_heard_ && SameCharacterFormat(host_line, TransferLine())) {
    std::string line = raw_line_;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line == previous_line_) {
      ++counters_.lines_judged;
      MakeReply(kAcceptedReply, when, TransferLine(), true);
      return;
    }
  }
  if (!line_noisy_ && options_.peripheral != kNoPeripheral &&
      line_ == AddressedReset(options_.peripheral)) {
    if (silent_left_ == 0) {
      ++counters_.resets_answered;
      general_run_ = 0;
      MakeReply(kAcceptedReply, when, listen_line_, false);
      StartTransfer();
      return;
    }
    if (silent_left_ > 0) --silent_left_;
    ++counters_.resets_ignored;
  }
  if (raw_line_ == kGeneralReset) OnGeneralReset(when, host_line);
}

void Device::OnGeneralReset(pc::Nanos when, const pc::LineSettings& host_line) {
  if (general_run_ > 0 && when - last_general_ < kPowerCycleGap) {
    ++general_run_;
  } else {
    general_run_ = 1;
  }
  last_general_ = when;
  // Just switched on, the device listens at the general reset's line whatever it did before.
  if (general_run_ < options_.power_cycle_after ||
      !SameCharacterFormat(host_line, GeneralResetLine())) {
    return;
  }
  general_run_ = 0;
  ++counters_.resets_answered;
  MakeReply(kAcceptedReply, when, GeneralResetLine(), false);
  StartTransfer();
}

void Device::StartTransfer() {
  phase_ = Phase::kTransfer;
  listen_line_ = TransferLine();
  end_heard_ = false;
  first_transfer_line_ = true;
  transfer_line_ = 0;
  previous_line_.clear();
  sector_erased_.assign(sector_erased_.size(), false);
}

void Device::Judge(const std::string& heard, pc::Nanos when) {
  std::string line = heard;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The host sends a line again after an erasing reply or a lost or spoilt one: it keeps its
  // number.
  if (transfer_line_ == 0 || line != previous_line_) ++transfer_line_;
  previous_line_ = line;
  ++counters_.lines_judged;
  if (options_.vanish_at > 0 && transfer_line_ >= options_.vanish_at) {
    vanished_ = true;
    return;
  }

  int code = 0;
  Verdict verdict = Verdict::kError;
  bool injected = false;
  for (const InjectedError& error : options_.errors) {
    if (error.line == transfer_line_) {
      code = error.code;
      injected = true;
      break;
    }
  }
  bool end_record = false;
  if (!injected) {
    verdict = JudgeRecord(line, code);
    end_record =
        verdict == Verdict::kAccepted && line.size() >= 2 && line[0] == 'S' && line[1] == '9';
  }
  first_transfer_line_ = false;

  switch (verdict) {
    case Verdict::kAccepted:
      MakeReply(kAcceptedReply, when, listen_line_, true);
      break;
    case Verdict::kErasing:
      MakeReply(kErasingReply, when, listen_line_, true);
      break;
    case Verdict::kError:
      MakeReply(ErrorReply(code), when, listen_line_, true);
      break;
  }
  if (end_record) {
    ++counters_.end_records;
    ++end_pending_;
    phase_ = Phase::kAwaitReset;
    listen_line_ = options_.line;
    end_heard_ = true;
  }
}

Verdict Device::JudgeRecord(const std::string& line, int& code) {
  constexpr int kOutsideFlash = 4;
  code = 0;
  // A lenient device also takes a blank line (the host's last line of a file without an end
  // record), and S0 and S5 records that it can read, whatever their checksum; any other record
  // type is a format error, even as the first line.
  if (options_.lenient && line.empty()) return Verdict::kAccepted;
  if (options_.lenient && line[0] != 'S') {
    code = first_transfer_line_ ? srecord::kFirstCommandErroneous : srecord::kFormatError;
    return Verdict::kError;
  }
  // A line cut at kMaxLine is longer than any count byte can count: it does not read.
  const srecord::Record record = srecord::Read(line);
  if (options_.lenient && record.type != '1' && record.type != '9') {
    const bool readable = record.read() || record.flaw == srecord::Flaw::kShortAddress;
    if ((record.type == '0' || record.type == '5') && readable) return Verdict::kAccepted;
    code = srecord::kFormatError;
    return Verdict::kError;
  }
  code = srecord::LoaderError(record, first_transfer_line_);
  if (code != 0) return Verdict::kError;
  if (record.type == '9') return Verdict::kAccepted;
  const std::uint32_t address = record.address;
  const std::uint32_t length = static_cast<std::uint32_t>(record.data_size);
  if (length == 0) return Verdict::kAccepted;
  if (address < options_.flash_base ||
      address + length > options_.flash_base + options_.flash_size) {
    code = kOutsideFlash;
    return Verdict::kError;
  }
  const std::uint32_t offset = address - options_.flash_base;
  if (options_.erase) {
    bool erased_now = false;
    for (std::uint32_t s = offset / options_.sector; s <= (offset + length - 1) / options_.sector;
         ++s) {
      if (sector_erased_[s]) continue;
      sector_erased_[s] = true;
      erased_now = true;
      const std::uint32_t from = s * options_.sector;
      const std::uint32_t to = std::min<std::uint32_t>(from + options_.sector, options_.flash_size);
      std::fill(flash_.begin() + from, flash_.begin() + to, 0xFF);
    }
    if (erased_now) {
      ++counters_.erases;
      return Verdict::kErasing;
    }
  }
  // Programming the same bytes again changes nothing, so a line sent twice does no harm.
  std::copy(record.data.begin(), record.data.begin() + length, flash_.begin() + offset);
  lowest_written_ = std::min(lowest_written_, address);
  highest_written_ = std::max(highest_written_, address + length - 1);
  return Verdict::kAccepted;
}

void Device::MakeReply(std::string text, pc::Nanos when, const pc::LineSettings& line,
                       bool in_transfer) {
  const int number = ++counters_.replies_made;
  if (InRanges(options_.drop, number) || Roll(options_.drop_rate)) {
    ++counters_.replies_dropped;
    return;
  }
  if (options_.crlf) text.insert(text.size() - 1, "\r");
  bool corrupted = false;
  if (InRanges(options_.corrupt, number)) {
    // The checksum pair at positions 10 and 11, one more than it should be.
    const unsigned checksum = srecord::HexByte(text, 10);
    std::string wrong = HexByte((checksum + 1) & 0xFF);
    text[10] = wrong[0];
    text[11] = wrong[1];
    corrupted = true;
  }
  if (Roll(options_.bit_errors)) {
    const std::size_t at = random_() % text.size();
    const unsigned bit = static_cast<unsigned>(random_() % line.data_bits);
    text[at] = static_cast<char>(text[at] ^ (1u << bit));
    corrupted = true;
  }
  if (corrupted) ++counters_.replies_corrupted;
  if (in_transfer) {
    std::string ahead = HostileBytes(options_.noise, true) + std::string(options_.nul, '\0');
    if (options_.long_line > 0 && !long_line_sent_) {
      long_line_sent_ = true;
      ahead += std::string(options_.long_line, 'X');
    }
    text.insert(0, ahead);
  }
  ++counters_.replies_sent;
  const pc::Nanos start =
      when + options_.latency + (InRanges(options_.late, number) ? options_.late_by : 0);
  if (InRanges(options_.twice, number)) replies_.push_back(Reply{text, start, line, in_transfer});
  replies_.push_back(Reply{std::move(text), start, line, in_transfer});
}

std::string Device::HostileBytes(int count, bool line_feeds) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(count));
  while (static_cast<int>(bytes.size()) < count) {
    const char c = static_cast<char>(random_() & 0xFF);
    if (line_feeds || c != '\n') bytes.push_back(c);
  }
  return bytes;
}

bool Device::Roll(double probability) {
  if (probability <= 0.0) return false;
  // 53 random bits as a fraction in [0, 1), the same on every platform.
  const double fraction = static_cast<double>(random_() >> 11) * 0x1.0p-53;
  return fraction < probability;
}

bool Device::TakeReply(Reply& out) {
  if (replies_.empty()) return false;
  out = std::move(replies_.front());
  replies_.pop_front();
  return true;
}

bool Device::TakeEndOfTransfer() {
  if (end_pending_ == 0) return false;
  --end_pending_;
  return true;
}

std::uint8_t Device::FlashAt(std::uint32_t address) const {
  if (address < options_.flash_base || address - options_.flash_base >= flash_.size()) {
    return 0xFF;
  }
  return flash_[address - options_.flash_base];
}

int Device::WriteFlashFile(const char* path) const {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int result = 0;
  if (lowest_written_ <= highest_written_) {
    const std::uint8_t* data = flash_.data() + (lowest_written_ - options_.flash_base);
    std::size_t left = highest_written_ - lowest_written_ + 1;
    while (left > 0) {
      ssize_t n = ::write(fd, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = errno;
        break;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0 && result == 0) result = errno;
  return result;
}

}  // namespace sim
