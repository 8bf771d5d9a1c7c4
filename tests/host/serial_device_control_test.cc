// The host serial device's requests of a tty, watched through a recording TtyControl on a real
// pseudo-terminal: the record can make the device look like a real UART or a USB adapter, keep
// its transmitter busy, and refuse line settings, as such drivers do.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host/serial_device.h"
#include "host/serial_device_tty.h"
#include "host/wire_trace.h"
#include "pc/cpu.h"
#include "pc/machine.h"
#include "serial/serial_driver.h"
#include "support/pty.h"
#include "support/virtual_pc.h"

namespace host {
namespace {

constexpr int kOut2 = 0x4000;  // TIOCM_OUT2: the 8250 driver keeps it on for the interrupt

// Forwards to the system's calls on the pseudo-terminal, except what a test sets otherwise;
// records each request in `log`.
class RecordingTty final : public TtyControl {
 public:
  // --- what the driver does ---
  bool pseudo_terminal = false;           // false: a real UART's driver
  int line_status_error = 0;              // ENOTTY: a USB adapter without TIOCSERGETLSR
  int busy_looks = 0;                     // TIOCSERGETLSR answers "busy" this often first
  std::deque<int> output_queue;           // TIOCOUTQ answers; the last one stays
  std::deque<int> set_attributes_errors;  // tcsetattr answers before it forwards
  tcflag_t keeps_cleared = 0;             // cflag bits the driver drops from every request
  int custom_speed_error = 0;
  int serial_info_error = 0;

  // --- what the device asked ---
  std::vector<std::string> log;
  pc::Nanos slept = 0;
  int modem_bits = TIOCM_DTR | TIOCM_RTS | kOut2;

  // A real UART's driver reports what it took; a pseudo-terminal what the kernel made of it.
  int GetAttributes(int fd, termios& settings) override {
    const int error = System().GetAttributes(fd, settings);
    if (applied_ && !pseudo_terminal) settings.c_cflag = applied_cflag_;
    return error;
  }
  int SetAttributes(int fd, const termios& settings) override {
    log.push_back("tcsetattr");
    if (!set_attributes_errors.empty()) {
      const int error = set_attributes_errors.front();
      set_attributes_errors.pop_front();
      if (error != 0) return error;
    }
    applied_ = true;
    applied_cflag_ = settings.c_cflag & ~keeps_cleared;
    if (keeps_cleared & CSIZE) applied_cflag_ |= CS8;
    return System().SetAttributes(fd, settings);
  }
  int SetCustomSpeed(int fd, std::uint32_t baud) override {
    log.push_back("speed " + std::to_string(baud));
    return custom_speed_error != 0 ? custom_speed_error : System().SetCustomSpeed(fd, baud);
  }
  int GetSerialInfo(int, serial_struct& info) override {
    info = serial_struct{};
    return 0;
  }
  int SetSerialInfo(int, const serial_struct& info) override {
    log.push_back(info.flags & ASYNC_LOW_LATENCY ? "TIOCSSERIAL low latency" : "TIOCSSERIAL");
    return serial_info_error;
  }
  int GetModemBits(int, int& bits) override {
    bits = modem_bits;
    return 0;
  }
  int SetModemBits(int, int bits) override {
    std::string text = "TIOCMSET";
    if (bits & TIOCM_DTR) text += " DTR";
    if (bits & TIOCM_RTS) text += " RTS";
    if (bits & kOut2) text += " OUT2";
    log.push_back(text);
    modem_bits = bits;
    return 0;
  }
  int LineStatus(int, unsigned& status) override {
    if (line_status_error != 0) {
      log.push_back("TIOCSERGETLSR unsupported");
      return line_status_error;
    }
    status = busy_looks > 0 ? 0 : TIOCSER_TEMT;
    if (busy_looks > 0) --busy_looks;
    log.push_back(status ? "TIOCSERGETLSR empty" : "TIOCSERGETLSR busy");
    return 0;
  }
  int OutputQueue(int, int& count) override {
    count = output_queue.empty() ? 0 : output_queue.front();
    if (output_queue.size() > 1) output_queue.pop_front();
    return 0;
  }
  int Drain(int) override {
    log.push_back("tcdrain");
    return 0;
  }
  // Time passes only in the device's waits: the clock is what it slept.
  bool WaitInput(int, pc::Nanos time) override {
    slept += time;
    return false;
  }
  pc::Nanos Now() override { return slept; }
  bool IsPseudoTerminal(int) override { return pseudo_terminal; }

  int Count(const std::string& entry) const {
    int count = 0;
    for (const std::string& e : log) count += e == entry;
    return count;
  }

 private:
  bool applied_ = false;
  tcflag_t applied_cflag_ = 0;
};

using support::Pty;

// The system's serial driver sends a reset command through COM1 to a device that looks like a
// 16550A: RTS goes off before the first byte, and back on only after the UART has said that
// its transmitter is empty, each change of the lines one TIOCMSET that keeps OUT2.
TEST(SerialDeviceControlTest, RtsComesBackOnlyOnceTheTransmitterIsEmpty) {
  Pty pty;
  RecordingTty tty;
  tty.busy_looks = 3;
  tty.output_queue = {9, 2, 0};
  VirtualPc pc;
  pc.machine().AttachSerial(0, std::make_unique<SerialDevice>("COM1", pty.path(), &tty));

  pc::BiosSerialInit(0, 0xE2);  // 9600 7N1
  OpenPort(0, '\n');
  EnableUartInterrupts();
  tty.log.clear();
  SendLine("$00GRA5E\n");
  while (TransmitIdle == 0) pc::WaitForInterrupt();

  EXPECT_EQ(tty.log, (std::vector<std::string>{
                         "TIOCMSET DTR OUT2",  // RTS off before the first byte
                         "TIOCSERGETLSR busy", "TIOCSERGETLSR busy", "TIOCSERGETLSR busy",
                         "TIOCSERGETLSR empty",
                         "TIOCMSET DTR RTS OUT2",  // RTS on once the last stop bit has left
                     }));
  // The wait slept in slices of what the kernel still held, not longer than the line takes.
  const pc::Nanos character = 9 * pc::kSecond / 9600;
  EXPECT_EQ(tty.slept, (9 + 2 + 1) * character);
  ClosePort();
}

// Where the driver has no TIOCSERGETLSR (a USB adapter), the device waits for the kernel's
// queue to empty and then leaves the adapter's own buffer to tcdrain; a line that never
// drains holds the program no longer than its output takes and a little more.
TEST(SerialDeviceControlTest, DrainWaitsAsTheDriverAllowsAndNeverForEver) {
  const pc::Nanos character = 10 * pc::kSecond / 38400;
  struct Case {
    const char* name;
    int line_status_error;
    int busy_looks;
    std::deque<int> output_queue;
    std::vector<std::string> log;
    pc::Nanos slept_at_most;
  };
  const Case cases[] = {
      {"16550A", 0, 1, {40, 0}, {"TIOCSERGETLSR busy", "TIOCSERGETLSR empty"}, 40 * character},
      {"USB adapter",
       ENOTTY,
       0,
       {40, 12, 0},
       {"TIOCSERGETLSR unsupported", "tcdrain"},
       52 * character},
      {"stalled line",
       0,
       1 << 30,
       {40},
       {},
       (40 + 17) * character + 50 * pc::kMillisecond + 40 * character},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    RecordingTty tty;
    tty.line_status_error = c.line_status_error;
    tty.busy_looks = c.busy_looks;
    tty.output_queue = c.output_queue;
    SerialDevice device("COM1", pty.path(), &tty);
    device.ApplyLine(pc::MakeLine(38400, 7, pc::Parity::kEven, 1));
    device.Send('x');
    tty.log.clear();
    EXPECT_FALSE(device.Drained());
    EXPECT_TRUE(device.Drained());
    if (!c.log.empty()) {
      EXPECT_EQ(tty.log, c.log);
    }
    EXPECT_LE(tty.slept, c.slept_at_most);
    EXPECT_GT(tty.slept, 0);
    EXPECT_TRUE(device.Drained()) << "drained until the next byte";
  }
}

// A real device's driver that refuses a line setting, or takes the request and keeps
// something else, ends the run with the setting and the reason; the device is put back.
TEST(SerialDeviceControlTest, ARefusedLineSettingEndsTheRunAndNamesIt) {
  struct Case {
    pc::LineSettings line;
    int set_error;
    tcflag_t keeps_cleared;
    int custom_speed_error;
    std::string message;
  };
  const Case cases[] = {
      {pc::MakeLine(38400, 7, pc::Parity::kEven, 1), EINVAL, 0, 0,
       "cannot set 38400 7E1: Invalid argument"},
      {pc::MakeLine(9600, 7, pc::Parity::kNone, 1), 0, CSIZE, 0,
       "cannot set 7 data bits: the device keeps another word length"},
      {pc::MakeLine(9600, 8, pc::Parity::kMark, 1), 0, CMSPAR, 0,
       "cannot set mark parity: the device keeps another parity"},
      {pc::MakeLine(9600, 8, pc::Parity::kNone, 2), 0, CSTOPB, 0,
       "cannot set 2 stop bits: the device keeps another number"},
      {pc::MakeLine(28800, 8, pc::Parity::kNone, 1), 0, 0, EINVAL,
       "cannot set 28800 baud: Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Pty pty;
    termios original{};
    ASSERT_EQ(tcgetattr(pty.slave(), &original), 0);
    {
      RecordingTty tty;
      if (c.set_error) tty.set_attributes_errors = {c.set_error};
      tty.keeps_cleared = c.keeps_cleared;
      tty.custom_speed_error = c.custom_speed_error;
      VirtualPc pc;
      pc.machine().AttachSerial(0, std::make_unique<SerialDevice>("COM1", pty.path(), &tty));
      try {
        pc.machine().serial(0)->ApplyLine(c.line);
        ADD_FAILURE() << "the run went on";
      } catch (const MachineFailure& failure) {
        EXPECT_EQ(failure.status, pc::kDeviceUnavailableStatus);
        EXPECT_EQ(failure.what(), "flashtx: COM1 (" + pty.path() + "): " + c.message);
      }
    }
    termios restored{};
    ASSERT_EQ(tcgetattr(pty.slave(), &restored), 0);
    EXPECT_EQ(restored.c_lflag, original.c_lflag) << "the device was put back";
  }
}

// Without a test's handler the machine ends the program: the terminal and the device are put
// back, the message goes to standard error and the status is 74.
TEST(SerialDeviceControlDeathTest, ARefusedSettingExitsWith74AndRestoresTheDevice) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Pty pty;
  termios original{};
  ASSERT_EQ(tcgetattr(pty.slave(), &original), 0);
  EXPECT_EXIT(
      {
        RecordingTty tty;
        tty.keeps_cleared = CSIZE;
        pc::Machine machine(std::make_unique<pc::VirtualClock>());
        pc::Machine::SetCurrent(&machine);
        machine.AttachSerial(0, std::make_unique<SerialDevice>("COM1", pty.path(), &tty));
        pc::BiosSerialInit(0, 0xE2);
      },
      testing::ExitedWithCode(pc::kDeviceUnavailableStatus),
      "cannot set 7 data bits: the device keeps another word length");
  termios restored{};
  ASSERT_EQ(tcgetattr(pty.slave(), &restored), 0);
  EXPECT_EQ(restored.c_lflag, original.c_lflag);
}

// A pseudo-terminal keeps no word length or parity: the run goes on, and the wire trace says
// what the line could not take. A refused low-latency request changes no line setting and is
// only noted; a request cut short by a signal is made again.
TEST(SerialDeviceControlTest, APseudoTerminalOnlyNotesWhatItCannotKeep) {
  Pty pty;
  RecordingTty tty;
  tty.pseudo_terminal = true;
  tty.serial_info_error = ENOTTY;
  tty.set_attributes_errors = {EINTR};
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  pc::VirtualClock clock;
  {
    WireTrace trace(std::make_unique<SerialDevice>("COM1", pty.path(), &tty), "COM1", out, clock);
    trace.ApplyLine(pc::MakeLine(38400, 7, pc::Parity::kEven, 1));
    EXPECT_EQ(tty.Count("tcsetattr"), 2) << "EINTR is retried";
    trace.ApplyLine(pc::MakeLine(9600, 8, pc::Parity::kNone, 1));
  }
  std::fclose(out);
  const std::string trace(text, size);
  std::free(text);
  EXPECT_NE(trace.find(" COM1 note: low latency not set: Inappropriate ioctl for device\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(
      trace.find(" COM1 note: cannot set 7 data bits: the device keeps another word length\n"),
      std::string::npos)
      << trace;
  EXPECT_NE(trace.find(" COM1 note: cannot set even parity: the device keeps another parity\n"),
            std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("note", trace.find("line 9600 8N1")), std::string::npos)
      << "8N1 is what a pseudo-terminal keeps" << trace;
}

}  // namespace
}  // namespace host
