#include "sim/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

struct SpeedEntry {
  speed_t code;
  std::uint32_t baud;
};

constexpr SpeedEntry kSpeeds[] = {
    {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},     {B150, 150},
    {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},   {B1800, 1800},
    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200}, {B38400, 38400},
    {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
};

// Gives 0 for a speed code outside the table.
std::uint32_t SpeedValue(speed_t code) {
  for (const SpeedEntry& entry : kSpeeds) {
    if (entry.code == code) return entry.baud;
  }
  return 0;
}

// A baud rate outside the table falls back to B9600.
speed_t SpeedCode(std::uint32_t baud) {
  for (const SpeedEntry& entry : kSpeeds) {
    if (entry.baud == baud) return entry.code;
  }
  return B9600;
}

// Reads errno, so it has to be called before anything else that could change it.
std::string SystemError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

double Seconds(pc::Nanos nanos) {
  return static_cast<double>(nanos) / pc::kSecond;
}

}  // namespace

PtyServer::PtyServer(const Options& options) : options_(options), device_(options) {}

// Also cleans up after an Open that failed halfway: descriptors still at -1 are skipped, as are
// those ReadHost closed when the device vanished.
PtyServer::~PtyServer() {
  for (int fd : {master_fd_, slave_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

bool PtyServer::Open(std::string& error) {
  // Non-blocking, so that RequestStop, which may run in a signal handler, cannot hang on a full
  // pipe.
  if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = SystemError("pipe");
    return false;
  }
  master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_fd_ < 0) {
    error = SystemError("posix_openpt");
    return false;
  }
  if (::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0) {
    error = SystemError("grantpt/unlockpt");
    return false;
  }
  char name[128];
  if (::ptsname_r(master_fd_, name, sizeof name) != 0) {
    error = SystemError("ptsname");
    return false;
  }
  slave_path_ = name;
  slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_fd_ < 0) {
    error = SystemError(name);
    return false;
  }
  // Raw, or the slave's line discipline would turn every LF into CR LF.
  termios settings{};
  if (::tcgetattr(slave_fd_, &settings) != 0) {
    error = SystemError(name);
    return false;
  }
  ::cfmakeraw(&settings);
  ::cfsetspeed(&settings, SpeedCode(options_.line.baud));
  if (::tcsetattr(slave_fd_, TCSANOW, &settings) != 0) {
    error = SystemError(name);
    return false;
  }
  // With a non-blocking master, a full terminal gives EAGAIN in WriteDue instead of stalling the
  // whole loop.
  int flags = ::fcntl(master_fd_, F_GETFL);
  if (flags < 0 || ::fcntl(master_fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = SystemError("fcntl");
    return false;
  }
  return true;
}

// The byte is never read back, so the pipe stays readable: a stop requested before Run polls, or
// during WaitForHostToRead, is still noticed.
void PtyServer::RequestStop() {
  if (stop_pipe_[1] < 0) return;
  const char note = 's';
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], &note, 1);
}

// Speed and stop bits come from the slave's termios, the rest from the device. If the device
// listens at 38400 7E1 and the host has set 19200, the result is 19200 7N1.
pc::LineSettings PtyServer::HostLine() const {
  termios settings{};
  pc::LineSettings line = device_.Line();
  if (::tcgetattr(slave_fd_, &settings) != 0) return line;
  const std::uint32_t baud = SpeedValue(::cfgetospeed(&settings));
  if (baud != line.baud) line = GeneralResetLine();
  const std::uint8_t stop_bits = (settings.c_cflag & CSTOPB) != 0 ? 2 : 1;
  return pc::MakeLine(baud, line.data_bits, line.parity, stop_bits);
}

bool PtyServer::Run(std::string& error) {
  pc::RealClock clock;
  bool ok = true;
  while (ok) {
    const pc::Nanos now = clock.Now();
    if (vanished_) break;
    if (!WriteDue(now, error)) {
      ok = false;
      break;
    }
    // The transfer is closed only when the queue is empty, so that its last reply still counts in
    // the report.
    if (end_seen_ && out_.empty()) {
      CloseTransfer();
      WriteOutputs();
      end_seen_ = false;
      if (options_.exit_after_transfer) {
        WaitForHostToRead();
        break;
      }
    }

    pollfd fds[2] = {{master_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // POLLOUT is asked for only while blocked; a writable master would otherwise end every wait at
    // once.
    if (write_blocked_) fds[0].events |= POLLOUT;
    timespec timeout{};
    const timespec* wait = nullptr;
    // While blocked, the front byte is already due and would give a zero timeout, so the loop
    // waits for POLLOUT instead of spinning.
    if (!out_.empty() && !write_blocked_) {
      timeout = pc::ToTimespec(std::max<pc::Nanos>(0, out_.front().due - now));
      wait = &timeout;
    }
    if (::ppoll(fds, 2, wait, nullptr) < 0) {
      if (errno == EINTR) continue;
      error = SystemError("poll");
      ok = false;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLOUT) != 0) write_blocked_ = false;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadHost(clock.Now(), error)) {
      ok = false;
    }
  }
  // A transfer cut short by a stop, a failure or a vanished device is still reported; one already
  // closed is not added twice.
  CloseTransfer();
  WriteOutputs();
  return ok;
}

bool PtyServer::ReadHost(pc::Nanos now, std::string& error) {
  std::uint8_t buffer[512];
  ssize_t n = ::read(master_fd_, buffer, sizeof buffer);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return true;
    // The slave we hold keeps the line up; EIO would mean it was hung up under us.
    error = SystemError(slave_path_.c_str());
    return false;
  }
  const pc::LineSettings line = HostLine();
  const pc::Nanos character = line.CharacterTime();
  for (ssize_t i = 0; i < n; ++i) {
    // The host wrote the line at once; on a wire each character follows the one before, and
    // no device can answer a line before it has crossed the wire, paced replies or not.
    const pc::Nanos arrival = std::max(now, last_arrival_) + character;
    last_arrival_ = arrival;
    if (device_.InTransfer()) {
      if (!transfer_open_) {
        transfer_open_ = true;
        transfer_start_ = now;
        current_ = TransferReport{};
        lines_at_start_ = device_.counters().lines_judged;
      }
      current_.wire_seconds += Seconds(character);
    }
    device_.Hear(buffer[i], arrival, line);
    if (device_.Vanished()) {
      // Gone, as a pulled cable: the host's end of the line hangs up.
      vanished_ = true;
      for (int* fd : {&master_fd_, &slave_fd_}) {
        ::close(*fd);
        *fd = -1;
      }
      out_.clear();
      return true;
    }
    if (transfer_open_) current_.lines = device_.counters().lines_judged - lines_at_start_;
    ScheduleReplies();
    if (device_.TakeEndOfTransfer()) {
      end_seen_ = true;
      WriteOutputs();
    }
  }
  return true;
}

// A paced reply starts when the previous one has left. With start 100 ms, out_free_ 104 ms and 1
// ms characters, its bytes are due at 105, 106 and so on. Unpaced or burst bytes are all due at
// reply.start and leave out_free_ alone.
void PtyServer::ScheduleReplies() {
  Reply reply;
  while (device_.TakeReply(reply)) {
    const pc::Nanos character = reply.line.CharacterTime();
    pc::Nanos at = std::max(reply.start, out_free_);
    const bool paced = options_.pace && !reply.burst;
    for (char c : reply.text) {
      if (paced) at += character;
      out_.push_back(OutByte{static_cast<std::uint8_t>(c), paced ? at : reply.start, character,
                             reply.in_transfer});
    }
    if (paced) out_free_ = at;
  }
}

bool PtyServer::WriteDue(pc::Nanos now, std::string& error) {
  if (write_blocked_) return true;
  std::uint8_t buffer[512];
  std::size_t count = 0;
  // Stops at the first byte not yet due, so bytes leave strictly in queue order.
  while (count < out_.size() && count < sizeof buffer && out_[count].due <= now) {
    buffer[count] = out_[count].value;
    ++count;
  }
  if (count == 0) return true;
  ssize_t n = ::write(master_fd_, buffer, count);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      // After EINTR the next pass simply tries again; only EAGAIN has to wait for POLLOUT.
      write_blocked_ = errno == EAGAIN;
      return true;
    }
    error = SystemError(slave_path_.c_str());
    return false;
  }
  // Only the bytes the terminal took are counted and removed; the others stay at the front for the
  // next write.
  for (ssize_t i = 0; i < n; ++i) {
    const OutByte& byte = out_.front();
    if (byte.in_transfer && transfer_open_) {
      current_.wire_seconds += Seconds(byte.character_time);
      if (byte.value == '\n') ++current_.replies;
      current_.wall_seconds = Seconds(now - transfer_start_);
    }
    out_.pop_front();
  }
  if (static_cast<std::size_t>(n) < count) write_blocked_ = true;
  return true;
}

void PtyServer::CloseTransfer() {
  if (!transfer_open_) return;
  reports_.push_back(current_);
  transfer_open_ = false;
}

// Rewrites both files from the start on each call. A failure is only printed, and serving goes on.
void PtyServer::WriteOutputs() {
  if (!options_.flash_out.empty()) {
    int failure = device_.WriteFlashFile(options_.flash_out.c_str());
    if (failure != 0) {
      std::fprintf(stderr, "flashtx-sim: %s: %s\n", options_.flash_out.c_str(),
                   std::strerror(failure));
    }
  }
  if (options_.report.empty()) return;
  FILE* file = std::fopen(options_.report.c_str(), "w");
  if (file == nullptr) {
    std::fprintf(stderr, "flashtx-sim: %s: %s\n", options_.report.c_str(), std::strerror(errno));
    return;
  }
  auto print = [file](const TransferReport& r) {
    std::fprintf(file, "wire_seconds=%.6f wall_seconds=%.6f lines=%d replies=%d\n", r.wire_seconds,
                 r.wall_seconds, r.lines, r.replies);
  };
  for (const TransferReport& r : reports_) print(r);
  // A transfer still open is not in reports_ yet, so its figures so far go last.
  if (transfer_open_) print(current_);
  std::fclose(file);
}

void PtyServer::WaitForHostToRead() {
  // Closing the master hangs the line up and may lose what the host has not read yet: give
  // it up to two seconds to take the last reply. A byte written to the master reaches the
  // slave's input queue only when the kernel's flip-buffer work has run, so a queue that reads
  // empty right after the write may still be waiting for the last character: the reply is
  // taken once the queue has stayed empty for 50 ms.
  constexpr int kPollMilliseconds = 5;
  constexpr int kEmptyPolls = 10;
  int empty = 0;
  // 400 looks of 5 ms make the two seconds; one look that finds bytes waiting starts the empty
  // count again.
  for (int i = 0; i < 400 && empty < kEmptyPolls; ++i) {
    int waiting = 0;
    if (::ioctl(slave_fd_, TIOCINQ, &waiting) != 0) return;
    empty = waiting == 0 ? empty + 1 : 0;
    pollfd stop = {stop_pipe_[0], POLLIN, 0};
    // Serves as the sleep between looks, and a stop request cuts it short.
    if (::poll(&stop, 1, kPollMilliseconds) != 0) return;
  }
}

}  // namespace sim
