#include "support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace support {

bool SimProcess::Start(const std::vector<std::string>& arguments) {
  Stop();
  path_.clear();
  std::vector<std::string> argv = {FLASHTX_SIM_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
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
  ::kill(pid_, SIGTERM);
  return Reap();
}

int SimProcess::Wait() {
  if (pid_ <= 0) return -1;
  return Reap();
}

int SimProcess::Reap() {
  int status = 0;
  const pid_t reaped = ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  return reaped > 0 ? status : -1;
}

}  // namespace support
