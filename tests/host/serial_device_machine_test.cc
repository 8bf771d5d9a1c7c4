// The host serial device behind the virtual PC's COM1, traced: what the system programs into
// the UART's registers reaches a real pseudo-terminal, and back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/serial_device.h"
#include "host/wire_trace.h"
#include "pc/machine.h"

namespace host {
namespace {

TEST(SerialDeviceMachineTest, UartRegistersDriveTheDeviceThroughTheTrace) {
  int master = -1;
  int slave = -1;
  char name[128] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  char* trace_text = nullptr;
  std::size_t trace_size = 0;
  std::FILE* trace_file = open_memstream(&trace_text, &trace_size);
  {
    pc::Machine machine(std::make_unique<pc::VirtualClock>());
    pc::Machine::SetCurrent(&machine);
    auto owned = std::make_unique<SerialDevice>("COM1", name);
    SerialDevice* device = owned.get();
    machine.AttachSerial(
        0, std::make_unique<WireTrace>(std::move(owned), "COM1", trace_file, machine.clock()));

    const std::uint16_t base = pc::kCom1Base;
    machine.Out(base + pc::UART_LCR, pc::UART_LCR_DLAB);
    machine.Out(base + pc::UART_DLL, 3);
    machine.Out(base + pc::UART_DLM, 0);
    EXPECT_FALSE(device->is_open());  // nothing half-written reaches the host
    machine.Out(base + pc::UART_LCR, 0x02 | pc::UART_LCR_PARITY | pc::UART_LCR_EPAR);  // 7E1
    ASSERT_TRUE(device->is_open());
    EXPECT_EQ(device->requested().Describe(), "38400 7E1");
    termios settings{};
    ASSERT_EQ(tcgetattr(slave, &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), B38400);

    machine.Out(base + pc::UART_MCR, pc::UART_MCR_DTR | pc::UART_MCR_OUT2);
    machine.Out(base + pc::UART_TX, 'A');
    // Just after THR was loaded the transmitter is busy; the wait for the last stop bit polls
    // LSR until it is empty.
    EXPECT_FALSE(machine.In(base + pc::UART_LSR) & pc::UART_LSR_TEMT);
    EXPECT_TRUE(machine.In(base + pc::UART_LSR) & pc::UART_LSR_TEMT);
    pollfd sent{master, POLLIN, 0};
    ASSERT_EQ(poll(&sent, 1, 1000), 1);
    char byte = 0;
    ASSERT_EQ(read(master, &byte, 1), 1);
    EXPECT_EQ(byte, 'A');

    ASSERT_EQ(write(master, "Z\n", 2), 2);
    pollfd arrived{device->Waitable().fd, device->Waitable().events, 0};
    ASSERT_EQ(poll(&arrived, 1, 1000), 1);
    machine.serial(0)->Pump();  // as the machine does when its poll sees the descriptor
    machine.Window();
    std::string received;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(machine.In(base + pc::UART_LSR) & pc::UART_LSR_DR);
      received += static_cast<char>(machine.In(base + pc::UART_RX));
    }
    EXPECT_EQ(received, "Z\n");
    pc::Machine::SetCurrent(nullptr);
  }
  std::fclose(trace_file);
  const std::string trace(trace_text, trace_size);
  std::free(trace_text);
  EXPECT_NE(trace.find(" COM1 line 38400 7E1\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" COM1 DTR on\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" COM1 RTS off\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" COM1 > A\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" COM1 < Z\\n\n"), std::string::npos) << trace;
  // The machine put the device back on its way out.
  termios restored{};
  ASSERT_EQ(tcgetattr(slave, &restored), 0);
  EXPECT_TRUE(restored.c_lflag & ICANON);
  close(master);
  close(slave);
}

}  // namespace
}  // namespace host
