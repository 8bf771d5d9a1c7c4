// What a run does, told by the system at the places where it decides it: a reset sent, the
// device connected, an image line sent and its reply judged, a message box shown, the setup
// file asked about, loaded or edited, the transfer ended. Whoever runs the system may install
// one listener; without one (the default) every call below does nothing, and the system is
// the program it always was. A listener only takes note: it must not call back into the
// system, and it is called with the system's own texts, which it copies if it keeps them.
#pragma once

#include <cstdint>

// Which reset the connection sent: the one addressed to the setup's peripheral number, or
// the general one repeated while the user switches the device off and on.
enum class ResetKind { kAddressed, kGeneral };

// What the transfer made of the reply to one send of an image line.
enum class ReplyVerdict {
  kAccepted,     // the device took the line
  kErasing,      // the device is erasing its flash: the line is sent again after a pause
  kBadChecksum,  // the reply's checksum (or its length) was wrong: sent again
  kDeviceError,  // an error record: the run ends
  kNoReply,      // nothing came within the reply time: sent again
};

// How the transfer ended.
enum class TransferEnding { kComplete, kTimeout, kDeviceError, kAborted, kImageEnded };

// Why the setup file could not be used; the system's box says it in fixed-width upper case,
// the listener gets the host's reason (an errno value, 0 when there is none).
enum class SetupTrouble {
  kNotPlainFile,  // a link, a folder, a FIFO or a device stands under its name
  kUnreadable,    // a plain file that cannot be opened
  kNotCreated,    // missing, and its creation was declined
  kCreateFailed,  // missing, and it could not be created
  kFieldTooLong,  // a field longer than any setup can hold
  kSaveFailed,    // the editor could not write it back
};

// An end record as the transfer read it, told with the line: the line ends the image, and its
// start address when it gives one.
struct EndRecordRead {
  bool has_start = false;
  std::uint32_t start = 0;
};

class RunListener {
 public:
  virtual ~RunListener() = default;

  // The setup phase. The fields are the six texts of the setup record, in the file's order.
  virtual void SetupLoaded(const char* /*file*/, const char (* /*fields*/)[3]) {}
  virtual void SetupQuestionAsked(const char* /*file*/) {}
  // The user's answer to the question, as the system took it: create the file or not.
  virtual void SetupQuestionAnswered(bool /*create*/) {}
  virtual void SetupEditorWaiting() {}
  virtual void SetupEdited(const char (* /*fields*/)[3]) {}
  virtual void SetupFailed(SetupTrouble /*trouble*/, const char* /*file*/, int /*error*/) {}

  // The connection. `command` is the reset as sent, with its line feed; `port` the serial port
  // it went out on, the setup's (0 for COM1, 1 for COM2).
  virtual void ResetSent(ResetKind /*kind*/, int /*try_number*/, const char* /*command*/,
                         int /*port*/) {}
  virtual void PowerCycleBegun() {}
  virtual void DeviceConnected(const char* /*reply*/) {}

  // The transfer. ImageOpened tells how many lines the transfer will send; LineRead that the
  // next line of the image is about to be sent (its number as the screen shows it; `end` is the
  // end record's reading when the line is the image's end record, else nullptr); LineSent
  // each send of it, first and again; ReplyJudged the verdict on the reply to the send just
  // made (device_error is the error record's code, 1 to 7, or 0 for an unknown one).
  virtual void ImageOpened(long /*lines*/) {}
  virtual void LineRead(std::int16_t /*line_number*/, const char* /*line*/,
                        const EndRecordRead* /*end*/) {}
  virtual void LineSent() {}
  virtual void ReplyJudged(ReplyVerdict /*verdict*/, int /*device_error*/, const char* /*reply*/) {}
  virtual void TransferEnded(TransferEnding /*ending*/) {}
  // The line was accepted while this many replies to its earlier sends had not come: the
  // transfer waits for them before the next line leaves.
  virtual void OwedRepliesAwaited(int /*replies*/) {}

  // Bytes the serial driver received before the first send of a line had left the wire, or the
  // rest of a line begun then: they are no reply to it, and were dropped.
  virtual void ReceivedBeforeSend(int /*bytes*/) {}

  // A message box with this text (29 characters, blank-padded) now waits for its key.
  virtual void BoxShown(const char* /*text*/) {}
};

// The listener of the run, or nullptr.
void SetRunListener(RunListener* listener);
RunListener* CurrentRunListener();

// The system's side, one line at each place where a run decides something:
//   Tell(&RunListener::LineSent);
template <typename... Parameters, typename... Arguments>
void Tell(void (RunListener::*event)(Parameters...), Arguments... arguments) {
  if (RunListener* listener = CurrentRunListener()) (listener->*event)(arguments...);
}
