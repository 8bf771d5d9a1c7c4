/*
 * Runs the simulator as a forked child with its standard output on a pipe, and later signals and
 * reaps it. Start sets pid_ and out_, and Forget clears them once the child is reaped; until then
 * they count as a running child, even after a Start that returned false while reading the path.
 */
#include "support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace support {

bool SimProcess::Start(const std::vector<std::string>& arguments) {
  Stop();
  path_.clear();
  std::vector<std::string> argv = {FLASHTX_SIM_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  // execv needs the closing null; the pointers lead into argv's strings, which must stay unchanged
  // until then.
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    return false;
  }
  out_ = out[0];
  std::string line;
  for (;;) {
    pollfd ready{out_, POLLIN, 0};
    char c = 0;
    if (::poll(&ready, 1, 10000) <= 0 || ::read(out_, &c, 1) != 1) return false;
    if (c == '\n') break;
    line.push_back(c);
  }
  path_ = line;
  return !path_.empty();
}

int SimProcess::Stop() {
  if (pid_ <= 0) return -1;
  int status = -1;
  ::kill(pid_, SIGTERM);
  if (!ReapWithin(5, status)) {
    ::kill(pid_, SIGKILL);
    if (::waitpid(pid_, &status, 0) != pid_) status = -1;
  }
  Forget();
  return status;
}

int SimProcess::Wait(double seconds) {
  if (pid_ <= 0) return -1;
  int status = -1;
  // Stop's grace time comes on top of `seconds`.
  if (!ReapWithin(seconds, status)) return Stop();
  Forget();
  return status;
}

bool SimProcess::ReapWithin(double seconds, int& status) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // Checked before the deadline, so even zero seconds reaps a child that has already ended.
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) return true;
    if (reaped < 0) {
      status = -1;
      return true;  // not ours to wait for any more
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    ::usleep(10000);
  }
}

void SimProcess::Forget() {
  pid_ = -1;
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

}  // namespace support
