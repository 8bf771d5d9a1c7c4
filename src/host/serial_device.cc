#include "host/serial_device.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "host/serial_device_detail.h"
#include "host/serial_device_speed.h"
#include "host/signals.h"
#include "pc/machine.h"

namespace host {

using serial_device_detail::DeviceWentAway;
using serial_device_detail::Retry;

namespace {

// Queued bytes go out in one write once this many wait, at the latest.
constexpr std::size_t kWriteBurst = 256;
// Modem-control bits that TIOCMSET writes besides DTR and RTS (TIOCM_OUT1, TIOCM_OUT2 and
// TIOCM_LOOP of the kernel's termios header, which cannot be included beside the C
// library's): the 8250 driver keeps OUT2 on to enable the UART's interrupt, so they go back
// as they were found.
constexpr int kOtherModemOutputs = 0x2000 | 0x4000 | 0x8000;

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
  if (device.modem_saved) ioctl(fd, TIOCMSET, &device.original_modem);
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

// Whether the device is one that joining the group dialout opens: a device node of that group
// which the group may read and write. A pseudo-terminal (group tty) is not one.
bool DialoutDevice(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  if ((status.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return false;
  const group* dialout = getgrnam("dialout");
  return dialout && dialout->gr_gid == status.st_gid;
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
    if (DialoutDevice(path)) {
      message +=
          "\nflashtx: add yourself to the dialout group (sudo adduser \"$USER\" dialout), then "
          "log in again";
    }
  } else if (error == ENOTTY) {
    message += " (not a serial device)";
  } else if (error == ENOENT || error == ENODEV || error == ENXIO) {
    message += "\nflashtx: 'flashtx --list-ports' lists the serial devices of this machine";
  }
  return message;
}

}  // namespace

SerialDevice::SerialDevice(std::string label, std::string path, TtyControl* tty)
    : label_(std::move(label)),
      path_(std::move(path)),
      tty_(tty ? tty : &TtyControl::System()),
      received_(kInputCapacity) {}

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
  if (const int error = Retry([&] { return tty_->GetAttributes(fd, device.original); })) {
    close(fd);
    return DeviceError(label_, path_, error);
  }
  pseudo_terminal_ = tty_->IsPseudoTerminal(fd);
  device.exclusive = ioctl(fd, TIOCEXCL) == 0;
  device.modem_saved = Retry([&] { return tty_->GetModemBits(fd, device.original_modem); }) == 0;
  modem_supported_ = device.modem_saved;
  kept_modem_bits_ = device.original_modem & kOtherModemOutputs;
  line_status_supported_ = true;
  // Low latency hands received bytes on at once instead of after the driver's next tick. It
  // changes no line setting, so a driver that refuses it (a pseudo-terminal, many USB
  // adapters) is only noted, and runs as it is.
  device.serial_saved = Retry([&] { return tty_->GetSerialInfo(fd, device.original_serial); }) == 0;
  if (device.serial_saved && (device.original_serial.flags & ASYNC_LOW_LATENCY) == 0) {
    serial_struct low_latency = device.original_serial;
    low_latency.flags |= ASYNC_LOW_LATENCY;
    if (const int error = Retry([&] { return tty_->SetSerialInfo(fd, low_latency); })) {
      Note(std::string("low latency not set: ") + std::strerror(error));
    }
  }
  device.break_on = false;
  device.in_use = true;
  // Arrival times go to the machine on its own clock; only a machine on the real clock has
  // one to tell them on, and only there does line mode wait in the kernel.
  machine_clock_real_ = pc::Machine::HasCurrent() && !pc::Machine::Current().clock().IsVirtual();
  if (machine_clock_real_) machine_offset_ = tty_->Now() - pc::Machine::Current().clock().Now();
  settings_known_ = false;
  line_mode_ = false;
  RegisterEmergencyRestore(&SerialDevice::EmergencyRestoreAll);
  device.fd.store(fd);
  slot_ = slot;
  gone_ = false;
  break_applied_ = false;
  modem_applied_ = false;
  decoder_.Reset();
  return {};
}

void SerialDevice::ApplyLine(const pc::LineSettings& line) {
  requested_ = line;
  notes_.clear();  // what nobody took about the line before is of no interest now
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
  if (Retry([&] { return tty_->GetAttributes(descriptor, current); }) == 0) {
    keep_speed = cfgetospeed(&current);
  }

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
  if (const int error = Retry([&] { return tty_->SetAttributes(descriptor, settings); })) {
    if (DeviceWentAway(error)) {
      GoSilent();
    } else {
      Refused(requested_.Describe(), std::strerror(error));
    }
    return;
  }
  // tcsetattr succeeds when the driver took any part of the request; what it made of the rest
  // shows in what it reports now.
  termios applied{};
  if (Retry([&] { return tty_->GetAttributes(descriptor, applied); }) == 0) {
    const std::string data_bits = std::to_string(requested_.data_bits) + " data bits";
    if ((applied.c_cflag & CSIZE) != WordLengthFlag(requested_.data_bits)) {
      Refused(data_bits, "the device keeps another word length");
    }
    const tcflag_t parity_flags = PARENB | PARODD | CMSPAR;
    if ((applied.c_cflag & parity_flags) != ParityFlags(requested_.parity)) {
      Refused(std::string(pc::ParityName(requested_.parity)) + " parity",
              "the device keeps another parity");
    }
    if (((applied.c_cflag & CSTOPB) != 0) != (requested_.stop_bits == 2)) {
      Refused(std::to_string(requested_.stop_bits) +
                  (requested_.stop_bits == 1 ? " stop bit" : " stop bits"),
              "the device keeps another number");
    }
    if (has_speed && rate.baud == requested_.baud && cfgetospeed(&applied) != rate.code) {
      Refused(std::to_string(requested_.baud) + " baud", "the device keeps another speed");
    }
  }
  if (has_speed && rate.baud != requested_.baud) {
    if (const int error =
            Retry([&] { return tty_->SetCustomSpeed(descriptor, requested_.baud); })) {
      if (DeviceWentAway(error)) {
        GoSilent();
      } else {
        Refused(std::to_string(requested_.baud) + " baud", std::strerror(error));
      }
    }
  }
  // What the device runs with now is what line mode switches from and back to: read back,
  // so that an exact rate set beside termios stays as it is.
  line_mode_ = false;
  settings_known_ = !gone_ && Retry([&] { return input_modes_.Load(descriptor); }) == 0;
}

void SerialDevice::Refused(const std::string& setting, const std::string& reason) {
  const std::string text = "cannot set " + setting + ": " + reason;
  // A pseudo-terminal has no word length or parity of its own: the kernel takes CS8 and
  // drops PARENB whatever it is asked. The far end sees the bytes as they were sent.
  if (pseudo_terminal_) {
    Note(text);
    return;
  }
  FailDevice(pc::kDeviceUnavailableStatus, "flashtx: " + label_ + " (" + path_ + "): " + text);
}

void SerialDevice::Note(const std::string& text) {
  if (!notes_.empty()) notes_ += '\n';
  notes_ += text;
}

std::string SerialDevice::TakeNote() {
  return std::exchange(notes_, std::string());
}

void SerialDevice::ApplyBreak(bool on) {
  break_applied_ = on;
  g_open_devices[slot_].break_on = on;
  const int descriptor = fd();
  Retry([&] { return tty_->SetBreak(descriptor, on); });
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
  // Both lines in one request: one write of the UART's MCR, as the PC's driver makes.
  const int bits = kept_modem_bits_ | (dtr_ ? TIOCM_DTR : 0) | (rts_ ? TIOCM_RTS : 0);
  const int descriptor = fd();
  if (const int error = Retry([&] { return tty_->SetModemBits(descriptor, bits); })) {
    if (DeviceWentAway(error)) {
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
  const int descriptor = fd();
  if (const int error = Retry([&] { return tty_->GetModemBits(descriptor, bits); })) {
    if (DeviceWentAway(error)) {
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
  if (known_drained_) {
    known_drained_ = false;
    sending_since_ = tty_->Now();
    bytes_sending_ = 0;
  }
  ++bytes_sending_;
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
  // A line is on its way: from here every byte is read as it comes, so that what arrives while
  // it leaves is known as such. (Left after the write, so as not to hold the line back: what
  // line mode held came before the line's end all the same.)
  if (line_mode_) LeaveLineMode();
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

std::size_t SerialDevice::ReceivedWhileSending() {
  if (!known_drained_ && slot_ >= 0 && !gone_) return received_.size();
  return received_.early();
}

bool SerialDevice::Receive(pc::ReceivedByte& out) {
  if (!received_.Take(out)) return false;
  out.arrived = machine_clock_real_ ? out.arrived - machine_offset_ : 0;
  return true;
}

pc::WaitObject SerialDevice::Waitable() const {
  if (slot_ < 0 || gone_) return {};
  return {fd(), static_cast<short>(POLLIN | (output_length_ == 0 ? 0 : POLLOUT))};
}

void SerialDevice::Pump() {
  if (slot_ < 0 || gone_) return;
  if (output_length_ > 0) WriteQueued();
  if (gone_) return;
  if (!line_mode_) {
    ReadAvailable();
    return;
  }
  const pc::Nanos now = tty_->Now();
  if (now >= next_look_) {
    LookForPartialLine();
    return;
  }
  // A whole line is in, or the program is awake for one (its line feed may have come with the
  // wake-up): a line's bytes came after what was read before.
  if (now >= ready_by_) ready_by_ = pc::kNever;
  const pc::Nanos entered = line_since_;
  const std::size_t before = received_.size();
  ReadAvailable(line_since_);
  if (received_.size() == before) return;
  PlanLook(true);
  if (awaiting_reply_) {
    reply_after_ = now - entered;
    awaiting_reply_ = false;
    ready_by_ = pc::kNever;
  }
}

void SerialDevice::ReadAvailable(pc::Nanos since) {
  const int descriptor = fd();
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t count = read(descriptor, buffer, sizeof buffer);
    if (count > 0) {
      TakeInput(buffer, static_cast<std::size_t>(count), since);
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

void SerialDevice::TakeInput(const std::uint8_t* bytes, std::size_t count, pc::Nanos since) {
  const pc::Nanos now = tty_->Now();
  const pc::Nanos character = requested_.baud != 0 ? requested_.CharacterTime() : 0;
  const bool parity = requested_.parity != pc::Parity::kNone;
  if (since >= 0) line_since_ = now;
  for (std::size_t i = 0; i < count; ++i) {
    // Held back until a line feed or a look: the last byte came just now, each one before
    // it a character time earlier, none before the line mode's start or the last read.
    const pc::Nanos arrived =
        since >= 0 ? std::max(since, now - static_cast<pc::Nanos>(count - 1 - i) * character) : now;
    DecodedByte decoded[2];
    const int given = decoder_.Feed(bytes[i], parity, decoded);
    for (int k = 0; k < given; ++k) received_.Push(decoded[k].value, decoded[k].errors, arrived);
  }
}

void SerialDevice::GoSilent() {
  gone_ = true;
  line_mode_ = false;
  output_length_ = 0;
}

void SerialDevice::Restore() {
  if (slot_ < 0) return;
  RestoreOpenDevice(g_open_devices[slot_]);
  g_open_devices[slot_].in_use = false;
  slot_ = -1;
  gone_ = false;
  line_mode_ = false;
  output_length_ = 0;
  break_applied_ = false;
  modem_applied_ = false;
}

void SerialDevice::EmergencyRestoreAll() {
  for (OpenDevice& device : g_open_devices) RestoreOpenDevice(device);
}

}  // namespace host
