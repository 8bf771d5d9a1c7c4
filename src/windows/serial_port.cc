#include "windows/serial_port.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "pc/machine.h"
#include "windows/system_text.h"

namespace windows {
namespace {

// What a UART holds beyond the driver's queue: a 16550A's transmit FIFO and its shift register.
constexpr int kUartTransmitBytes = 16 + 1;
// A line that has not drained by the time its output takes on the wire and this much more is
// taken as drained: a stalled adapter must not hold the program (and its keyboard) for ever.
constexpr pc::Nanos kDrainGrace = 50 * pc::kMillisecond;
// The character time when the speed is unknown (a divisor of 0): 1200 baud, 12 bits.
constexpr pc::Nanos kSlowestCharacter = 10 * pc::kMillisecond;

// Windows 10 1803's high-resolution timer; mingw-w64's headers do not name it yet.
constexpr DWORD kHighResolutionTimer = 0x00000002;

DWORD Milliseconds(pc::Nanos time) {
  if (time <= 0) return 0;
  return static_cast<DWORD>((time + pc::kMillisecond - 1) / pc::kMillisecond);
}

BYTE ParityCode(pc::Parity parity) {
  switch (parity) {
    case pc::Parity::kNone:
      return NOPARITY;
    case pc::Parity::kOdd:
      return ODDPARITY;
    case pc::Parity::kEven:
      return EVENPARITY;
    case pc::Parity::kMark:
      return MARKPARITY;
    case pc::Parity::kSpace:
      return SPACEPARITY;
  }
  return NOPARITY;
}

// Under Wine a COM port may be a pseudo-terminal, mapped in HKLM\Software\Wine\Ports. Linux
// keeps no word length or parity on one, and Wine's SetCommState fails when it is asked for
// them. (On Windows the key is not there.)
bool WinePseudoTerminal(const std::string& name) {
  std::string port = name;
  if (port.rfind("\\\\.\\", 0) == 0) port = port.substr(4);
  wchar_t path[256] = {};
  DWORD size = sizeof path - sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Wine\\Ports", Widen(port).c_str(), RRF_RT_REG_SZ,
                   nullptr, path, &size) != ERROR_SUCCESS) {
    return false;
  }
  return std::wstring(path).rfind(L"/dev/pts/", 0) == 0;
}

[[noreturn]] void FailPort(const std::string& message) {
  if (pc::Machine::HasCurrent()) pc::Machine::Current().Fail(pc::kDeviceUnavailableStatus, message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(pc::kDeviceUnavailableStatus);
}

}  // namespace

SerialPort::SerialPort(std::string label, std::string name)
    : label_(std::move(label)), name_(std::move(name)), received_(kInputCapacity) {
  // Manual-reset events: the machine's wait looks at them again after it woke, and they stay
  // signalled until the next operation is started.
  read_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  write_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  timer_ = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
  if (!timer_) timer_ = CreateWaitableTimerW(nullptr, TRUE, nullptr);  // before Windows 10 1803
  signalled_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

SerialPort::~SerialPort() {
  Restore();
  CloseHandle(read_.hEvent);
  CloseHandle(write_.hEvent);
  if (timer_) CloseHandle(timer_);
  if (signalled_) CloseHandle(signalled_);
}

std::wstring SerialPort::DevicePath(const std::string& name) {
  if (name.rfind("\\\\", 0) == 0) return Widen(name);
  return L"\\\\.\\" + Widen(name);
}

pc::Nanos SerialPort::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string SerialPort::Failure(const std::string& what, DWORD error) const {
  std::string message = "flashtx: " + label_ + " (" + name_ + "): " + what + SystemMessage(error);
  if (error == ERROR_ACCESS_DENIED) {
    message += " (another program is using it)";
  } else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    message += "\nflashtx: 'flashtx --list-ports' lists the serial ports of this machine";
  }
  return message;
}

std::string SerialPort::Open() {
  if (is_open()) return {};
  // Share mode 0: nobody else may open the port while it is ours.
  HANDLE handle = CreateFileW(DevicePath(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Failure("", GetLastError());
  original_dcb_.DCBlength = sizeof original_dcb_;
  if (!GetCommState(handle, &original_dcb_) || !GetCommTimeouts(handle, &original_timeouts_)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    return Failure("", error) + " (not a serial port)";
  }
  // No timeouts at all: a read completes once its bytes are there, however long that takes.
  COMMTIMEOUTS timeouts{};
  if (!SetCommTimeouts(handle, &timeouts)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    return Failure("cannot set the timeouts: ", error);
  }
  PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
  DWORD errors = 0;
  ClearCommError(handle, &errors, nullptr);  // whatever went wrong before is not ours
  handle_ = handle;
  pseudo_terminal_ = WinePseudoTerminal(name_);
  gone_ = false;
  break_applied_ = false;
  modem_supported_ = true;
  line_known_ = false;
  known_drained_ = true;
  output_length_ = 0;
  StartRead();
  return {};
}

DCB SerialPort::MakeDcb(const DCB& found, const pc::LineSettings& line, bool dtr, bool rts) {
  DCB dcb = found;
  dcb.DCBlength = sizeof dcb;
  if (line.baud != 0) dcb.BaudRate = line.baud;  // a divisor of 0: the port keeps its speed
  dcb.ByteSize = line.data_bits;
  dcb.Parity = ParityCode(line.parity);
  // Two stop bits with five data bits are one and a half on an 8250, and Windows takes only
  // that.
  if (line.stop_bits == 2) {
    dcb.StopBits = line.data_bits == 5 ? ONE5STOPBITS : TWOSTOPBITS;
  } else {
    dcb.StopBits = ONESTOPBIT;
  }
  dcb.fBinary = TRUE;
  dcb.fParity = line.parity != pc::Parity::kNone;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  dcb.fRtsControl = rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  // An error must not stop the port until it is cleared: it is read out with every byte.
  dcb.fAbortOnError = FALSE;
  return dcb;
}

std::uint8_t SerialPort::LineErrors(DWORD comm_errors) {
  std::uint8_t errors = 0;
  if (comm_errors & (CE_OVERRUN | CE_RXOVER)) errors |= pc::kRxOverrun;
  if (comm_errors & CE_RXPARITY) errors |= pc::kRxParityError;
  if (comm_errors & CE_FRAME) errors |= pc::kRxFramingError;
  if (comm_errors & CE_BREAK) errors |= pc::kRxBreak;
  return errors;
}

void SerialPort::ApplyLine(const pc::LineSettings& line) {
  requested_ = line;
  line_known_ = true;
  notes_.clear();
  if (!is_open()) {
    const std::string error = Open();
    if (!error.empty()) FailPort(error);
  }
  if (gone_) return;
  ApplyState();
  if (line.break_on != break_applied_) {
    break_applied_ = line.break_on;
    if (line.break_on) {
      SetCommBreak(handle_);
    } else {
      ClearCommBreak(handle_);
    }
  }
}

void SerialPort::ApplyState() {
  // Until the UART has set them, DTR and RTS stay as the port had them.
  const bool dtr = modem_known_ ? dtr_ : original_dcb_.fDtrControl != DTR_CONTROL_DISABLE;
  const bool rts = modem_known_ ? rts_ : original_dcb_.fRtsControl != RTS_CONTROL_DISABLE;
  DCB dcb = MakeDcb(original_dcb_, requested_, dtr, rts);
  if (SetCommState(handle_, &dcb)) return;
  const DWORD error = GetLastError();
  if (pseudo_terminal_ && (requested_.data_bits != 8 || requested_.parity != pc::Parity::kNone)) {
    // The far end sees the bytes as they were sent; the UART masks them to the word length.
    pc::LineSettings eight = requested_;
    eight.data_bits = 8;
    eight.parity = pc::Parity::kNone;
    DCB kept = MakeDcb(original_dcb_, eight, dtr, rts);
    if (SetCommState(handle_, &kept)) {
      Note("cannot set " + std::to_string(requested_.data_bits) + " data bits, " +
           pc::ParityName(requested_.parity) +
           " parity: the pseudo-terminal keeps no word length or parity");
      return;
    }
  }
  FailPort(Failure("cannot set " + requested_.Describe() + ": ", error));
}

void SerialPort::SetModemLines(bool dtr, bool rts) {
  if (modem_known_ && dtr == dtr_ && rts == rts_) return;
  modem_known_ = true;
  dtr_ = dtr;
  rts_ = rts;
  if (is_open() && !gone_) ApplyModemLines();
}

void SerialPort::ApplyModemLines() {
  if (!modem_supported_) return;
  // A port without modem lines (a pseudo-terminal under Wine) refuses: the line goes on
  // without them, as a PC's port would with nothing wired to the pins.
  if (!EscapeCommFunction(handle_, dtr_ ? SETDTR : CLRDTR) ||
      !EscapeCommFunction(handle_, rts_ ? SETRTS : CLRRTS)) {
    modem_supported_ = false;
    Note("no modem lines: " + SystemMessage(GetLastError()));
  }
}

std::uint8_t SerialPort::ModemStatus() {
  DWORD status = 0;
  if (!is_open() || gone_ || !GetCommModemStatus(handle_, &status)) {
    return pc::kModemCts | pc::kModemDsr | pc::kModemDcd;
  }
  std::uint8_t bits = 0;
  if (status & MS_CTS_ON) bits |= pc::kModemCts;
  if (status & MS_DSR_ON) bits |= pc::kModemDsr;
  if (status & MS_RING_ON) bits |= pc::kModemRi;
  if (status & MS_RLSD_ON) bits |= pc::kModemDcd;
  return bits;
}

void SerialPort::StartRead() {
  if (!is_open() || gone_ || read_pending_) return;
  // ReadFile and WriteFile reset the event themselves as they begin: a ResetEvent of our own
  // would be one more call to the system a byte (under Wine, a round trip to its server).
  DWORD count = 0;
  if (ReadFile(handle_, &read_byte_, 1, &count, &read_)) {
    // Completed at once; the event is set, and the next Pump takes the byte.
    read_pending_ = true;
    return;
  }
  if (GetLastError() == ERROR_IO_PENDING) {
    read_pending_ = true;
    return;
  }
  GoSilent();
}

void SerialPort::CollectRead() {
  if (!read_pending_) return;
  DWORD count = 0;
  if (!GetOverlappedResult(handle_, &read_, &count, FALSE)) {
    if (GetLastError() == ERROR_IO_INCOMPLETE) return;
    read_pending_ = false;
    GoSilent();
    return;
  }
  read_pending_ = false;
  // With no timeouts a read ends only when its byte is there: an empty one is the end of the
  // line (the pseudo-terminal's other side closed).
  if (count == 0) {
    GoSilent();
    return;
  }
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(handle_, &errors, &status)) {
    GoSilent();
    return;
  }
  received_.Push(read_byte_, LineErrors(errors), Now());
  // The rest of what has come: it is queued, so the read completes at once.
  std::uint8_t buffer[4096];
  DWORD queued = status.cbInQue;
  while (queued > 0) {
    const DWORD want = std::min<DWORD>(queued, sizeof buffer);
    OVERLAPPED rest{};
    rest.hEvent = read_.hEvent;
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, want, &got, &rest)) {
      if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(handle_, &rest, &got, TRUE)) {
        GoSilent();
        return;
      }
    }
    if (got == 0) break;
    for (DWORD i = 0; i < got; ++i) received_.Push(buffer[i], 0, Now());
    queued -= std::min(queued, got);
  }
  StartRead();
}

bool SerialPort::ReadyToSend() {
  return output_length_ < kOutputCapacity;
}

void SerialPort::Send(std::uint8_t byte) {
  if (!is_open() || gone_ || output_length_ >= kOutputCapacity) return;
  drain_asked_ = false;
  if (known_drained_) {
    known_drained_ = false;
    sending_since_ = Now();
    bytes_sending_ = 0;
  }
  ++bytes_sending_;
  // The byte waits in the queue until the program blocks (the machine's wait returns at once
  // while output is queued, and Pump writes it), asks whether the line has drained, or a burst
  // is full: one write a line instead of one a byte, each of which costs a call to the system
  // (under Wine, a round trip to its server) and wakes the reader on a pseudo-terminal. One
  // write at a time: the bytes that come while one is in flight go together in the next.
  output_[output_length_++] = byte;
  CollectWrite(false);
  if (!write_pending_ && output_length_ >= kWriteBurst) StartWrite();
}

void SerialPort::StartWrite() {
  if (write_pending_ || output_length_ == 0 || gone_) return;
  writing_length_ = static_cast<DWORD>(output_length_);
  std::memcpy(writing_.data(), output_.data(), output_length_);
  output_length_ = 0;
  DWORD count = 0;
  if (WriteFile(handle_, writing_.data(), writing_length_, &count, &write_) ||
      GetLastError() == ERROR_IO_PENDING) {
    write_pending_ = true;
    return;
  }
  GoSilent();
}

void SerialPort::CollectWrite(bool wait) {
  if (!write_pending_) return;
  DWORD count = 0;
  if (!GetOverlappedResult(handle_, &write_, &count, wait ? TRUE : FALSE)) {
    if (GetLastError() == ERROR_IO_INCOMPLETE) return;
    write_pending_ = false;
    GoSilent();
    return;
  }
  write_pending_ = false;
  StartWrite();
}

bool SerialPort::Drained() {
  // The UART asks on every LSR read: the first question after a byte is answered at once, and
  // only a program that keeps asking (the wait for the last stop bit) is made to wait.
  if (known_drained_ || !is_open() || gone_) return true;
  if (!drain_asked_) {
    drain_asked_ = true;
    return false;
  }
  return WaitDrained();
}

bool SerialPort::WaitDrained() {
  // The wait below is the machine's too: a screen that is due is shown first.
  if (pc::Machine::HasCurrent()) pc::Machine::Current().ShowScreenBeforeBlocking();
  const pc::Nanos character = requested_.baud != 0 ? requested_.CharacterTime() : kSlowestCharacter;
  // The writes complete as the driver takes the bytes: within what they take on the wire.
  if (!write_pending_) StartWrite();
  const pc::Nanos start = Now();
  const pc::Nanos limit =
      (static_cast<pc::Nanos>(writing_length_ + output_length_) + kUartTransmitBytes) * character +
      kDrainGrace;
  while (write_pending_ && !gone_) {
    const pc::Nanos left = start + limit - Now();
    if (left <= 0) break;
    HANDLE both[2] = {write_.hEvent, read_.hEvent};
    const DWORD woke =
        WaitForMultipleObjects(read_pending_ ? 2 : 1, both, FALSE, Milliseconds(left));
    if (woke == WAIT_OBJECT_0 + 1) CollectRead();
    CollectWrite(false);
  }
  if (gone_) return true;
  // Only the UART's own FIFO can be left now, and with no flow control it empties at the
  // line's speed.
  if (!write_pending_) FlushFileBuffers(handle_);
  // However soon the host's side is empty, the far end hears the line at its speed.
  const pc::Nanos wire_end = sending_since_ + bytes_sending_ * requested_.CharacterTime();
  for (pc::Nanos now = Now(); now < wire_end && !gone_; now = Now()) WaitReading(wire_end - now);
  if (gone_) return true;
  WaitReading(0);
  received_.LineLeft(wire_end);
  known_drained_ = true;
  return true;
}

void SerialPort::WaitReading(pc::Nanos time) {
  if (!read_pending_) return;
  if (time <= 0 || !timer_) {
    if (WaitForSingleObject(read_.hEvent, Milliseconds(time)) == WAIT_OBJECT_0) CollectRead();
    return;
  }
  // A wait's own timeout counts in whole milliseconds of the system's tick: the line's end
  // would be met up to a tick late, on every line. The timer counts in 100 ns.
  LARGE_INTEGER due{};
  due.QuadPart = -static_cast<LONGLONG>((time + 99) / 100);
  if (!SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
    if (WaitForSingleObject(read_.hEvent, Milliseconds(time)) == WAIT_OBJECT_0) CollectRead();
    return;
  }
  HANDLE both[2] = {read_.hEvent, timer_};
  if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) CollectRead();
  CancelWaitableTimer(timer_);
}

std::size_t SerialPort::ReceivedWhileSending() {
  if (!known_drained_ && is_open() && !gone_) return received_.size();
  return received_.early();
}

bool SerialPort::Receive(pc::ReceivedByte& out) {
  return received_.Take(out);
}

pc::WaitObject SerialPort::Waitable() const {
  if (!is_open() || gone_) return {};
  if (!write_pending_ && output_length_ > 0) return {signalled_};
  if (write_pending_ && output_length_ > 0) return {write_.hEvent};
  return {read_pending_ ? read_.hEvent : nullptr};
}

void SerialPort::Pump() {
  if (!is_open() || gone_) return;
  CollectWrite(false);
  if (!write_pending_) StartWrite();
  if (!gone_) CollectRead();
}

void SerialPort::Note(const std::string& text) {
  if (!notes_.empty()) notes_ += '\n';
  notes_ += text;
}

std::string SerialPort::TakeNote() {
  return std::exchange(notes_, std::string());
}

void SerialPort::GoSilent() {
  gone_ = true;
  output_length_ = 0;
}

void SerialPort::Restore() {
  if (!is_open()) return;
  // Ends the read and write in flight before their buffers and events can go.
  CancelIo(handle_);
  DWORD count = 0;
  if (read_pending_) GetOverlappedResult(handle_, &read_, &count, TRUE);
  if (write_pending_) GetOverlappedResult(handle_, &write_, &count, TRUE);
  read_pending_ = false;
  write_pending_ = false;
  if (break_applied_) ClearCommBreak(handle_);
  SetCommState(handle_, &original_dcb_);
  SetCommTimeouts(handle_, &original_timeouts_);
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  gone_ = false;
  output_length_ = 0;
  writing_length_ = 0;
  break_applied_ = false;
  known_drained_ = true;
}

}  // namespace windows
