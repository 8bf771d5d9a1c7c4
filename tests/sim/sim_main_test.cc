// flashtx-sim as a child process: the path on its first line, a paced exchange, and its exit
// after the transfer with the flash file and the report written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "sim/srecord_lines.h"
#include "support/sim_process.h"

#ifdef FLASHTX_SIM_BINARY

namespace {

std::string ReadLine(int fd) {
  std::string line;
  while (line.empty() || line.back() != '\n') {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    char c;
    if (read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

std::string Contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// flashtx-sim run with `options`, and the device whose path it printed, opened raw at 9600 baud.
struct Sim {
  Sim() = default;
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;
  ~Sim() {
    if (fd >= 0) close(fd);
  }
  support::SimProcess process;
  int fd = -1;  // the device
  termios settings{};
};

void StartSim(const std::vector<std::string>& options, Sim& sim) {
  ASSERT_TRUE(sim.process.Start(options));
  const std::string& path = sim.process.path();

  sim.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(sim.fd, 0) << path;
  ASSERT_EQ(tcgetattr(sim.fd, &sim.settings), 0);
  cfmakeraw(&sim.settings);
  cfsetspeed(&sim.settings, B9600);
  ASSERT_EQ(tcsetattr(sim.fd, TCSANOW, &sim.settings), 0);
}

void SetSpeed(Sim& sim, speed_t speed) {
  cfsetspeed(&sim.settings, speed);
  ASSERT_EQ(tcsetattr(sim.fd, TCSANOW, &sim.settings), 0);
}

// Waits for the simulator to end by itself, with exit status 0.
void ExpectCleanExit(Sim& sim) {
  const int status = sim.process.Wait();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(sim.fd);
  sim.fd = -1;
}

TEST(SimMain, ServesATransferAndExitsAfterIt) {
  char dir[] = "/tmp/flashtx-sim-main-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string flash = std::string(dir) + "/flash.bin";
  const std::string report = std::string(dir) + "/report.txt";

  Sim sim;
  ASSERT_NO_FATAL_FAILURE(StartSim(
      {"--exit-after-transfer", "--sector", "256", "--flash-out=" + flash, "--report", report},
      sim));

  const auto start = std::chrono::steady_clock::now();
  const std::string reset = "$00GRA5E\n";
  ASSERT_EQ(write(sim.fd, reset.data(), reset.size()), 9);
  EXPECT_EQ(ReadLine(sim.fd), "S0044F4B0061\n");
  // Paced: 9 characters in and 13 out, 9 bits each at 9600 baud, take 20.6 ms at least.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(20600));

  ASSERT_NO_FATAL_FAILURE(SetSpeed(sim, B38400));
  const std::string record = sim_test::S1(0x0100, {0xC0, 0xDE});
  const std::string lines[] = {record, record, sim_test::kS9};
  const std::string replies[] = {"S00457410063\n", "S0044F4B0061\n", "S0044F4B0061\n"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(write(sim.fd, lines[i].data(), lines[i].size()),
              static_cast<ssize_t>(lines[i].size()));
    EXPECT_EQ(ReadLine(sim.fd), replies[i]) << i;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(sim));

  EXPECT_EQ(Contents(flash), "\xC0\xDE");
  const std::string text = Contents(report);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("wire_seconds=0\\.0[0-9]{5} wall_seconds=[0-9.]+ lines=3 replies=3\n")))
      << text;
  std::remove(flash.c_str());
  std::remove(report.c_str());
  rmdir(dir);
}

// The device ends right after its last reply, with nothing else to write first: the host
// still gets the whole reply, its line feed included, however soon it reads.
TEST(SimMain, TheLastReplyReachesTheHostBeforeTheDeviceEnds) {
  for (int run = 0; run < 10; ++run) {
    Sim sim;
    ASSERT_NO_FATAL_FAILURE(StartSim({"--exit-after-transfer"}, sim));
    const std::string reset = "$00GRA5E\n";
    ASSERT_EQ(write(sim.fd, reset.data(), reset.size()), 9);
    ASSERT_EQ(ReadLine(sim.fd), "S0044F4B0061\n") << "run " << run;
    ASSERT_NO_FATAL_FAILURE(SetSpeed(sim, B38400));
    ASSERT_EQ(write(sim.fd, sim_test::kS9.data(), sim_test::kS9.size()),
              static_cast<ssize_t>(sim_test::kS9.size()));
    EXPECT_EQ(ReadLine(sim.fd), "S0044F4B0061\n") << "run " << run;
    ASSERT_NO_FATAL_FAILURE(ExpectCleanExit(sim));
    if (HasFailure()) break;
  }
}

TEST(SimMain, RejectsABadOption) {
  const std::string command = std::string(FLASHTX_SIM_BINARY) + " --latency 5 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256] = {};
  const std::size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
  const int status = pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(
      std::string(buffer, n).find("flashtx-sim: bad value \"5\" for simulator option latency"),
      std::string::npos);
}

}  // namespace

#endif
