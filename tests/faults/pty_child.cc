#include "faults/pty_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace faults {

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

PtyChild::~PtyChild() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  for (int fd : {master_, slave_, stderr_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool PtyChild::Start(const std::vector<std::string>& argv, const std::string& cwd,
                     std::string& error) {
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
    error = std::string("openpty: ") + std::strerror(errno);
    return false;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    ::dup2(slave_, 0);
    ::dup2(slave_, 1);
    ::dup2(pipe_fds[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::setenv("TERM", "xterm-256color", 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  stderr_fd_ = pipe_fds[0];
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(stderr_fd_, F_SETFL, ::fcntl(stderr_fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

void PtyChild::Pump(int timeout_ms) {
  pollfd fds[2] = {{master_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) <= 0) return;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) break;
    output_.append(buffer, static_cast<std::size_t>(n));
  }
  for (;;) {
    ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    stderr_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool PtyChild::WaitFor(const std::string& text, double seconds, std::size_t from) {
  const double end = Now() + seconds;
  while (output_.find(text, from) == std::string::npos) {
    Reap(false);
    if (exited_) {
      Pump(0);
      return output_.find(text, from) != std::string::npos;
    }
    if (Now() > end) return false;
    Pump(20);
  }
  return true;
}

void PtyChild::Send(const std::string& bytes) {
  [[maybe_unused]] ssize_t n = ::write(master_, bytes.data(), bytes.size());
}

void PtyChild::Signal(int signal_number) {
  if (pid_ > 0 && !exited_) ::kill(pid_, signal_number);
}

void PtyChild::Resize(int rows, int columns) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  ::ioctl(master_, TIOCSWINSZ, &size);
  Signal(SIGWINCH);
}

void PtyChild::Reap(bool block) {
  if (exited_ || pid_ <= 0) return;
  int status = 0;
  pid_t done = ::wait4(pid_, &status, block ? 0 : WNOHANG, &usage_);
  if (done != pid_) return;
  exited_ = true;
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit_signal_ = WTERMSIG(status);
}

bool PtyChild::WaitExit(double seconds) {
  const double end = Now() + seconds;
  while (!exited_ && Now() < end) {
    Pump(20);
    Reap(false);
  }
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
    Pump(0);
    return false;
  }
  Pump(0);
  return true;
}

bool PtyChild::PressEnterUntilExit(double seconds) {
  const double end = Now() + seconds;
  double next_key = Now();
  while (!exited_ && Now() < end) {
    if (Now() >= next_key) {
      Send("\r");
      next_key = Now() + 0.5;
    }
    Pump(20);
    Reap(false);
  }
  return WaitExit(0.1);
}

double PtyChild::CpuSeconds() const {
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage_.ru_utime) + seconds(usage_.ru_stime);
}

termios PtyChild::Modes() const {
  termios modes{};
  ::tcgetattr(slave_, &modes);
  return modes;
}

}  // namespace faults
