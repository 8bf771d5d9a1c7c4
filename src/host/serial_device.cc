#include "host/serial_device.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "host/serial_device_speed.h"
#include "host/signals.h"
#include "pc/machine.h"

namespace host {
namespace {

// Queued bytes go out in one write once this many wait, at the latest.
constexpr std::size_t kWriteBurst = 256;
// Device numbers of the pseudo-terminal slaves (/dev/pts/N).
constexpr unsigned kFirstPtySlaveMajor = 136;
constexpr unsigned kLastPtySlaveMajor = 143;

// What was found on an open device, kept outside the object in a fixed table so that the
// exit path after a signal can put it back without allocating or following pointers.
struct OpenDevice {
  std::atomic<int> fd{-1};  // published last at open, taken first at restore
  bool in_use = false;      // reserved by an object; changed by the main thread only
  termios original{};
  bool modem_saved = false;
  int original_modem = 0;  // TIOCM_* bits as found
  bool serial_saved = false;
  serial_struct original_serial{};
  bool exclusive = false;
  std::atomic<bool> break_on{false};
};

OpenDevice g_open_devices[SerialDevice::kMaxOpenDevices];

// Async-signal-safe. Taking the descriptor out first makes a second call (from a signal
// arriving during the first, or from the normal exit after the emergency one) a no-op.
void RestoreOpenDevice(OpenDevice& device) {
  const int fd = device.fd.exchange(-1);
  if (fd < 0) return;
  if (device.break_on.exchange(false)) ioctl(fd, TIOCCBRK);
  tcsetattr(fd, TCSANOW, &device.original);
  if (device.modem_saved) {
    int dtr_rts = device.original_modem & (TIOCM_DTR | TIOCM_RTS);
    int others = ~device.original_modem & (TIOCM_DTR | TIOCM_RTS);
    if (dtr_rts != 0) ioctl(fd, TIOCMBIS, &dtr_rts);
    if (others != 0) ioctl(fd, TIOCMBIC, &others);
  }
  if (device.serial_saved) ioctl(fd, TIOCSSERIAL, &device.original_serial);
  if (device.exclusive) ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
  close(fd);
}

struct StandardRate {
  std::uint32_t baud;
  speed_t code;
};

constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// The standard rate itself, or the nearest one below it (50 for anything slower).
const StandardRate& StandardRateFor(std::uint32_t baud) {
  const StandardRate* best = &kStandardRates[0];
  for (const StandardRate& rate : kStandardRates) {
    if (rate.baud <= baud) best = &rate;
  }
  return *best;
}

tcflag_t WordLengthFlag(std::uint8_t data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

tcflag_t ParityFlags(pc::Parity parity) {
  switch (parity) {
    case pc::Parity::kNone:
      return 0;
    case pc::Parity::kOdd:
      return PARENB | PARODD;
    case pc::Parity::kEven:
      return PARENB;
    case pc::Parity::kMark:
      return PARENB | CMSPAR | PARODD;
    case pc::Parity::kSpace:
      return PARENB | CMSPAR;
  }
  return 0;
}

// An error of the device itself, as the system tells it, plus what the user can do about it.
std::string DeviceError(const std::string& label, const std::string& path, int error) {
  std::string message = "flashtx: " + label + " (" + path + "): ";
  if (error == EBUSY || error == EWOULDBLOCK) {
    message += std::strerror(EBUSY);
    message += " (another program is using it)";
  } else {
    message += std::strerror(error);
  }
  if (error == EACCES) {
    message +=
        "\nflashtx: add yourself to the dialout group (sudo usermod -aG dialout $USER), then log "
        "in again";
  } else if (error == ENOTTY) {
    message += " (not a serial device)";
  } else if (error == ENOENT || error == ENODEV || error == ENXIO) {
    message += "\nflashtx: 'flashtx --list-ports' lists the serial devices of this machine";
  }
  return message;
}

bool DeviceWentAway(int error) {
  return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE || error == EBADF;
}

}  // namespace

SerialDevice::SerialDevice(std::string label, std::string path)
    : label_(std::move(label)), path_(std::move(path)), input_(kInputCapacity) {}

SerialDevice::~SerialDevice() {
  Restore();
}

int SerialDevice::fd() const {
  return slot_ < 0 ? -1 : g_open_devices[slot_].fd.load();
}

std::string SerialDevice::Open() {
  if (slot_ >= 0) return {};
  int slot = 0;
  while (slot < kMaxOpenDevices && g_open_devices[slot].in_use) ++slot;
  if (slot == kMaxOpenDevices) {
    return "flashtx: " + label_ + " (" + path_ + "): too many serial devices open";
  }

  const int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return DeviceError(label_, path_, errno);
  // The lock keeps out every program that locks too, root included; TIOCEXCL keeps out any
  // other opener without CAP_SYS_ADMIN.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    return DeviceError(label_, path_, error);
  }
  OpenDevice& device = g_open_devices[slot];
  if (tcgetattr(fd, &device.original) != 0) {
    const int error = errno;
    close(fd);
    return DeviceError(label_, path_, error);
  }
  struct stat status {};
  pseudo_terminal_ = fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) &&
                     major(status.st_rdev) >= kFirstPtySlaveMajor &&
                     major(status.st_rdev) <= kLastPtySlaveMajor;
  device.exclusive = ioctl(fd, TIOCEXCL) == 0;
  device.modem_saved = ioctl(fd, TIOCMGET, &device.original_modem) == 0;
  modem_supported_ = device.modem_saved;
  // Low latency hands received bytes on at once instead of after the driver's next tick;
  // drivers that do not know the request (a pseudo-terminal) are fine as they are.
  device.serial_saved = ioctl(fd, TIOCGSERIAL, &device.original_serial) == 0;
  if (device.serial_saved && (device.original_serial.flags & ASYNC_LOW_LATENCY) == 0) {
    serial_struct low_latency = device.original_serial;
    low_latency.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &low_latency);
  }
  device.break_on = false;
  device.in_use = true;
  RegisterEmergencyRestore(&SerialDevice::EmergencyRestoreAll);
  device.fd.store(fd);
  slot_ = slot;
  gone_ = false;
  break_applied_ = false;
  modem_applied_ = false;
  mark_state_ = 0;
  return {};
}

void SerialDevice::ApplyLine(const pc::LineSettings& line) {
  requested_ = line;
  if (slot_ < 0) {
    const std::string error = Open();
    if (!error.empty()) FailDevice(pc::kDeviceUnavailableStatus, error);
  }
  if (gone_) return;
  ApplyTermios();
  if (line.break_on != break_applied_) ApplyBreak(line.break_on);
  if (modem_known_ && !modem_applied_) ApplyModemLines();
}

void SerialDevice::ApplyTermios() {
  const int descriptor = fd();
  termios settings = g_open_devices[slot_].original;
  speed_t keep_speed = cfgetospeed(&settings);
  termios current{};
  if (tcgetattr(descriptor, &current) == 0) keep_speed = cfgetospeed(&current);

  cfmakeraw(&settings);
  settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  settings.c_cflag |= CLOCAL | CREAD | WordLengthFlag(requested_.data_bits) |
                      ParityFlags(requested_.parity) | (requested_.stop_bits == 2 ? CSTOPB : 0);
  settings.c_iflag &= ~(IXON | IXOFF | IXANY | IGNPAR);
  // Faulty bytes and breaks come marked in the data (0xFF 0x00 byte) so that they reach the
  // UART's line status, and a real 0xFF comes doubled.
  settings.c_iflag |= INPCK | PARMRK;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;

  // A divisor of 0 gives no speed at all; the device keeps the one it has.
  const bool has_speed = requested_.baud != 0;
  const StandardRate& rate = StandardRateFor(requested_.baud);
  const speed_t code = has_speed ? rate.code : keep_speed;
  cfsetispeed(&settings, code);
  cfsetospeed(&settings, code);
  if (tcsetattr(descriptor, TCSANOW, &settings) != 0) {
    // A pseudo-terminal takes what it can and says nothing; only a vanished device fails.
    if (DeviceWentAway(errno)) GoSilent();
    return;
  }
  if (has_speed && rate.baud != requested_.baud) SetCustomSpeed(descriptor, requested_.baud);
}

void SerialDevice::ApplyBreak(bool on) {
  break_applied_ = on;
  g_open_devices[slot_].break_on = on;
  ioctl(fd(), on ? TIOCSBRK : TIOCCBRK);
}

void SerialDevice::SetModemLines(bool dtr, bool rts) {
  if (modem_known_ && dtr == dtr_ && rts == rts_ && modem_applied_) return;
  modem_known_ = true;
  dtr_ = dtr;
  rts_ = rts;
  modem_applied_ = false;
  if (slot_ >= 0 && !gone_) ApplyModemLines();
}

void SerialDevice::ApplyModemLines() {
  modem_applied_ = true;
  if (!modem_supported_) return;
  int on = (dtr_ ? TIOCM_DTR : 0) | (rts_ ? TIOCM_RTS : 0);
  int off = (TIOCM_DTR | TIOCM_RTS) & ~on;
  const int descriptor = fd();
  if ((on != 0 && ioctl(descriptor, TIOCMBIS, &on) != 0) ||
      (off != 0 && ioctl(descriptor, TIOCMBIC, &off) != 0)) {
    if (DeviceWentAway(errno)) {
      GoSilent();
    } else {
      modem_supported_ = false;  // ENOTTY or EINVAL: no modem-control lines here
    }
  }
}

std::uint8_t SerialDevice::ModemStatus() {
  constexpr std::uint8_t kAlwaysReady = pc::kModemCts | pc::kModemDsr | pc::kModemDcd;
  if (slot_ < 0 || gone_ || !modem_supported_) return kAlwaysReady;
  int bits = 0;
  if (ioctl(fd(), TIOCMGET, &bits) != 0) {
    if (DeviceWentAway(errno)) {
      GoSilent();
    } else {
      modem_supported_ = false;
    }
    return kAlwaysReady;
  }
  return static_cast<std::uint8_t>(
      ((bits & TIOCM_CTS) ? pc::kModemCts : 0) | ((bits & TIOCM_DSR) ? pc::kModemDsr : 0) |
      ((bits & TIOCM_RI) ? pc::kModemRi : 0) | ((bits & TIOCM_CD) ? pc::kModemDcd : 0));
}

bool SerialDevice::ReadyToSend() {
  return output_length_ < kOutputCapacity;
}

void SerialDevice::Send(std::uint8_t byte) {
  // Before the line is set up, or after the device went away, nothing is connected.
  if (slot_ < 0 || gone_ || output_length_ >= kOutputCapacity) return;
  drain_asked_ = false;
  known_drained_ = false;
  // The byte waits in the queue until the program blocks (the machine polls for POLLOUT while
  // output is queued), asks whether the line has drained, or a burst is full: one write a
  // burst instead of one a byte, each of which on a pseudo-terminal also wakes the reader.
  output_[output_length_++] = byte;
  if (output_length_ >= kWriteBurst) WriteQueued();
}

void SerialDevice::WriteQueued() {
  const int descriptor = fd();
  std::size_t written = 0;
  while (written < output_length_) {
    const ssize_t count = write(descriptor, output_.data() + written, output_length_ - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      GoSilent();
      return;
    }
  }
  output_length_ -= written;
  if (output_length_ > 0) std::memmove(output_.data(), output_.data() + written, output_length_);
}

bool SerialDevice::Drained() {
  // The UART asks on every LSR read, also when the program only looks at "holding register
  // empty" between two bytes. So the first question after a byte is answered at once, and
  // only a program that keeps asking (the wait for the last stop bit) is made to wait.
  if (known_drained_ || slot_ < 0 || gone_) return true;
  // Just after THR was loaded the shift register is busy on any UART: the first look answers
  // so without a system call, which keeps the LSR read of each transmit interrupt free.
  if (!drain_asked_) {
    drain_asked_ = true;
    return false;
  }
  return WaitDrained();
}

bool SerialDevice::WaitDrained() {
  const int descriptor = fd();
  if (output_length_ > 0) {
    WriteQueued();
    if (gone_) return true;
    if (output_length_ > 0) {
      // The kernel's buffer is full: wait a little for room rather than spin.
      pollfd wait{descriptor, POLLOUT, 0};
      poll(&wait, 1, 10);
      return false;
    }
  }
  // Once written, a pseudo-terminal's bytes are with the other side: it has no line to drain.
  if (pseudo_terminal_) {
    known_drained_ = true;
    return true;
  }
  int queued = 0;
  if (ioctl(descriptor, TIOCOUTQ, &queued) == 0 && queued > 0) {
    // Only the UART's own buffer and shift register are left: wait for the last stop bit, as
    // the PC does when it polls its transmitter-empty bit.
    while (tcdrain(descriptor) != 0 && errno == EINTR) {
    }
  }
  known_drained_ = true;
  return true;
}

bool SerialDevice::Receive(pc::ReceivedByte& out) {
  if (input_count_ == 0) return false;
  out = input_[input_head_];
  input_head_ = (input_head_ + 1) % kInputCapacity;
  --input_count_;
  return true;
}

int SerialDevice::WaitDescriptor() const {
  return gone_ ? -1 : fd();
}

short SerialDevice::WaitEvents() const {
  if (slot_ < 0 || gone_) return 0;
  return static_cast<short>(POLLIN | (output_length_ == 0 ? 0 : POLLOUT));
}

void SerialDevice::Pump() {
  if (slot_ < 0 || gone_) return;
  if (output_length_ > 0) WriteQueued();
  if (!gone_) ReadAvailable();
}

void SerialDevice::ReadAvailable() {
  const int descriptor = fd();
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t count = read(descriptor, buffer, sizeof buffer);
    if (count > 0) {
      TakeInput(buffer, static_cast<std::size_t>(count));
      // A short read emptied the kernel's queue: a second read would only answer 0 or EAGAIN.
      if (static_cast<std::size_t>(count) < sizeof buffer) return;
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else if (count == 0) {
      // With VMIN and VTIME 0 an empty read is also just "nothing yet"; a hang-up is told
      // apart by poll.
      if (HungUp()) GoSilent();
      return;
    } else {
      GoSilent();
      return;
    }
  }
}

bool SerialDevice::HungUp() const {
  pollfd probe{fd(), POLLIN, 0};
  if (poll(&probe, 1, 0) <= 0) return false;
  return (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void SerialDevice::TakeInput(const std::uint8_t* bytes, std::size_t count) {
  constexpr std::uint8_t kMarkPrefix = 0xFF;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = bytes[i];
    switch (mark_state_) {
      case 0:
        if (byte == kMarkPrefix) {
          mark_state_ = 1;
        } else {
          PushReceived(byte, 0);
        }
        break;
      case 1:
        if (byte == 0x00) {
          mark_state_ = 2;
        } else {
          // 0xFF 0xFF is a real 0xFF; anything else after 0xFF the kernel does not send.
          PushReceived(kMarkPrefix, 0);
          if (byte != kMarkPrefix) PushReceived(byte, 0);
          mark_state_ = 0;
        }
        break;
      default: {
        // The kernel marks parity and framing errors alike; with parity off it can only have
        // been the framing. A marked 0 is a break.
        std::uint8_t errors = pc::kRxFramingError;
        if (byte == 0x00) {
          errors = pc::kRxBreak;
        } else if (requested_.parity != pc::Parity::kNone) {
          errors = pc::kRxParityError;
        }
        PushReceived(byte, errors);
        mark_state_ = 0;
        break;
      }
    }
  }
}

void SerialDevice::PushReceived(std::uint8_t value, std::uint8_t errors) {
  bool lost = false;
  if (input_count_ == kInputCapacity) {
    input_head_ = (input_head_ + 1) % kInputCapacity;
    --input_count_;
    ++overruns_;
    lost = true;
  }
  input_[(input_head_ + input_count_) % kInputCapacity] = pc::ReceivedByte{value, errors};
  ++input_count_;
  // The byte now first in line is the one after the gap, as an 8250 flags the character that
  // follows the one it lost.
  if (lost) input_[input_head_].errors |= pc::kRxOverrun;
}

void SerialDevice::GoSilent() {
  gone_ = true;
  output_length_ = 0;
}

void SerialDevice::Restore() {
  if (slot_ < 0) return;
  RestoreOpenDevice(g_open_devices[slot_]);
  g_open_devices[slot_].in_use = false;
  slot_ = -1;
  gone_ = false;
  output_length_ = 0;
  break_applied_ = false;
  modem_applied_ = false;
}

void SerialDevice::EmergencyRestoreAll() {
  for (OpenDevice& device : g_open_devices) RestoreOpenDevice(device);
}

}  // namespace host
