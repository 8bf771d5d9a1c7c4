/*
 * Runs the simulated device behind a pseudo-terminal and talks to it as an ordinary serial program
 * would. Open must succeed before slave_path is used; Run then serves the line on a second thread
 * while a Client writes and reads on the test's own. RequestStop has to come before join, and the
 * device's state and the reports are read only after join, when the server thread can no longer
 * change them.
 */
#include "sim/pty_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "sim/srecord_lines.h"

namespace {

// A plain termios client on the slave, like any serial program.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << path;
    SetSpeed(B9600);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  void SetSpeed(speed_t speed) {
    termios settings{};
    ASSERT_EQ(tcgetattr(fd_, &settings), 0);
    // Raw mode turns off echo, which would send the device's replies back to it, and line-feed
    // translation, which would alter the text compared.
    cfmakeraw(&settings);
    cfsetspeed(&settings, speed);
    ASSERT_EQ(tcsetattr(fd_, TCSANOW, &settings), 0);
  }
  void Write(const std::string& text) {
    ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // One line, or what came before five seconds passed.
  std::string ReadLine() {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      pollfd p = {fd_, POLLIN, 0};
      // Each poll waits up to five seconds for the next byte, so a missing reply fails the test
      // instead of hanging it.
      if (poll(&p, 1, 5000) <= 0) break;
      char c;
      // Reading single bytes leaves whatever follows the line feed for the next call.
      if (read(fd_, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }

 private:
  int fd_ = -1;
};

TEST(SimPtyServer, AnswersAResetAndARecordOverAPseudoTerminal) {
  std::string error;
  sim::Options options = sim::ParseOptions("peripheral=12,pace=off", error);
  ASSERT_EQ(error, "");
  sim::PtyServer server(options);
  ASSERT_TRUE(server.Open(error)) << error;
  ASSERT_EQ(server.slave_path().rfind("/dev/pts/", 0), 0u) << server.slave_path();

  bool ran = false;
  std::string run_error;
  std::thread thread([&] { ran = server.Run(run_error); });
  {
    Client client(server.slave_path());
    client.Write("$12GRA61\n");
    EXPECT_EQ(client.ReadLine(), "S0044F4B0061\n");
    // The answered reset moved the device to its transfer line, so the client has to follow before
    // it sends a record.
    client.SetSpeed(B38400);
    const std::string record = sim_test::S1(0x0040, {0x12, 0x34});
    client.Write(record);
    EXPECT_EQ(client.ReadLine(), "S00457410063\n");
    client.Write(record);
    EXPECT_EQ(client.ReadLine(), "S0044F4B0061\n");
  }
  // The client closed the slave; the line stays up for the next one.
  {
    Client again(server.slave_path());
    // Needed again because the constructor sets 9600 while the device is still in its transfer.
    again.SetSpeed(B38400);
    again.Write(sim_test::kS9);
    EXPECT_EQ(again.ReadLine(), "S0044F4B0061\n");
  }
  server.RequestStop();
  thread.join();
  EXPECT_TRUE(ran) << run_error;
  EXPECT_EQ(server.device().FlashAt(0x0041), 0x34);
  EXPECT_EQ(server.device().counters().end_records, 1);
  ASSERT_EQ(server.reports().size(), 1u);
  // The record sent twice and the S9 make three; the reset and its reply are not counted.
  EXPECT_EQ(server.reports()[0].lines, 3);
  EXPECT_EQ(server.reports()[0].replies, 3);
  EXPECT_GT(server.reports()[0].wire_seconds, 0.0);
}

TEST(SimPtyServer, AtAnotherSpeedTheResetIsNotHeard) {
  std::string error;
  sim::PtyServer server(sim::ParseOptions("pace=off", error));
  ASSERT_TRUE(server.Open(error)) << error;
  std::thread thread([&] { server.Run(error); });
  {
    Client client(server.slave_path());
    client.SetSpeed(B19200);
    client.Write("$00GRA5E\n");
    // Had the first been heard, the device would now listen at 38400 and miss this one.
    client.SetSpeed(B9600);
    client.Write("$00GRA5E\n");
    EXPECT_EQ(client.ReadLine(), "S0044F4B0061\n");
  }
  server.RequestStop();
  thread.join();
  // Both lines count as heard, even the one at the wrong speed; only the second is answered.
  EXPECT_EQ(server.device().counters().lines_heard, 2);
  EXPECT_EQ(server.device().counters().resets_answered, 1);
  EXPECT_EQ(server.device().counters().replies_made, 1);
}

}  // namespace
