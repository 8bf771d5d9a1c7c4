#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/run_events.h"
#include "core/run_state.h"
#include "pc/cpu.h"
#include "pc/dos_stream.h"
#include "protocol/protocol.h"
#include "screen/console.h"
#include "screen/screen_helpers.h"
#include "serial/port_profile.h"
#include "serial/tick_timer.h"
#include "srecord/srecord.h"
#include "srecord/transfer_line.h"

const char* const DeviceErrorTexts[7] = {
    "   FIRST COMAND ERRONEOUS    ", "   FORMAT ERROR   (S1, S9)   ",
    "  ERRONEOUS (S1) COMMAND CHK ", "   FLASH PROGRAMMING ERROR   ",
    "    CHK PROGRAMMING ERROR    ", "       USER BOOT ERROR       ",
    "       BOOT COPY ERROR       ",
};

namespace {

constexpr std::uint8_t kTransferLine = 0xFA;  // 9600 baud, even parity, 1 stop bit, 7 data bits
// With SetBaud38400 after it, the line every reader of an image's wire time counts with.
static_assert(srecord::kTransferLine.baud == 38400 && srecord::kTransferLine.data_bits == 7 &&
              srecord::kTransferLine.parity == 'E' && srecord::kTransferLine.stop_bits == 1);
constexpr std::uint16_t kReplyTicks = 19;
// The longest wait for one reply owed to an earlier send of a line, beyond its due time.
constexpr int kOwedReplyTicks = 4 * kReplyTicks;
constexpr char kImageEnded[] = "    IMAGE ENDED TOO EARLY    ";

// The end record's start address, as the line gives it (up to its line end).
EndRecordRead EndRecordOf(const char* line) {
  std::string_view text(line);
  text = text.substr(0, text.find_first_of("\r\n"));
  const srecord::Record record = srecord::Read(text);
  if (!record.read() || !record.is_start()) return {};
  return {true, static_cast<std::uint32_t>(record.address)};
}

void ShowTransferProgress(int line_number) {
  if (TransferProgress != nullptr) TransferProgress(line_number);
}

void ShowTransferLabels() {
  ShowBufferLabels();
  ShowPlaced(kFileLineNumberText);
  ShowCursor(0);
}

void ShowLine() {
  SetTextPosition(20, 0);
  // A line of 199 characters and its line feed fills the buffer and has no end mark.
  PrintChars(LineBuffer, strnlen(LineBuffer, sizeof LineBuffer));
}

bool ChecksumMatches() {
  if (strnlen(ReplyLine, sizeof ReplyLine) < kReplyRecordLength) return false;
  return ReplyLine[10] == ChecksumText[0] && ReplyLine[11] == ChecksumText[1];
}

void JudgeReply() {
  SetTextPosition(24, 0);
  PrintText("%s", ReplyLine);
  SetTextPosition(12, 27);
  ReplyChecksumText();
  if (!ChecksumMatches()) {
    Tell(&RunListener::ReplyJudged, ReplyVerdict::kBadChecksum, 0, +ReplyLine);
    PrintText(" !! CHECKSUM ERRONEOUS !!");
    --RetryCount;
    RingBell();
  } else if (std::strncmp(ReplyLine, kErasingReply, kReplyPatternLength) == 0) {
    Tell(&RunListener::ReplyJudged, ReplyVerdict::kErasing, 0, +ReplyLine);
    PrintText(" !! ERASING THE FLASH !! ");
    TimeoutTicks = kReplyTicks;
    while (TimeoutTicks != 0) pc::WaitForInterrupt();
  } else if (std::strncmp(ReplyLine, kAcceptedReply, kReplyPatternLength) == 0) {
    Tell(&RunListener::ReplyJudged, ReplyVerdict::kAccepted, 0, +ReplyLine);
    PrintText("  !! SENDING THE FILE !! ");
    RetryCount = kAnswered;
  } else {
    PrintText("    !! WRONG FORMAT !!   ");
    const char code = ReplyLine[9];
    const bool known = code >= '1' && code <= '7';
    Tell(&RunListener::ReplyJudged, ReplyVerdict::kDeviceError, known ? code - '0' : 0, +ReplyLine);
    // The run ends as a device error, told before its box waits for the key.
    Tell(&RunListener::TransferEnded, TransferEnding::kDeviceError);
    MessageBox(known ? DeviceErrorTexts[code - '1'] : kUnknownDeviceErrorText);
    AbortState = kDeviceError;
  }
}

enum class Reply { kNone, kEarly, kAfterTheLine };

// Waits for a reply to the line sent, up to `ticks`, into ReplyLine: whether one came, and
// whether it began before the line had left the wire (the answer to an earlier send). A reply
// that comes in with the last tick is still a reply.
Reply AwaitReply(std::uint16_t ticks) {
  TimeoutTicks = ticks;
  for (;;) {
    const bool early = EarlyLines > 0;
    if (PollLine(ReplyLine)) return early ? Reply::kEarly : Reply::kAfterTheLine;
    if (TimeoutTicks == 0) return Reply::kNone;
    pc::WaitForInterrupt();
  }
}

// The sends of one line and the replies that came for them, in ticks of the tick count: a
// device answers its sends in order, so reply k answers send k, and a reply that began before
// the last send had left answers an earlier one.
struct LineExchange {
  static constexpr int kKept = 16;  // the last sends and replies whose times are kept
  int sends = 0;
  int replies = 0;
  bool last_answered = false;  // a reply came after the last send had left
  std::uint16_t send_end[kKept] = {};
  std::uint16_t reply_at[kKept] = {};
  // The tries left before the reply that accepted the line.
  std::int16_t tries_left = kTriesPerLine;

  void Sent() {
    send_end[sends++ % kKept] = ReadTickCount();
    last_answered = false;
  }
  void Replied(Reply reply) {
    reply_at[replies++ % kKept] = ReadTickCount();
    if (reply == Reply::kAfterTheLine) last_answered = true;
  }
  bool Owed() const { return replies < sends || !last_answered; }
  // The ticks to wait for the next reply owed: it comes as long after the last reply as its
  // send came after that reply's send, and no sooner than a reply time after the last send
  // (a device that sent a reply twice leaves the count one ahead); a few ticks more for the
  // ticks' phase.
  std::uint16_t TicksToNextReply() const {
    constexpr int kSlack = 3;
    const std::uint16_t now = ReadTickCount();
    int left = kReplyTicks - static_cast<std::uint16_t>(now - send_end[(sends - 1) % kKept]);
    if (replies < sends) {
      const int last = replies - 1;
      const int gap =
          static_cast<std::uint16_t>(send_end[replies % kKept] - send_end[last % kKept]);
      const int since = static_cast<std::uint16_t>(now - reply_at[last % kKept]);
      left = std::max(left, gap - since);
    }
    return static_cast<std::uint16_t>(std::clamp(left, 0, kOwedReplyTicks) + kSlack);
  }
};

// One try: sends the line and judges what answers it, or counts the missing reply.
void SendOnce(LineExchange& exchange) {
  // What comes in while the first send of a line is leaving answers another line; while it is
  // sent again, it may be the late answer to an earlier send of this one, which counts.
  DropEarlyReplies = exchange.sends == 0 ? kFlagSet : 0;
  SendLine(LineBuffer);
  Tell(&RunListener::LineSent);
  WaitTransmitIdle();
  exchange.Sent();
  exchange.tries_left = RetryCount;
  const Reply reply = AwaitReply(kReplyTicks);
  if (reply == Reply::kNone) {
    Tell(&RunListener::ReplyJudged, ReplyVerdict::kNoReply, 0, "");
    --RetryCount;
    RingBell();
  } else {
    exchange.Replied(reply);
    JudgeReply();
  }
  // After an error record the run ends as a device error: an ESC that got past its box (a
  // user pressing it again and again) does not turn it into an abort.
  if (AbortState == 0) PollEscape();
}

// The line was accepted while replies to earlier sends of it are still owed (a reply came late,
// or was lost): they would be taken for the next line's. Each is waited for before the next
// line leaves, for as long after the reply before it as their sends were apart, and judged as
// the line's: the line stands accepted only when all that came agree. A reply that does not
// come was lost. True when the line must be sent again (the device was erasing, or a reply was
// spoilt).
bool SettleOwedReplies(LineExchange& exchange) {
  while (exchange.Owed() && AbortState == 0) {
    Tell(&RunListener::OwedRepliesAwaited, std::max(exchange.sends - exchange.replies, 1));
    const Reply reply = AwaitReply(exchange.TicksToNextReply());
    if (reply == Reply::kNone) return false;
    exchange.Replied(reply);
    RetryCount = exchange.tries_left;
    JudgeReply();
    if (RetryCount != kAnswered) return AbortState == 0 && RetryCount != 0;
  }
  return false;
}

void SendWithTries() {
  RetryCount = kTriesPerLine;
  LineExchange exchange;
  for (;;) {
    do {
      SendOnce(exchange);
    } while (RetryCount != 0 && AbortState == 0 && RetryCount != kAnswered);
    if (RetryCount != kAnswered || AbortState != 0) break;
    if (!SettleOwedReplies(exchange)) break;
  }
  if (RetryCount == 0) {
    Tell(&RunListener::TransferEnded, TransferEnding::kTimeout);
    MessageBox("        TIMEOUT ERROR        ");
  }
}

}  // namespace

void ReadImageLine() {
  int i = 0;
  int character;
  do {
    character = pc::DosGetc(ImageStream);
    LineBuffer[i] = static_cast<char>(character);
    ++i;
    if (character == pc::kEndOfFile) EndOfImage = 1;
  } while (character != '\n' && EndOfImage != 1 && i < kLineBufferSize);
  LineBuffer[i - 1] = '\n';
  for (; i < kLineBufferSize; ++i) LineBuffer[i] = 0;
}

void TransferFile() {
  const std::uint16_t port = SetupPortIndex();
  pc::BiosSerialInit(port, kTransferLine);
  SetBaud38400();
  OpenPort(port, '\n');
  EnableUartInterrupts();
  RetryCount = kTriesPerLine;
  AbortState = 0;
  ShowTransferLabels();
  LineNumber = 0;
  while (EndOfImage == 0 && RetryCount != 0 && AbortState == 0) {
    ReadImageLine();
    const bool end_record = srecord::IsEndRecord({LineBuffer, sizeof LineBuffer});
    if (end_record) EndOfImage = -1;
    // The image was checked for its end record when it was opened: a file that ends before
    // it has changed since (cut short while it was being sent). What the read met is not sent.
    if (EndOfImage == 1) break;
    ++LineNumber;
    const EndRecordRead end = end_record ? EndRecordOf(LineBuffer) : EndRecordRead{};
    Tell(&RunListener::LineRead, LineNumber, +LineBuffer, end_record ? &end : nullptr);
    SetTextPosition(9, 47);
    PrintText("%d", LineNumber);
    ShowTransferProgress(LineNumber);
    ShowLine();
    SendWithTries();
  }
  if (EndOfImage == 1) {
    Tell(&RunListener::TransferEnded, TransferEnding::kImageEnded);
    MessageBox(kImageEnded);
  } else if (AbortState == 0 && RetryCount != 0) {
    Tell(&RunListener::TransferEnded, TransferEnding::kComplete);
    MessageBox("    FILE TRANSFER COMPLETE   ");
  } else if (AbortState == kAbortedByUser) {
    Tell(&RunListener::TransferEnded, TransferEnding::kAborted);
    MessageBox("    PROGRAMMATION ABORTED    ");
  }
  ShowCursor(1);
  pc::DosCloseAll();
  ImageStream = nullptr;
  ClosePort();
}
