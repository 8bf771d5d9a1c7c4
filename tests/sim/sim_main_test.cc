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

#include "sim/srecord_lines.h"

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

TEST(SimMain, ServesATransferAndExitsAfterIt) {
  char dir[] = "/tmp/flashtx-sim-main-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string flash = std::string(dir) + "/flash.bin";
  const std::string report = std::string(dir) + "/report.txt";

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(FLASHTX_SIM_BINARY, "flashtx-sim", "--exit-after-transfer", "--sector", "256",
          ("--flash-out=" + flash).c_str(), "--report", report.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string path = ReadLine(out[0]);
  ASSERT_FALSE(path.empty());
  path.pop_back();

  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  termios settings{};
  ASSERT_EQ(tcgetattr(fd, &settings), 0);
  cfmakeraw(&settings);
  cfsetspeed(&settings, B9600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &settings), 0);

  const auto start = std::chrono::steady_clock::now();
  const std::string reset = "$00GRA5E\n";
  ASSERT_EQ(write(fd, reset.data(), reset.size()), 9);
  EXPECT_EQ(ReadLine(fd), "S0044F4B0061\n");
  // Paced: 9 characters in and 13 out, 9 bits each at 9600 baud, take 20.6 ms at least.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(20600));

  cfsetspeed(&settings, B38400);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &settings), 0);
  const std::string record = sim_test::S1(0x0100, {0xC0, 0xDE});
  const std::string lines[] = {record, record, sim_test::kS9};
  const std::string replies[] = {"S00457410063\n", "S0044F4B0061\n", "S0044F4B0061\n"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(write(fd, lines[i].data(), lines[i].size()), static_cast<ssize_t>(lines[i].size()));
    EXPECT_EQ(ReadLine(fd), replies[i]) << i;
  }

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(fd);
  close(out[0]);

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
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(FLASHTX_SIM_BINARY, "flashtx-sim", "--exit-after-transfer", nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string path = ReadLine(out[0]);
    ASSERT_FALSE(path.empty());
    path.pop_back();
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    termios settings{};
    ASSERT_EQ(tcgetattr(fd, &settings), 0);
    cfmakeraw(&settings);
    cfsetspeed(&settings, B9600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &settings), 0);
    const std::string reset = "$00GRA5E\n";
    ASSERT_EQ(write(fd, reset.data(), reset.size()), 9);
    ASSERT_EQ(ReadLine(fd), "S0044F4B0061\n") << "run " << run;
    cfsetspeed(&settings, B38400);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &settings), 0);
    ASSERT_EQ(write(fd, sim_test::kS9.data(), sim_test::kS9.size()),
              static_cast<ssize_t>(sim_test::kS9.size()));
    EXPECT_EQ(ReadLine(fd), "S0044F4B0061\n") << "run " << run;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(fd);
    close(out[0]);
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
