// The host serial device against real pseudo-terminals: the test holds the master (the far
// end of the wire) and a descriptor of the slave to read back what the device set.
#include "host/serial_device.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/serial_device_speed.h"
#include "pc/machine.h"
#include "support/pty.h"

namespace host {
namespace {

using support::Pty;

// Waits until bytes written at the master have reached the slave, then takes them in.
void PumpUntil(SerialDevice& device, int slave_fd) {
  // Polls the test's own descriptor of the slave, not the device's. The result is ignored on
  // purpose: after a second without input Pump runs anyway, so missing bytes show up as a failed
  // comparison and not as a hang.
  pollfd ready{slave_fd, POLLIN, 0};
  poll(&ready, 1, 1000);
  device.Pump();
}

// Takes only what an earlier Pump brought in, until Receive returns false. `errors` may be null;
// otherwise it gains one entry per byte, so both vectors share their indexes.
std::vector<std::uint8_t> ReceiveAll(SerialDevice& device, std::vector<std::uint8_t>* errors) {
  std::vector<std::uint8_t> bytes;
  pc::ReceivedByte received;
  while (device.Receive(received)) {
    bytes.push_back(received.value);
    if (errors) errors->push_back(received.errors);
  }
  return bytes;
}

// Settings belong to the terminal and not to one descriptor, so what the device sets through its
// own descriptor can be read back through the test's. Each case gets a new pseudo-terminal, so no
// setting carries over from the case before.
TEST(SerialDeviceTest, AppliesRawLineSettingsAndRemembersTheRequest) {
  struct Case {
    pc::LineSettings line;
    speed_t speed;
  };
  const Case cases[] = {
      {pc::MakeLine(38400, 7, pc::Parity::kEven, 1), B38400},
      {pc::MakeLine(9600, 8, pc::Parity::kNone, 2), B9600},
      {pc::MakeLine(1200, 7, pc::Parity::kOdd, 1), B1200},
      {pc::MakeLine(115200, 5, pc::Parity::kMark, 2), B115200},
      {pc::MakeLine(110, 6, pc::Parity::kSpace, 1), B110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.Describe());
    Pty pty;
    SerialDevice device("COM1", pty.path());
    device.ApplyLine(c.line);
    ASSERT_TRUE(device.is_open());
    EXPECT_EQ(device.requested(), c.line);

    const termios settings = pty.SlaveSettings();
    EXPECT_EQ(cfgetospeed(&settings), c.speed);
    EXPECT_EQ(cfgetispeed(&settings), c.speed);
    EXPECT_EQ((settings.c_cflag & CSTOPB) != 0, c.line.stop_bits == 2);
    // A pseudo-terminal keeps the odd/even choice though it drops parity itself.
    EXPECT_EQ((settings.c_cflag & PARODD) != 0,
              c.line.parity == pc::Parity::kOdd || c.line.parity == pc::Parity::kMark);
    EXPECT_TRUE(settings.c_cflag & CLOCAL);
    EXPECT_TRUE(settings.c_cflag & CREAD);
    EXPECT_FALSE(settings.c_cflag & CRTSCTS);
    // Each of these flags would alter or swallow data: ICRNL turns a carriage return into a line
    // feed, ISTRIP clears the eighth bit, and IXON takes 0x11 and 0x13 as flow control.
    EXPECT_FALSE(settings.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP));
    EXPECT_FALSE(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(settings.c_oflag & OPOST);
    // With VMIN and VTIME both zero, a raw read returns at once with whatever is there, even
    // nothing, so it cannot block the program.
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(settings.c_cc[VTIME], 0);
    device.Restore();
  }
}

// 115200 / 4 = 28800 has no B constant in termios, so the check goes through ReadSpeed and not
// cfgetospeed. The change to 9600 then shows that a custom rate gives way to a standard one.
TEST(SerialDeviceTest, NonStandardSpeedIsSetExactly) {
  Pty pty;
  SerialDevice device("COM1", pty.path());
  device.ApplyLine(pc::MakeLine(28800, 8, pc::Parity::kNone, 1));  // divisor 4
  EXPECT_EQ(ReadSpeed(pty.slave()), 28800u);
  device.ApplyLine(pc::MakeLine(9600, 8, pc::Parity::kNone, 1));
  EXPECT_EQ(ReadSpeed(pty.slave()), 9600u);
}

TEST(SerialDeviceTest, DivisorZeroKeepsTheSpeed) {
  Pty pty;
  SerialDevice device("COM1", pty.path());
  device.ApplyLine(pc::MakeLine(2400, 8, pc::Parity::kNone, 1));
  // A rate of 0 must not reach termios as B0, which means hang up. The old 2400 stays in force
  // while the rest of the request, here seven data bits, is still taken over.
  device.ApplyLine(pc::MakeLine(0, 7, pc::Parity::kEven, 1));
  const termios settings = pty.SlaveSettings();
  EXPECT_EQ(cfgetospeed(&settings), B2400);
  EXPECT_EQ(device.requested().data_bits, 7);
}

TEST(SerialDeviceTest, BytesTravelBothWaysUnchanged) {
  Pty pty;
  SerialDevice device("COM1", pty.path());
  device.ApplyLine(pc::MakeLine(38400, 7, pc::Parity::kEven, 1));

  const std::string line = "S1130000285F245F2212226A000424290008237C2A\r\n";
  for (char c : line) {
    ASSERT_TRUE(device.ReadyToSend());
    device.Send(static_cast<std::uint8_t>(c));
  }
  // The first look after a byte answers "not yet" without a system call; asking again, as the
  // UART's wait for the last stop bit does, writes the queued line and waits for it.
  EXPECT_FALSE(device.Drained());
  // The order of these two calls matters: the first Drained only answers false, and it is the
  // second that gets the line to the master before ReadAll looks for it.
  EXPECT_TRUE(device.Drained());
  const std::vector<std::uint8_t> sent = pty.ReadAll();
  EXPECT_EQ(std::string(sent.begin(), sent.end()), line);

  // 0xFF and 0x00 pass as data: the device undoes the kernel's marking.
  const std::vector<std::uint8_t> reply = {'S', '0', 0x00, 0xFF, 0xFF, 0x7F, 0xFE, '\n'};
  // Where the kernel marks errors with 0xFF, it doubles a 0xFF that is data, so the two here would
  // be read as four and must come out as two again. The closing line feed also makes the reply
  // readable should the device be waiting in line mode.
  pty.Write(reply);
  EXPECT_EQ(device.Waitable().Valid(), true);
  EXPECT_TRUE(device.Waitable().events & POLLIN);
  PumpUntil(device, pty.slave());
  std::vector<std::uint8_t> errors;
  EXPECT_EQ(ReceiveAll(device, &errors), reply);
  EXPECT_EQ(errors, std::vector<std::uint8_t>(reply.size(), 0));
  EXPECT_EQ(device.overruns(), 0u);
}

// Until ApplyLine opens the device it reports itself ready and drained, so a program that polls it
// does not hang. The 'x' is dropped and not queued: after the opening, only 'y' reaches the
// master.
TEST(SerialDeviceTest, BytesSentBeforeTheLineIsSetUpGoNowhere) {
  Pty pty;
  SerialDevice device("COM1", pty.path());
  EXPECT_TRUE(device.ReadyToSend());
  device.Send('x');
  EXPECT_TRUE(device.Drained());
  EXPECT_FALSE(device.Waitable().Valid());
  device.ApplyLine(pc::MakeLine(9600, 8, pc::Parity::kNone, 1));
  device.Send('y');
  // Queued until the machine finds the descriptor writable.
  EXPECT_TRUE(device.Waitable().events & POLLOUT);
  device.Pump();
  EXPECT_EQ(pty.ReadAll(), std::vector<std::uint8_t>{'y'});
}

TEST(SerialDeviceTest, OutputQueueIsBoundedAndLosesNothing) {
  Pty pty;
  SerialDevice device("COM1", pty.path());
  device.ApplyLine(pc::MakeLine(115200, 8, pc::Parity::kNone, 1));
  // Nobody reads the master: the kernel fills up, then the device's own queue.
  std::size_t sent = 0;
  // The limit of 4,194,304 bytes only ends the loop if the queue never reports itself full; the
  // assertion after it then fails.
  while (device.ReadyToSend() && sent < (1u << 22)) {
    // The letters repeat every 26 bytes (byte 26 is 'A' again), so a lost or swapped byte breaks
    // the sequence at its index.
    device.Send(static_cast<std::uint8_t>('A' + sent % 26));
    ++sent;
  }
  ASSERT_FALSE(device.ReadyToSend());
  EXPECT_TRUE(device.Waitable().events & POLLOUT);
  EXPECT_FALSE(device.Drained());

  std::vector<std::uint8_t> arrived;
  // Each round empties the master, which makes room in the kernel, and Pump then refills it from
  // the device's queue. The cap on rounds turns lost bytes into a failed size check instead of an
  // endless loop.
  for (int round = 0; round < 10000 && arrived.size() < sent; ++round) {
    const std::vector<std::uint8_t> bytes = pty.ReadAll();
    arrived.insert(arrived.end(), bytes.begin(), bytes.end());
    device.Pump();
  }
  ASSERT_EQ(arrived.size(), sent);
  for (std::size_t i = 0; i < sent; ++i) {
    ASSERT_EQ(arrived[i], 'A' + i % 26) << "at " << i;
  }
  EXPECT_TRUE(device.ReadyToSend());
  EXPECT_FALSE(device.Waitable().events & POLLOUT);
  EXPECT_TRUE(device.Drained());
}

TEST(SerialDeviceTest, ReceiveQueueDropsTheOldestAndFlagsTheGap) {
  Pty pty;
  SerialDevice device("COM1", pty.path());
  device.ApplyLine(pc::MakeLine(115200, 8, pc::Parity::kNone, 1));
  // One thousand bytes more than the queue holds, so exactly the first thousand have to go.
  const std::size_t total = SerialDevice::kInputCapacity + 1000;
  std::vector<std::uint8_t> all;
  // The period of 251 is prime and does not line up with buffer sizes. Since 1000 % 251 = 247, the
  // kept bytes must begin with 247, and a wrong number of dropped bytes shifts the pattern.
  for (std::size_t i = 0; i < total; ++i) all.push_back(static_cast<std::uint8_t>(i % 251));
  // Written in pieces with a Pump after each, because the kernel holds only a few thousand bytes
  // for a terminal nobody reads. std::min cuts the last piece to what is left.
  for (std::size_t offset = 0; offset < total; offset += 1000) {
    const std::size_t end = std::min(total, offset + 1000);
    pty.Write(std::vector<std::uint8_t>(all.begin() + offset, all.begin() + end));
    PumpUntil(device, pty.slave());
  }
  // A Pump may run before the whole piece has crossed to the slave, so the stragglers are
  // collected until the line has been quiet for 50 ms.
  pollfd rest{pty.slave(), POLLIN, 0};
  while (poll(&rest, 1, 50) > 0) device.Pump();
  EXPECT_EQ(device.overruns(), 1000u);
  std::vector<std::uint8_t> errors;
  const std::vector<std::uint8_t> kept = ReceiveAll(device, &errors);
  ASSERT_EQ(kept.size(), SerialDevice::kInputCapacity);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), all.begin() + 1000));
  // The overrun flag sits on the first byte after the gap, which is now the oldest one kept; the
  // last byte arrived with nothing missing before it.
  EXPECT_EQ(errors.front(), pc::kRxOverrun);
  EXPECT_EQ(errors.back(), 0);
}

TEST(SerialDeviceTest, PseudoTerminalHasNoModemLinesAndCarriesOn) {
  Pty pty;
  SerialDevice device("COM1", pty.path());
  device.SetModemLines(true, true);  // before open: kept for later
  device.ApplyLine(pc::MakeLine(9600, 8, pc::Parity::kNone, 1));
  EXPECT_FALSE(device.modem_lines_supported());
  device.SetModemLines(true, false);
  device.SetModemLines(false, false);
  // Without real modem lines the device reports CTS, DSR and DCD as on, even after both outputs
  // were switched off, so a program waiting for them can go on.
  EXPECT_EQ(device.ModemStatus(), pc::kModemCts | pc::kModemDsr | pc::kModemDcd);
  device.Send('z');
  device.Pump();
  EXPECT_EQ(pty.ReadAll(), std::vector<std::uint8_t>{'z'});
  EXPECT_FALSE(device.Gone());
}

TEST(SerialDeviceTest, BreakComesAndGoesWithoutHarm) {
  Pty pty;
  SerialDevice device("COM1", pty.path());
  pc::LineSettings line = pc::MakeLine(9600, 8, pc::Parity::kNone, 1);
  // The break is already on in the request that opens the device, so opening and starting the
  // break happen in one ApplyLine.
  line.break_on = true;
  device.ApplyLine(line);
  line.break_on = false;
  device.ApplyLine(line);
  EXPECT_FALSE(device.Gone());
  device.Send('b');
  device.Pump();
  EXPECT_EQ(pty.ReadAll(), std::vector<std::uint8_t>{'b'});
}

TEST(SerialDeviceTest, RestorePutsTheOriginalSettingsBack) {
  Pty pty;
  // Has to be read before ApplyLine, which changes the settings of the same terminal.
  const termios original = pty.SlaveSettings();
  SerialDevice device("COM1", pty.path());
  device.ApplyLine(pc::MakeLine(38400, 7, pc::Parity::kEven, 2));
  // Guards the comparisons below: had the device changed nothing, they would hold without any
  // restore.
  ASSERT_NE(pty.SlaveSettings().c_lflag, original.c_lflag);
  device.Restore();
  device.Restore();  // twice is fine
  EXPECT_FALSE(device.is_open());
  EXPECT_FALSE(device.Waitable().Valid());

  const termios restored = pty.SlaveSettings();
  EXPECT_EQ(restored.c_iflag, original.c_iflag);
  EXPECT_EQ(restored.c_oflag, original.c_oflag);
  EXPECT_EQ(restored.c_cflag, original.c_cflag);
  EXPECT_EQ(restored.c_lflag, original.c_lflag);
  EXPECT_EQ(cfgetospeed(&restored), cfgetospeed(&original));
  EXPECT_EQ(std::vector<cc_t>(restored.c_cc, restored.c_cc + NCCS),
            std::vector<cc_t>(original.c_cc, original.c_cc + NCCS));
}

TEST(SerialDeviceTest, EmergencyRestoreAllPutsBackEveryOpenDevice) {
  Pty first_pty;
  Pty second_pty;
  const termios original = first_pty.SlaveSettings();
  SerialDevice first("COM1", first_pty.path());
  SerialDevice second("COM2", second_pty.path());
  first.ApplyLine(pc::MakeLine(38400, 7, pc::Parity::kEven, 1));
  second.ApplyLine(pc::MakeLine(9600, 8, pc::Parity::kNone, 1));

  // A static call without an object, so it has to find both open devices by itself.
  SerialDevice::EmergencyRestoreAll();
  EXPECT_EQ(first_pty.SlaveSettings().c_lflag, original.c_lflag);
  // The locks are gone with the descriptors.
  SerialDevice again("COM1", first_pty.path());
  // Open returns the error text, and an empty string means success. It would fail here if the
  // first device still held its lock.
  EXPECT_EQ(again.Open(), "");
  // The objects' own restore afterwards is harmless.
  first.Restore();
  second.Restore();
  // The descriptor numbers freed by the emergency restore may already have been reused for
  // `again`, so the late restores must not close by a remembered number.
  EXPECT_EQ(again.Waitable().Valid(), true);
}

TEST(SerialDeviceTest, SecondDeviceOnTheSamePathIsTurnedAway) {
  Pty pty;
  SerialDevice first("COM1", pty.path());
  ASSERT_EQ(first.Open(), "");
  SerialDevice second("COM2", pty.path());
  EXPECT_EQ(second.Open(), "flashtx: COM2 (" + pty.path() +
                               "): Device or resource busy (another program is using it)");
  EXPECT_FALSE(second.is_open());
  first.Restore();
  // A refused Open leaves the object usable: the same `second` succeeds once the first has let go.
  EXPECT_EQ(second.Open(), "");
}

TEST(SerialDeviceTest, OpenFailuresNameThePortThePathAndTheReason) {
  char directory_template[] = "/tmp/flashtx-serial-XXXXXX";
  // mkdtemp writes the unique name over the X's, which is why the template is a writable array and
  // the path is copied only afterwards.
  ASSERT_NE(mkdtemp(directory_template), nullptr);
  const std::string directory = directory_template;
  const std::string plain_file = directory + "/plain";
  const std::string locked_file = directory + "/locked";
  std::fclose(std::fopen(plain_file.c_str(), "w"));
  std::fclose(std::fopen(locked_file.c_str(), "w"));
  chmod(locked_file.c_str(), 0);

  struct Case {
    std::string path;
    std::string message;
    bool needs_permissions;  // root opens anything
  };
  const Case cases[] = {
      {directory + "/ttyUSB9",
       "flashtx: COM1 (" + directory +
           "/ttyUSB9): No such file or directory\nflashtx: 'flashtx --list-ports' lists the serial "
           "devices of this machine",
       false},
      {plain_file,
       "flashtx: COM1 (" + plain_file + "): Inappropriate ioctl for device (not a serial device)",
       false},
      {locked_file,
       "flashtx: COM1 (" + locked_file + "): Permission denied",  // a plain file: no dialout hint
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.needs_permissions && geteuid() == 0) continue;
    SerialDevice device("COM1", c.path);
    EXPECT_EQ(device.Open(), c.message);
    EXPECT_FALSE(device.is_open());
    EXPECT_FALSE(device.Waitable().Valid());
  }
  unlink(plain_file.c_str());
  unlink(locked_file.c_str());
  rmdir(directory.c_str());
}

TEST(SerialDeviceDeathTest, ApplyLineOnAMissingDeviceEndsTheProgram) {
  // The threadsafe style runs the test program afresh for the child instead of continuing from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SerialDevice device("COM1", "/dev/flashtx-no-such-tty");
        device.ApplyLine(pc::MakeLine(9600, 8, pc::Parity::kNone, 1));
      },
      testing::ExitedWithCode(pc::kDeviceUnavailableStatus),
      "flashtx: COM1 \\(/dev/flashtx-no-such-tty\\): No such file or directory");
}

TEST(SerialDeviceTest, ClosedMasterMakesTheLineSilent) {
  Pty pty;
  SerialDevice device("COM1", pty.path());
  device.ApplyLine(pc::MakeLine(38400, 7, pc::Parity::kEven, 1));
  const int descriptor = device.Waitable().fd;
  ASSERT_GE(descriptor, 0);
  pty.CloseMaster();
  // The hang-up reaches the slave a moment later; from then on poll reports it for ever.
  pollfd hangup{descriptor, POLLIN, 0};
  // poll reports a hang-up even though only POLLIN was asked for, so a return of 1 here does not
  // mean data.
  ASSERT_EQ(poll(&hangup, 1, 1000), 1);
  device.Pump();

  EXPECT_TRUE(device.Gone());
  // The descriptor has to be withdrawn, or a machine polling it would wake at once every time.
  EXPECT_FALSE(device.Waitable().Valid());
  pc::ReceivedByte received;
  EXPECT_FALSE(device.Receive(received));
  // Far more bytes than a reply or a line: they must be discarded, since a queue nobody empties
  // would fill up and leave the program waiting for ReadyToSend.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(device.ReadyToSend());
    device.Send('x');
  }
  EXPECT_TRUE(device.Drained());
  device.SetModemLines(true, true);
  // A new line setting must neither reopen the device nor end the program once the far end is
  // gone.
  device.ApplyLine(pc::MakeLine(9600, 8, pc::Parity::kNone, 1));
  device.Pump();
  EXPECT_FALSE(device.Waitable().Valid());
  device.Restore();
}

}  // namespace
}  // namespace host
