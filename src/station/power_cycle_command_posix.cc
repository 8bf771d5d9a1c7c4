#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "files/shown_text.h"
#include "host/signals.h"
#include "station/power_cycle_command.h"

namespace station {
namespace {

// The keeper's orders, for the emergency restore (read in a signal handler).
std::atomic<int> g_orders{-1};

void KillEverything() {
  const int orders = g_orders.load();
  if (orders >= 0) {
    const char kill_all = 'K';
    [[maybe_unused]] const ssize_t ignored = write(orders, &kill_all, 1);
  }
}

long long NowMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string SignalText(int signal_number) {
  const char* name = sigabbrev_np(signal_number);
  return std::to_string(signal_number) + (name ? std::string(" (SIG") + name + ")" : "");
}

// The keeper's descriptors, placed where the rest of what it inherited is closed above them.
constexpr int kOrdersFd = 3;
constexpr int kReportsFd = 4;
constexpr int kChildEndsFd = 5;

// The children of a process, from every one of its threads.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (!folder) return children;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream list(tasks + "/" + entry->d_name + "/children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  closedir(folder);
  return children;
}

// Every descendant of the keeper, parents before their children.
std::vector<pid_t> Descendants() {
  std::vector<pid_t> found;
  std::vector<pid_t> pending = ChildrenOf(getpid());
  std::set<pid_t> seen;
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (!seen.insert(pid).second) continue;
    found.push_back(pid);
    for (pid_t child : ChildrenOf(pid)) pending.push_back(child);
  }
  return found;
}

// Sends the signal to every descendant of the keeper. The tree is taken whole before the
// first signal: a parent that ends of it hands its children to the keeper (their subreaper),
// out of the place where a walk would look for them. A second look finds what was started
// meanwhile.
void SignalDescendants(int signal_number) {
  std::set<pid_t> signalled;
  for (int pass = 0; pass < 2; ++pass) {
    for (pid_t pid : Descendants()) {
      if (signalled.insert(pid).second) kill(pid, signal_number);
    }
  }
}

void Report(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t ignored = write(kReportsFd, text.data(), text.size());
}

void DefaultSignals() {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) signal(signal_number, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The keeper: starts the shell, tells how it ended, and ends all it started when told to or
// when the program's end of the orders pipe closes (the program is gone, however it died).
[[noreturn]] void Keeper(int orders, int reports, const char* text, bool output_to_stderr) {
  setsid();  // no signal for the program's process group or terminal reaches the keeper
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  DefaultSignals();
  signal(SIGPIPE, SIG_IGN);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    signal(signal_number, SIG_IGN);
  }
  // Out of the way of the three standard descriptors and of each other first.
  orders = fcntl(orders, F_DUPFD_CLOEXEC, 10);
  reports = fcntl(reports, F_DUPFD_CLOEXEC, 10);
  dup3(orders, kOrdersFd, O_CLOEXEC);
  dup3(reports, kReportsFd, O_CLOEXEC);
  // Nothing of the program's (the serial devices, the log, the trace) stays open in here.
  close_range(kReportsFd + 1, ~0U, 0);
  sigset_t child_ends;
  sigemptyset(&child_ends);
  sigaddset(&child_ends, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ends, nullptr);
  if (signalfd(-1, &child_ends, SFD_CLOEXEC | SFD_NONBLOCK) != kChildEndsFd) _exit(127);

  const pid_t keeper = getpid();
  const pid_t shell = fork();
  if (shell == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != keeper) _exit(127);
    setpgid(0, 0);
    DefaultSignals();
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, STDIN_FILENO);
    if (output_to_stderr) {
      dup2(STDERR_FILENO, STDOUT_FILENO);
    } else {
      const int null_out = open("/dev/null", O_WRONLY);
      dup2(null_out, STDOUT_FILENO);
      dup2(null_out, STDERR_FILENO);
    }
    close_range(STDERR_FILENO + 1, ~0U, 0);
    execl("/bin/sh", "sh", "-c", text, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (shell < 0) {
    Report(std::string("nostart ") + std::strerror(errno));
    _exit(0);
  }
  Report("pid " + std::to_string(shell));
  // The keeper holds none of the program's standard streams: a pipe the program's output goes
  // into ends when the program and the command are gone.
  const int null_fd = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
  if (null_fd > 2) close(null_fd);

  bool orders_open = true;
  for (;;) {
    for (;;) {
      int wait_status = 0;
      const pid_t done = waitpid(-1, &wait_status, WNOHANG);
      if (done > 0) {
        if (done != shell) continue;  // something the command left behind
        if (WIFEXITED(wait_status)) Report("exit " + std::to_string(WEXITSTATUS(wait_status)));
        if (WIFSIGNALED(wait_status)) Report("signal " + std::to_string(WTERMSIG(wait_status)));
        continue;
      }
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) {
        // ECHILD: nothing the command started is left.
        Report("gone");
        _exit(0);
      }
      break;
    }
    if (!orders_open) SignalDescendants(SIGKILL);
    pollfd watched[2] = {{kOrdersFd, POLLIN, 0}, {kChildEndsFd, POLLIN, 0}};
    // Without orders, a process that is stuck in the kernel is looked at again soon.
    if (orders_open) {
      poll(watched, 2, -1);
    } else {
      poll(&watched[1], 1, 20);
    }
    if (orders_open && watched[0].revents != 0) {
      char order[16];
      const ssize_t n = read(kOrdersFd, order, sizeof order);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        orders_open = false;
        SignalDescendants(SIGKILL);
      }
      for (ssize_t at = 0; at < n; ++at) {
        if (order[at] == 'T') SignalDescendants(SIGTERM);
        if (order[at] == 'K') SignalDescendants(SIGKILL);
      }
    }
    signalfd_siginfo ended[8];
    while (read(kChildEndsFd, ended, sizeof ended) > 0) {
    }
  }
}

// The shell's words that are no program of their own, and those that begin a compound
// command: exec cannot take them.
bool ShellWord(const std::string& word) {
  static const std::set<std::string> kWords = {
      "!",      "{",        "}",       "case", "do",       "done",  "elif",  "else",
      "esac",   "fi",       "for",     "if",   "in",       "then",  "until", "while",
      ".",      ":",        "break",   "cd",   "continue", "eval",  "exec",  "exit",
      "export", "readonly", "return",  "set",  "shift",    "times", "trap",  "unset",
      "alias",  "bg",       "command", "fg",   "getopts",  "jobs",  "read",  "type",
      "ulimit", "umask",    "unalias", "wait", "local",    "hash",  "pwd"};
  return kWords.count(word) != 0;
}

}  // namespace

struct PowerCycleCommand::Host {
  pid_t keeper = -1;  // until reaped
  int orders = -1;    // to the keeper
  int reports = -1;   // from the keeper
  std::string pending;
};

std::string PowerCycleCommand::ShellText(const std::string& command) {
  // A list, a pipeline, a subshell, a background job or a substitution needs the shell to
  // stay; so does a word it could not exec (a builtin, a keyword, an assignment).
  if (command.find_first_of(";&|()`\n") != std::string::npos) {
    // "2>&1" and ">&2" are redirections of a simple command.
    std::string plain = command;
    for (const char* redirection : {">&", "<&"}) {
      for (std::size_t at; (at = plain.find(redirection)) != std::string::npos;) {
        plain.replace(at, 2, "  ");
      }
    }
    if (plain.find_first_of(";&|()`\n") != std::string::npos) return command;
  }
  std::istringstream words(command);
  std::string first;
  if (!(words >> first) || ShellWord(first) || first.find('=') != std::string::npos ||
      first.find_first_of("'\"\\$") != std::string::npos) {
    return command;
  }
  return "exec " + command;
}

PowerCycleCommand::PowerCycleCommand(std::string command, bool output_to_stderr, Tell tell)
    : command_(std::move(command)),
      output_to_stderr_(output_to_stderr),
      tell_(std::move(tell)),
      host_(std::make_unique<Host>()) {}

PowerCycleCommand::~PowerCycleCommand() {
  End(false);
}

void PowerCycleCommand::Start() {
  if (started_) return;
  started_ = true;
  int orders[2];
  int reports[2];
  if (pipe2(orders, O_CLOEXEC) != 0) {
    tell_("power-cycle-cmd", std::string("cannot start: ") + std::strerror(errno));
    return;
  }
  if (pipe2(reports, O_CLOEXEC) != 0) {
    tell_("power-cycle-cmd", std::string("cannot start: ") + std::strerror(errno));
    close(orders[0]);
    close(orders[1]);
    return;
  }
  const std::string text = ShellText(command_);
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t keeper = fork();
  if (keeper == 0) Keeper(orders[0], reports[1], text.c_str(), output_to_stderr_);
  close(orders[0]);
  close(reports[1]);
  if (keeper < 0) {
    tell_("power-cycle-cmd", std::string("cannot start: ") + std::strerror(errno));
    close(orders[1]);
    close(reports[0]);
    return;
  }
  host_->keeper = keeper;
  host_->orders = orders[1];
  host_->reports = reports[0];
  fcntl(host_->orders, F_SETFL, O_NONBLOCK);
  fcntl(host_->reports, F_SETFL, O_NONBLOCK);
  g_orders.store(host_->orders);
  host::RegisterEmergencyRestore(&KillEverything);
  TakeReports(2000);  // the shell's id, for the event that says it started
}

void PowerCycleCommand::Poll() {
  TakeReports(0);
  if (all_gone_ && host_->keeper > 0) Finished();
}

void PowerCycleCommand::TakeReports(int wait_ms) {
  if (host_->reports < 0) return;
  const long long until = NowMilliseconds() + wait_ms;
  for (;;) {
    char chunk[256];
    ssize_t n;
    while ((n = read(host_->reports, chunk, sizeof chunk)) > 0) host_->pending.append(chunk, n);
    const bool ended = n == 0;
    bool told = false;
    for (std::size_t end; (end = host_->pending.find('\n')) != std::string::npos;) {
      const std::string line = host_->pending.substr(0, end);
      host_->pending.erase(0, end + 1);
      told = true;
      const std::size_t space = line.find(' ');
      const std::string kind = line.substr(0, space);
      const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
      if (kind == "pid") {
        tell_("power-cycle-cmd", "started (pid " + value + "): " + EscapeForTerminal(command_));
      } else if (kind == "nostart") {
        tell_("power-cycle-cmd", "cannot start /bin/sh: " + value);
      } else if (kind == "exit") {
        command_ended_ = true;
        status_ = std::atoi(value.c_str());
        tell_("power-cycle-cmd", "exited with status " + value);
      } else if (kind == "signal") {
        command_ended_ = true;
        signal_ = std::atoi(value.c_str());
        tell_("power-cycle-cmd", "ended by signal " + SignalText(*signal_));
      } else if (kind == "gone") {
        all_gone_ = true;
      }
    }
    if (ended) {
      // The keeper is gone; whatever it did not tell is lost with it.
      if (!all_gone_ && !command_ended_) tell_("power-cycle-cmd", "lost: its keeper ended");
      all_gone_ = true;
      close(host_->reports);
      host_->reports = -1;
      return;
    }
    const long long left = until - NowMilliseconds();
    if (told || all_gone_ || left <= 0) return;
    pollfd watched{host_->reports, POLLIN, 0};
    poll(&watched, 1, static_cast<int>(left));  // a report, the time, or a signal
    if (wait_ms == 0) return;
  }
}

void PowerCycleCommand::Order(char order, const char* signal_name, const std::string& why) {
  tell_("power-cycle-cmd", why + ": " + signal_name + " to all its processes");
  [[maybe_unused]] const ssize_t ignored = write(host_->orders, &order, 1);
}

void PowerCycleCommand::Finished() {
  g_orders.store(-1);
  if (host_->orders >= 0) close(host_->orders);  // the keeper kills whatever is left, and ends
  host_->orders = -1;
  if (host_->reports >= 0) close(host_->reports);
  host_->reports = -1;
  // The keeper ends right after it said that all is gone, or once its orders ended.
  for (int tries = 0; tries < 100; ++tries) {
    const pid_t done = waitpid(host_->keeper, nullptr, WNOHANG);
    if (done == host_->keeper || (done < 0 && errno != EINTR)) break;
    usleep(10000);
  }
  host_->keeper = -1;
}

void PowerCycleCommand::End(bool device_answered) {
  if (host_->keeper <= 0) return;
  const long long begin = NowMilliseconds();
  const long long term_at = begin + (device_answered ? kLeftToFinishMilliseconds : 0);
  const long long kill_at = begin + kEndBoundMilliseconds;
  const long long give_up_at = kill_at + kAfterKillMilliseconds;
  bool told_left = false;
  bool term_sent = false;
  bool kill_sent = false;
  for (;;) {
    TakeReports(0);
    if (all_gone_) break;
    const long long now = NowMilliseconds();
    if (kill_sent && now >= give_up_at) {
      tell_("power-cycle-cmd", "some of its processes are still there after SIGKILL: left behind");
      break;
    }
    if (!kill_sent && now >= kill_at) {
      Order('K', "SIGKILL",
            "still running " + std::to_string(kEndBoundMilliseconds / 1000) +
                " s after the end of the run");
      kill_sent = true;
    } else if (!term_sent && now >= term_at) {
      Order('T', "SIGTERM", told_left ? "still running" : "still running at the end of the run");
      term_sent = true;
    } else if (!term_sent && !told_left) {
      tell_("power-cycle-cmd", "still running at the end of the run: left " +
                                   std::to_string(kLeftToFinishMilliseconds / 1000) +
                                   " s to finish");
      told_left = true;
    }
    const long long next = !term_sent ? term_at : !kill_sent ? kill_at : give_up_at;
    const long long wait = next - NowMilliseconds();
    if (wait > 0) TakeReports(static_cast<int>(wait));
  }
  Finished();
}

}  // namespace station
