#include "station/power_cycle_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "run/platform_options.h"

extern char** environ;

namespace station {

void PowerCycleCommand::Start() {
  if (started_) return;
  started_ = true;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output_to_stderr_) {
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // SIGPIPE is ignored here; the command gets the usual dispositions.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attributes, &no_mask);
  // A session of its own: no controlling terminal to draw on, and a Ctrl-C meant for the run
  // does not cut the switching short.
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
    events_("power-cycle-cmd", std::string("cannot start /bin/sh: ") + std::strerror(result));
    return;
  }
  pid_ = pid;
  events_("power-cycle-cmd",
          "started (pid " + std::to_string(pid) + "): " + EscapeForTerminal(command_));
}

void PowerCycleCommand::Poll() {
  if (pid_ <= 0) return;
  int wait_status = 0;
  const pid_t done = waitpid(pid_, &wait_status, WNOHANG);
  if (done == 0) return;
  pid_ = -1;
  if (done < 0) {
    const int error = errno;
    events_("power-cycle-cmd", std::string("lost: ") + std::strerror(error));
    return;
  }
  if (WIFEXITED(wait_status)) {
    status_ = WEXITSTATUS(wait_status);
    events_("power-cycle-cmd", "exited with status " + std::to_string(*status_));
  } else {
    status_ = 128 + WTERMSIG(wait_status);
    events_("power-cycle-cmd", "ended by signal " + std::to_string(WTERMSIG(wait_status)));
  }
}

}  // namespace station
