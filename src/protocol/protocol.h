// The device protocol: the checksums of commands and replies, the reset handshake that wakes
// the device, and the line-by-line transfer of the image with its reply records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "screen/screen_helpers.h"
#include "serial/serial_driver.h"

inline constexpr int kResetCommandSize = 10;  // nine characters and the end mark
inline constexpr int kLineBufferSize = 200;

// The protocol's state in one place, so that putting it back as at program start is one
// assignment.
struct ProtocolState {
  // Two upper-case hexadecimal digits and the end mark; each checksum call overwrites it.
  char ChecksumText[3] = {};
  char ResetCommand[kResetCommandSize] = {};
  char ReplyLine[kReceiveBufferSize] = {};
  std::int16_t TryNumber = 0;
  std::int16_t ExitKey = 0;
  // The line in transit, ending with its line feed.
  char LineBuffer[kLineBufferSize] = {};
  std::int16_t EndOfImage = 0;
  std::int16_t LineNumber = 0;
};

extern ProtocolState Protocol;

inline char (&ChecksumText)[3] = Protocol.ChecksumText;
inline char (&ResetCommand)[kResetCommandSize] = Protocol.ResetCommand;
inline char (&ReplyLine)[kReceiveBufferSize] = Protocol.ReplyLine;
inline std::int16_t& TryNumber = Protocol.TryNumber;
inline std::int16_t& ExitKey = Protocol.ExitKey;
inline char (&LineBuffer)[kLineBufferSize] = Protocol.LineBuffer;
inline std::int16_t& EndOfImage = Protocol.EndOfImage;
inline std::int16_t& LineNumber = Protocol.LineNumber;

// --- Checksums ---
// The byte's two upper-case hexadecimal digits and an end mark into destination.
void HexByteText(unsigned value, char* destination);
// Low byte of the sum of ResetCommand's first six characters.
void CommandChecksumText();
// The S-record checksum of the reply in ReplyLine: the complement of the sum of the digit pairs
// from position 2 up to the pair before the checksum.
void ReplyChecksumText();
// The same checksum of any record of `length` characters (its line feed included) into
// destination: two digits and an end mark.
void RecordChecksumText(const char* record, std::size_t length, char* destination);

// The two buffer labels at rows 19 and 23 that the connection and the transfer both show, the
// line sent below the first and the reply below the second.
void ShowBufferLabels();
// Waits until the line being sent has completely left the wire.
void WaitTransmitIdle();

// What the connection and the transfer show, at their places: the reply is shown on the
// reception row.
inline constexpr PlacedText kSwitchOffText = {7, 22, "   PLEASE SWITCH OFF THE DEVICE   "};
inline constexpr PlacedText kConnectedText = {14, 28, "   DEVICE CONNECTED   "};
inline constexpr PlacedText kFileLineNumberText = {9, 28, "FILE LINE NUMBER : "};
inline constexpr int kReceptionRow = 24;

// --- Device connection ---
// Wakes the device: the addressed reset at the setup's line, or the power-cycle reset loop.
// Reports through RetryCount and AbortState; the port is closed on return.
void ConnectDevice();

// --- File transfer ---
extern const char* const DeviceErrorTexts[7];
// The replies the transfer tells apart by their first ten characters; any other reply with a
// good checksum is an error record, its code at position 9. A reply record has twelve
// characters before its line feed; positions 10 and 11 are the checksum.
inline constexpr char kAcceptedReply[] = "S0044F4B00  ";
inline constexpr char kErasingReply[] = "S004574100  ";
inline constexpr int kReplyPatternLength = 10;
inline constexpr std::size_t kReplyRecordLength = 12;
inline constexpr char kUnknownDeviceErrorText[] = "     UNKNOWN DEVICE ERROR    ";
// Fills LineBuffer with the next line of ImageStream; sets EndOfImage to 1 at the end.
void ReadImageLine();
// Sends the image at 38400 baud 7E1 and judges every reply; shows the outcome.
void TransferFile();

void ResetProtocolState();
