// The whole serial stack on the real clock against a real pseudo-terminal: the BIOS line
// set-up, the divisor for 38400 baud, the driver under interrupts and the host serial device
// on the slave, with the test holding the master as the far end of the wire.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "host/serial_device.h"
#include "pc/cpu.h"
#include "pc/machine.h"
#include "run/system_state.h"
#include "serial/port_profile.h"
#include "serial/serial_driver.h"
#include "serial/tick_timer.h"
#include "setup/setup_record.h"
#include "support/virtual_pc.h"

namespace {

class PtyPair {
 public:
  PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (name == nullptr) return;
    slave_path_ = name;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Held open by the test to read back the settings: opened before the device takes its
    // exclusive lock.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  }
  ~PtyPair() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  const std::string& slave_path() const { return slave_path_; }
  int slave() const { return slave_; }

  // Reads at the master until a line feed arrives or two seconds pass.
  std::string ReadLine() {
    std::string text;
    for (int round = 0; round < 200 && text.find('\n') == std::string::npos; ++round) {
      pollfd ready{master_, POLLIN, 0};
      if (poll(&ready, 1, 10) <= 0) continue;
      char buffer[256];
      const ssize_t count = read(master_, buffer, sizeof buffer);
      if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  }
  bool Write(const std::string& text) {
    return write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

TEST(PtyLinkTest, ALineOut7E1At38400AndAReplyBack) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok()) << "no pseudo-terminal: " << std::strerror(errno);

  pc::Machine machine(std::make_unique<pc::RealClock>());
  pc::Machine::SetCurrent(&machine);
  machine.SetFailHandler(&ThrowMachineFailure);
  ResetSystemState();
  auto device = std::make_unique<host::SerialDevice>("COM1", pty.slave_path());
  host::SerialDevice& com1 = *device;
  machine.AttachSerial(0, std::move(device));
  std::strcpy(SetupRecord[kPortField], "0");

  pc::BiosSerialInit(0, 0xFA);
  SetBaud38400();
  OpenPort(0, '\n');
  EnableUartInterrupts();
  ASSERT_TRUE(com1.is_open());

  static char line[] = "S1130000285F245F2212226A000424290008237C2A\n";
  SendLine(line);
  while (TransmitIdle == 0) pc::WaitForInterrupt();
  EXPECT_EQ(pty.ReadLine(), line);

  ASSERT_TRUE(pty.Write("S0044F4B0061\n"));
  char reply[kReceiveBufferSize];
  TimeoutTicks = 37;  // two seconds
  std::int16_t got = 0;
  while ((got = PollLine(reply)) == 0 && TimeoutTicks != 0) pc::WaitForInterrupt();
  EXPECT_EQ(got, -1);
  EXPECT_STREQ(reply, "S0044F4B0061\n");

  // What the host applied: the speed reads back from the pty; word length and parity, which a
  // pseudo-terminal does not keep, are checked in what the device asked for.
  termios applied{};
  ASSERT_EQ(tcgetattr(pty.slave(), &applied), 0);
  EXPECT_EQ(cfgetospeed(&applied), B38400);
  EXPECT_EQ(cfgetispeed(&applied), B38400);
  EXPECT_EQ(applied.c_cflag & CSTOPB, 0u) << "one stop bit";
  // Between lines the device waits in line mode: no echo, no signals, and no byte but the
  // line feed means anything.
  EXPECT_EQ(applied.c_lflag & (ECHO | ISIG | IEXTEN), 0u) << "no echo, no signals";
  EXPECT_NE(applied.c_lflag & ICANON, 0u) << "line mode between lines";
  for (const int special : {VEOF, VEOL, VEOL2, VERASE, VKILL, VINTR, VQUIT, VSUSP}) {
    EXPECT_EQ(applied.c_cc[special], _POSIX_VDISABLE) << "special character " << special;
  }
  EXPECT_EQ(applied.c_oflag & OPOST, 0u) << "no output processing";
  EXPECT_EQ(com1.requested().baud, 38400u);
  EXPECT_EQ(com1.requested().data_bits, 7);
  EXPECT_EQ(com1.requested().parity, pc::Parity::kEven);
  EXPECT_EQ(com1.requested().stop_bits, 1);

  ClosePort();
  machine.RestoreHost();
  pc::Machine::SetCurrent(nullptr);
}

}  // namespace
