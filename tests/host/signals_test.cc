// Each case installs the handlers in a child process (a death test), so that the test
// runner's own Ctrl-C and crash handling stay as they were.
#include "host/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "host/terminal.h"
#include "pc/clock.h"
#include "pc/machine.h"
#include "pc/text_screen.h"

namespace host {
namespace {

void WriteFirst() {
  const char text[] = "first ";
  ssize_t written = write(STDERR_FILENO, text, sizeof text - 1);
  (void)written;
}

void WriteSecond() {
  const char text[] = "second";
  ssize_t written = write(STDERR_FILENO, text, sizeof text - 1);
  (void)written;
}

// A signal as a test's parameter, shown by its name when a case fails.
struct Signal {
  int number;
};

void PrintTo(const Signal& signal, std::ostream* out) {
  *out << "SIG" << sigabbrev_np(signal.number) << " (" << signal.number << ")";
}

std::string SignalName(const testing::TestParamInfo<Signal>& info) {
  return sigabbrev_np(info.param.number);
}

class CrashSignalTest : public testing::TestWithParam<Signal> {};

// The restores run once each, in order, and the program still dies of the signal (a core
// dump and the shell's report stay as they would be).
TEST_P(CrashSignalTest, RunsTheEmergencyRestoresAndDiesOfTheSignal) {
  const int signal_number = GetParam().number;
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        RegisterEmergencyRestore(&WriteFirst);
        RegisterEmergencyRestore(&WriteSecond);
        RegisterEmergencyRestore(&WriteFirst);
        raise(signal_number);
        std::_Exit(0);
      },
      testing::KilledBySignal(signal_number), "^first second$");
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashSignalTest,
                         testing::Values(Signal{SIGSEGV}, Signal{SIGBUS}, Signal{SIGABRT},
                                         Signal{SIGFPE}, Signal{SIGILL}, Signal{SIGTRAP},
                                         Signal{SIGSYS}),
                         SignalName);

TEST(CrashHandlerTest, AbortRunsTheEmergencyRestores) {
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        RegisterEmergencyRestore(&WriteFirst);
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "^first $");
}

class ExitSignalTest : public testing::TestWithParam<Signal> {};

// The handler only notes the signal; the machine ends the program at its next window with
// 128 + signal.
TEST_P(ExitSignalTest, EndsTheProgramAtTheMachinesNextWindow) {
  const int signal_number = GetParam().number;
  EXPECT_EXIT(
      {
        pc::Machine machine(std::make_unique<pc::VirtualClock>());
        pc::Machine::SetCurrent(&machine);
        InstallSignalHandlers();
        raise(signal_number);
        WriteFirst();  // the program goes on until its next window
        machine.Window();
        std::_Exit(0);
      },
      testing::ExitedWithCode(128 + signal_number), "^first $");
}

// The exit signals interrupt a blocked system call (no SA_RESTART), so a machine waiting in
// poll gets to its window at once.
TEST_P(ExitSignalTest, InterruptsABlockedCall) {
  const int signal_number = GetParam().number;
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) std::_Exit(2);
        const pthread_t main_thread = pthread_self();
        std::thread sender([main_thread, signal_number] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          pthread_kill(main_thread, signal_number);
        });
        char byte = 0;
        const ssize_t got = read(pipe_fds[0], &byte, 1);
        const bool interrupted = got < 0 && errno == EINTR;
        sender.join();
        std::_Exit(interrupted ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitSignalTest,
                         testing::Values(Signal{SIGINT}, Signal{SIGTERM}, Signal{SIGHUP},
                                         Signal{SIGQUIT}),
                         SignalName);

// A program that does not get to a window (stuck in a loop) still ends at the third Ctrl-C.
TEST(ExitSignalHandlerTest, ThirdSignalEndsTheProgramAtOnce) {
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        RegisterEmergencyRestore(&WriteFirst);
        raise(SIGINT);
        raise(SIGINT);
        raise(SIGINT);
        std::_Exit(0);
      },
      testing::ExitedWithCode(128 + SIGINT), "^first $");
}

TEST(SignalsTest, BrokenPipeIsAnErrorNotADeath) {
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) std::_Exit(2);
        close(pipe_fds[0]);
        const ssize_t written = write(pipe_fds[1], "x", 1);
        std::_Exit(written < 0 && errno == EPIPE ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// SIGWINCH reaches the open terminal, which takes its new size at the next render.
TEST(SignalsTest, WindowChangeReachesTheTerminal) {
  EXPECT_EXIT(
      {
        setenv("LC_ALL", "C.UTF-8", 1);
        int master = -1;
        int slave = -1;
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) std::_Exit(2);
        std::string error;
        auto terminal = Terminal::OpenOn(slave, "xterm", error);
        if (!terminal) std::_Exit(3);
        InstallSignalHandlers();
        pc::TextScreen screen;
        terminal->Render(screen);
        size.ws_row = 20;
        size.ws_col = 60;
        ioctl(master, TIOCSWINSZ, &size);
        const bool before = terminal->Columns() == 80;
        raise(SIGWINCH);
        terminal->Render(screen);
        const bool after = terminal->Columns() == 60 && terminal->Rows() == 20;
        terminal->Restore();
        std::_Exit(before && after ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace host
