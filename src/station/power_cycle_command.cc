#include "station/power_cycle_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/signals.h"
#include "run/platform_options.h"

extern char** environ;

namespace station {
namespace {

// The group of the command that runs, for the emergency restore (read in a signal handler).
std::atomic<pid_t> g_running_group{0};

void KillRunningGroup() {
  const pid_t group = g_running_group.load();
  if (group > 0) kill(-group, SIGKILL);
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

}  // namespace

PowerCycleCommand::PowerCycleCommand(std::string command, bool output_to_stderr, Tell tell)
    : command_(std::move(command)), output_to_stderr_(output_to_stderr), tell_(std::move(tell)) {}

PowerCycleCommand::~PowerCycleCommand() {
  End(false);
}

void PowerCycleCommand::Start() {
  if (started_) return;
  started_ = true;
  // What the shell leaves behind when it ends comes to this process rather than to init, so
  // that End can reap it and knows when the last of it is gone.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  host::RegisterEmergencyRestore(&KillRunningGroup);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output_to_stderr_) {
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // SIGPIPE and SIGXFSZ are ignored here; the command gets the usual dispositions.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attributes, &no_mask);
  // A session of its own: no controlling terminal to draw on, a Ctrl-C meant for the run does
  // not cut the switching short, and its process group is its own to end.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  char shell[] = "/bin/sh";
  char dash_c[] = "-c";
  char* argv[] = {shell, dash_c, command_.data(), nullptr};
  pid_t pid = -1;
  const int result = posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    tell_("power-cycle-cmd", std::string("cannot start /bin/sh: ") + std::strerror(result));
    return;
  }
  pid_ = pid;
  group_ = pid;  // the leader of its session and group
  g_running_group.store(group_);
  tell_("power-cycle-cmd",
        "started (pid " + std::to_string(pid) + "): " + EscapeForTerminal(command_));
}

void PowerCycleCommand::Poll() {
  ReapGroup();
  if (group_ > 0 && pid_ <= 0 && GroupGone()) {
    group_ = -1;
    g_running_group.store(0);
  }
}

void PowerCycleCommand::ReapGroup() {
  if (group_ <= 0) return;
  for (;;) {
    int wait_status = 0;
    const pid_t done = waitpid(-group_, &wait_status, WNOHANG);
    if (done == 0) return;
    if (done < 0) {
      // ECHILD: no child of this process is left in the group.
      if (errno == EINTR) continue;
      if (pid_ > 0) {
        tell_("power-cycle-cmd", std::string("lost: ") + std::strerror(errno));
        pid_ = -1;
      }
      return;
    }
    if (done != pid_) continue;  // something the shell left behind
    pid_ = -1;
    if (WIFEXITED(wait_status)) {
      status_ = WEXITSTATUS(wait_status);
      tell_("power-cycle-cmd", "exited with status " + std::to_string(*status_));
    } else if (WIFSIGNALED(wait_status)) {
      signal_ = WTERMSIG(wait_status);
      tell_("power-cycle-cmd", "ended by signal " + SignalText(*signal_));
    }
  }
}

bool PowerCycleCommand::GroupGone() const {
  // Every child of the group is reaped by now; whatever answers is alive.
  return kill(-group_, 0) != 0 && errno == ESRCH;
}

void PowerCycleCommand::SignalGroup(int signal_number, const char* why) {
  tell_("power-cycle-cmd",
        std::string(why) + ": SIG" + sigabbrev_np(signal_number) + " to its process group");
  kill(-group_, signal_number);
}

void PowerCycleCommand::End(bool device_answered) {
  if (group_ <= 0) return;
  // SIGCHLD is blocked while End waits, so that a child's end between the reaping and the
  // wait stays pending and ends the wait (its default action would discard it).
  sigset_t child, saved;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child, &saved);

  const long long begin = NowMilliseconds();
  const long long term_at = begin + (device_answered ? kLeftToFinishMilliseconds : 0);
  const long long kill_at = begin + kEndBoundMilliseconds;
  const long long give_up_at = kill_at + kAfterKillMilliseconds;
  bool told_left = false;
  bool term_sent = false;
  bool kill_sent = false;
  for (;;) {
    ReapGroup();
    if (pid_ <= 0 && GroupGone()) break;
    const long long now = NowMilliseconds();
    if (kill_sent && now >= give_up_at) {
      tell_("power-cycle-cmd", "its process group is still there after SIGKILL: left behind");
      break;
    }
    if (!kill_sent && now >= kill_at) {
      SignalGroup(SIGKILL, ("still running " + std::to_string(kEndBoundMilliseconds / 1000) +
                            " s after the end of the run")
                               .c_str());
      kill_sent = true;
    } else if (!term_sent && now >= term_at) {
      SignalGroup(SIGTERM, told_left ? "still running" : "still running at the end of the run");
      term_sent = true;
    } else if (!term_sent && !told_left) {
      tell_("power-cycle-cmd", "still running at the end of the run: left " +
                                   std::to_string(kLeftToFinishMilliseconds / 1000) +
                                   " s to finish");
      told_left = true;
    }
    const long long next = !term_sent ? term_at : !kill_sent ? kill_at : give_up_at;
    const long long wait = next - NowMilliseconds();
    if (wait > 0) {
      const timespec timeout{static_cast<time_t>(wait / 1000),
                             static_cast<long>(wait % 1000) * 1000000};
      sigtimedwait(&child, nullptr, &timeout);  // a child's end, the time, or another signal
    }
  }
  group_ = -1;
  g_running_group.store(0);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace station
