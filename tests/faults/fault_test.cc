// The real flashtx in a pseudo-terminal against flashtx-sim on another, under the faults of a
// bench: the device going away, a hostile device, signals in every phase, a second instance on
// the same device, and a terminal resized during the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "faults/pty_child.h"
#include "support/default_setup.h"
#include "support/folder_test.h"
#include "support/sim_process.h"
#include "support/srecord_image.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr double kSlowdown = 3;
constexpr long kMemoryLimitKilobytes = 512 * 1024;
#else
constexpr double kSlowdown = 1;
constexpr long kMemoryLimitKilobytes = 64 * 1024;
#endif

// An image of `records` 16-byte records, from address 0 on (wrapping in the 64 KiB flash).
std::string Image(int records) {
  return srecord_image::SixteenByteRecords(records, "\n") + "S9030000FC\n";
}

// flashtx-sim with the given options, stopped at the end of the test.
using Sim = support::SimProcess;

class FaultTest : public support::FolderTest {
 protected:
  FaultTest() : FolderTest("faults") {}

  // BOOT.ppr with `records` records and the default setup; the image's path.
  std::string WriteImage(int records) {
    WriteFile("BOOT.ppr", Image(records));
    WriteFile("BOOT.cfg", support::kDefaultSetupFile);
    return (folder_ / "BOOT.ppr").string();
  }
  void StartFlashtx(faults::PtyChild& child, const std::string& device,
                    std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {FLASHTX_BINARY, "--com1", device, "BOOT.ppr"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(child.Start(argv, folder_.string(), error)) << error;
  }
};

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A device that goes away (an unplugged adapter) ends the run at once, with the terminal given
// back: nothing more can reach it, and no try is left to wait for.
TEST_F(FaultTest, DeviceThatVanishesMidTransferEndsTheRunAtOnce) {
  WriteImage(200);
  Sim sim({"--vanish-at=20"});
  ASSERT_FALSE(sim.path().empty());
  faults::PtyChild flashtx(45 * kSlowdown);
  StartFlashtx(flashtx, sim.path());
  ASSERT_TRUE(flashtx.WaitFor("LINE NUMBER", 30 * kSlowdown)) << flashtx.Describe();
  const double transfer_start = Seconds();
  ASSERT_TRUE(flashtx.WaitExit(10 * kSlowdown)) << flashtx.Describe();
  // The transfer of 20 lines and one reply time at most.
  EXPECT_LT(Seconds() - transfer_start, 3.0 * kSlowdown);
  EXPECT_EQ(flashtx.exit_code(), 74) << flashtx.Describe();
  EXPECT_EQ(flashtx.output().find("TIMEOUT ERROR"), std::string::npos) << flashtx.Describe();
  EXPECT_LT(flashtx.CpuSeconds(), 1.5 * kSlowdown) << "the wait spun";
  std::printf("vanish: cpu %.3f s, peak %ld KiB\n", flashtx.CpuSeconds(), flashtx.PeakKilobytes());
}

// Every one of these spoils each reply the host judges, so each line's five tries run out:
// rubbish ahead of the reply moves its checksum digits, a NUL ends the line the host reads,
// and in CR LF replies the CR counts into the reply's length, so the checksum covers the
// pair that should be the checksum.
struct HostileCase {
  const char* name;
  const char* option;
  int exit_status;  // kAnyEnding: how far a flood gets depends on the machine's speed
};
constexpr int kAnyEnding = -1;

// A failing case is reported by its name.
void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << c.name;
}

class HostileDeviceTest : public FaultTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileDeviceTest, RunEndsByTheProtocolsRulesWithBoundedMemory) {
  WriteImage(40);
  Sim sim({GetParam().option});
  ASSERT_FALSE(sim.path().empty());
  // Some 4 s on a quiet machine.
  faults::PtyChild flashtx(60 * kSlowdown);
  StartFlashtx(flashtx, sim.path());
  ASSERT_TRUE(flashtx.PressEnterUntilExit(60 * kSlowdown)) << flashtx.Describe();
  if (GetParam().exit_status == kAnyEnding) {
    // Complete, out of tries, or a device error: the endings of a transfer.
    EXPECT_TRUE(flashtx.exit_code() >= 0 && flashtx.exit_code() <= 2) << flashtx.Describe();
  } else {
    EXPECT_EQ(flashtx.exit_code(), GetParam().exit_status) << flashtx.Describe();
  }
  EXPECT_EQ(flashtx.exit_signal(), 0) << flashtx.Describe();
  EXPECT_LT(flashtx.PeakKilobytes(), kMemoryLimitKilobytes);
  std::printf("hostile %s: exit %d, cpu %.3f s, peak %ld KiB\n", GetParam().name,
              flashtx.exit_code(), flashtx.CpuSeconds(), flashtx.PeakKilobytes());
}

INSTANTIATE_TEST_SUITE_P(
    Devices, HostileDeviceTest,
    ::testing::Values(HostileCase{"RandomBytes", "--noise=8", 1},
                      HostileCase{"LongLineWithoutLineFeed", "--long-line=5000", 1},
                      HostileCase{"NulBytes", "--nul=4", 1},
                      HostileCase{"FloodWhileHostSends", "--flood=200000", kAnyEnding},
                      HostileCase{"CrLfReplies", "--crlf", 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct SignalCase {
  const char* name;
  int signal_number;
  const char* phase;  // editor, connection, transfer
};

// A failing case is reported by its name.
void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << c.name;
}

class SignalTest : public FaultTest, public ::testing::WithParamInterface<SignalCase> {};

bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST_P(SignalTest, TerminalAndDeviceAreRestoredAndTheStatusTellsTheSignal) {
  const SignalCase& c = GetParam();
  const std::string phase = c.phase;
  WriteImage(phase == "transfer" ? 3000 : 5);
  Sim sim({phase == "connection" ? "--silent-resets=all" : "--latency=2ms"});
  ASSERT_FALSE(sim.path().empty());
  termios device_before{};
  {
    const int fd = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::tcgetattr(fd, &device_before), 0);
    ::close(fd);
  }
  faults::PtyChild flashtx(45 * kSlowdown);
  const termios terminal_before = [&] {
    StartFlashtx(flashtx, sim.path(),
                 phase == "editor" ? std::vector<std::string>{"/s"} : std::vector<std::string>{});
    return flashtx.Modes();
  }();
  const char* marker = phase == "editor"       ? "<DELETE>"
                       : phase == "connection" ? "SENDING A RESET"
                                               : "LINE NUMBER";
  ASSERT_TRUE(flashtx.WaitFor(marker, 30 * kSlowdown)) << flashtx.Describe();
  const std::size_t before_signal = flashtx.output().size();
  flashtx.Signal(c.signal_number);
  ASSERT_TRUE(flashtx.WaitExit(5 * kSlowdown)) << flashtx.Describe();
  EXPECT_EQ(flashtx.exit_code(), 128 + c.signal_number) << flashtx.Describe();

  const termios terminal_after = flashtx.Modes();
  EXPECT_TRUE(terminal_after.c_lflag & ECHO);
  EXPECT_TRUE(terminal_after.c_lflag & ICANON);
  EXPECT_TRUE(SameModes(terminal_before, terminal_after)) << "the terminal's modes changed";
  const std::string tail = flashtx.output().substr(before_signal);
  EXPECT_NE(tail.find("\033[2J"), std::string::npos) << "the screen was not cleared";
  // The editor and the transfer hide the cursor; the way out shows it again.
  if (phase != "connection") {
    EXPECT_NE(tail.find("\033[?25h"), std::string::npos) << "the cursor was left hidden";
  }

  const int fd = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios device_after{};
  ASSERT_EQ(::tcgetattr(fd, &device_after), 0);
  EXPECT_TRUE(SameModes(device_before, device_after)) << "the device's termios changed";
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the device is still locked";
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Phases, SignalTest,
                         ::testing::Values(SignalCase{"IntInEditor", SIGINT, "editor"},
                                           SignalCase{"TermInEditor", SIGTERM, "editor"},
                                           SignalCase{"HupInEditor", SIGHUP, "editor"},
                                           SignalCase{"IntInConnection", SIGINT, "connection"},
                                           SignalCase{"TermInConnection", SIGTERM, "connection"},
                                           SignalCase{"HupInConnection", SIGHUP, "connection"},
                                           SignalCase{"IntInTransfer", SIGINT, "transfer"},
                                           SignalCase{"TermInTransfer", SIGTERM, "transfer"},
                                           SignalCase{"HupInTransfer", SIGHUP, "transfer"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, SecondInstanceOnTheSameDeviceIsRefusedWhileTheFirstGoesOn) {
  WriteImage(400);
  Sim sim({"--latency=1ms"});
  ASSERT_FALSE(sim.path().empty());
  faults::PtyChild first(120 * kSlowdown);
  StartFlashtx(first, sim.path());
  ASSERT_TRUE(first.WaitFor("LINE NUMBER", 30 * kSlowdown)) << first.Describe();
  faults::PtyChild second(20 * kSlowdown);
  StartFlashtx(second, sim.path());
  ASSERT_TRUE(second.WaitExit(10 * kSlowdown)) << second.Describe();
  EXPECT_EQ(second.exit_code(), 74) << second.Describe();
  EXPECT_NE(second.standard_error().find(sim.path()), std::string::npos) << second.Describe();
  ASSERT_TRUE(first.PressEnterUntilExit(60 * kSlowdown)) << first.Describe();
  EXPECT_EQ(first.exit_code(), 0) << first.Describe();
  EXPECT_NE(first.output().find("FILE TRANSFER COMPLETE"), std::string::npos);
}

TEST_F(FaultTest, ResizeDuringTheTransferShowsTheNoticeAndRestoresTheScreen) {
  WriteImage(600);
  Sim sim({"--latency=1ms"});
  ASSERT_FALSE(sim.path().empty());
  faults::PtyChild flashtx(150 * kSlowdown);
  StartFlashtx(flashtx, sim.path());
  ASSERT_TRUE(flashtx.WaitFor("LINE NUMBER", 30 * kSlowdown)) << flashtx.Describe();
  std::size_t mark = flashtx.output().size();
  flashtx.Resize(20, 60);
  EXPECT_TRUE(flashtx.WaitFor("at least 80x24", 5 * kSlowdown, mark)) << flashtx.Describe();
  mark = flashtx.output().size();
  flashtx.Resize(25, 80);
  // Back at full size the whole screen is drawn again, its labels included.
  EXPECT_TRUE(flashtx.WaitFor("TRANSMISSION BUFFER", 5 * kSlowdown, mark)) << flashtx.Describe();
  EXPECT_TRUE(flashtx.WaitFor("LINE NUMBER", 5 * kSlowdown, mark)) << flashtx.Describe();
  ASSERT_TRUE(flashtx.PressEnterUntilExit(90 * kSlowdown)) << flashtx.Describe();
  EXPECT_EQ(flashtx.exit_code(), 0) << flashtx.Describe();
}

}  // namespace
