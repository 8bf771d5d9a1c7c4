// The Windows host's translations, one table each: keys to PC key codes, cells to console
// cells, line settings to the DCB, ClearCommError's bits to line status, port names to device
// paths, instance IDs to USB ids, control events to signals; and the machine's wait on handles.
#include <gtest/gtest.h>
#include <windows.h>

#include "pc/host_wait.h"
#include "pc/key_codes.h"
#include "pc/serial_backend.h"
#include "windows/console.h"
#include "windows/console_control.h"
#include "windows/list_ports.h"
#include "windows/serial_port.h"

namespace {

// Builds a key press as the console would report it, with the rest of the record zeroed. The state
// defaults to no modifier, lock or enhanced flag, so a case passes only the flags it is about.
KEY_EVENT_RECORD KeyDown(WORD virtual_key, WORD scan, wchar_t character, DWORD state = 0) {
  KEY_EVENT_RECORD key{};
  key.bKeyDown = TRUE;
  key.wRepeatCount = 1;
  key.wVirtualKeyCode = virtual_key;
  key.wVirtualScanCode = scan;
  key.uChar.UnicodeChar = character;
  key.dwControlKeyState = state;
  return key;
}

// KeyFor returns one 16-bit code with the scan code in the high byte and the character in the low
// one, or 0 for an event that gives no key.
TEST(WindowsConsoleKeys, KeyEventsGiveTheBiosKeyCodes) {
  struct Case {
    const char* what;
    KEY_EVENT_RECORD key;
    pc::KeyCode expected;
  };
  // Scan 0x1E with 'a' (0x61) gives 0x1E61, while Alt drops the character, so Alt+X is 0x2D00.
  // Modified function and arrow keys get another scan code: F1 is 0x3B, but Shift+F1 gives 0x54,
  // and Ctrl turns Right's 0x4D into 0x74. A character beyond ASCII is given in code page 437, so
  // U+00E9 becomes 0x82. With no scan code the character supplies it: 'q' yields 0x10, the scan
  // code of the Q key.
  const Case cases[] = {
      {"Esc", KeyDown(VK_ESCAPE, 0x01, 0x1B), pc::kKeyEscape},
      {"Esc as Wine's console gives it, without its character", KeyDown(VK_ESCAPE, 0x01, 0),
       pc::kKeyEscape},
      {"Enter", KeyDown(VK_RETURN, 0x1C, L'\r'), pc::kKeyEnter},
      {"a", KeyDown('A', 0x1E, L'a'), 0x1E61},
      {"Shift+A", KeyDown('A', 0x1E, L'A', SHIFT_PRESSED), 0x1E41},
      {"Ctrl+C as a key", KeyDown('C', 0x2E, 0x03, LEFT_CTRL_PRESSED), 0x2E03},
      {"Alt+X", KeyDown('X', 0x2D, L'x', LEFT_ALT_PRESSED), 0x2D00},
      {"F1", KeyDown(VK_F1, 0x3B, 0), pc::kKeyF1},
      {"F10", KeyDown(VK_F10, 0x44, 0), 0x4400},
      {"Shift+F1", KeyDown(VK_F1, 0x3B, 0, SHIFT_PRESSED), 0x5400},
      {"Ctrl+F2", KeyDown(VK_F2, 0x3C, 0, RIGHT_CTRL_PRESSED), 0x5F00},
      {"Alt+F3", KeyDown(VK_F3, 0x3D, 0, LEFT_ALT_PRESSED), 0x6A00},
      {"F11", KeyDown(VK_F11, 0x57, 0), pc::kKeyF11},
      {"F12", KeyDown(VK_F12, 0x58, 0), pc::kKeyF12},
      {"Up, grey", KeyDown(VK_UP, 0x48, 0, ENHANCED_KEY), pc::kKeyUp},
      {"Left", KeyDown(VK_LEFT, 0x4B, 0, ENHANCED_KEY), pc::kKeyLeft},
      {"Ctrl+Right", KeyDown(VK_RIGHT, 0x4D, 0, LEFT_CTRL_PRESSED | ENHANCED_KEY), 0x7400},
      {"Delete", KeyDown(VK_DELETE, 0x53, 0, ENHANCED_KEY), pc::kKeyDelete},
      {"e acute, code page 437 0x82", KeyDown(0, 0x03, 0x00E9), 0x0382},
      {"a character without a scan code", KeyDown(0, 0, L'q'), 0x1071},
      {"Shift alone", KeyDown(VK_SHIFT, 0x2A, 0, SHIFT_PRESSED), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(windows::Console::KeyFor(c.key), c.expected) << c.what;
  // The same Esc that gives a code when pressed must give none when released, or each stroke would
  // count twice.
  KEY_EVENT_RECORD up = KeyDown(VK_ESCAPE, 0x01, 0x1B);
  up.bKeyDown = FALSE;
  EXPECT_EQ(windows::Console::KeyFor(up), 0) << "a key let go";
}

TEST(WindowsConsoleCells, GlyphsAndTheAttributeByteAsTheConsoleHoldsThem) {
  struct Case {
    pc::Cell cell;
    WCHAR glyph;
    WORD attributes;
  };
  // The attribute's low four bits are the foreground and the high four the background, in the same
  // bit order as the console's own flags: 0x1E is blue (1) behind red, green and intensity (0xE).
  // Bit 7 is a bright background, as 0x8F shows. Characters go from code page 437 to Unicode, 0xC9
  // to U+2554, and character 0 becomes a space.
  const Case cases[] = {
      {{'A', 0x07}, L'A', FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE},
      {{0xC9, 0x70}, 0x2554, BACKGROUND_RED | BACKGROUND_GREEN | BACKGROUND_BLUE},
      {{0x01, 0x1E},
       0x263A,
       BACKGROUND_BLUE | FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_INTENSITY},
      {{0x00, 0x07}, L' ', 0x07},
      {{0xDB, 0x8F}, 0x2588, BACKGROUND_INTENSITY | 0x0F},
  };
  for (const Case& c : cases) {
    const CHAR_INFO info = windows::Console::CellFor(c.cell);
    EXPECT_EQ(info.Char.UnicodeChar, c.glyph) << int(c.cell.character);
    EXPECT_EQ(info.Attributes, c.attributes) << int(c.cell.attribute);
  }
}

TEST(WindowsConsoleCursor, ThePcShapeAsTheConsoleCursorsHeight) {
  EXPECT_EQ(windows::Console::CursorSizeFor(0x0607, true), 25u);
  EXPECT_EQ(windows::Console::CursorSizeFor(0x0007, true), 100u);
  EXPECT_EQ(windows::Console::CursorSizeFor(0x2607, true), 0u);  // bit 5: hidden
  EXPECT_EQ(windows::Console::CursorSizeFor(0x0607, false), 0u);
}

TEST(WindowsSerialPort, EverySettingTheSetupCanGiveGoesIntoTheDcb) {
  // The port's state before the program sets it up. Flow control and error handling are switched
  // on here so that the checks below show MakeDcb turning them off, not merely leaving zeros
  // alone.
  DCB found{};
  found.DCBlength = sizeof found;
  found.BaudRate = 115200;
  found.fOutxCtsFlow = TRUE;
  found.fOutX = TRUE;
  found.fInX = TRUE;
  found.fAbortOnError = TRUE;
  found.fErrorChar = TRUE;
  found.fRtsControl = RTS_CONTROL_HANDSHAKE;
  struct Case {
    pc::LineSettings line;
    DWORD baud;
    BYTE size;
    BYTE parity;
    BYTE stop;
  };
  // Five data bits with two stop bits becomes one and a half, since Windows does not take two stop
  // bits with five data bits. A speed of 0 keeps the one the port was found with, here 115200.
  const Case cases[] = {
      {pc::MakeLine(1200, 7, pc::Parity::kNone, 1), 1200, 7, NOPARITY, ONESTOPBIT},
      {pc::MakeLine(2400, 8, pc::Parity::kEven, 1), 2400, 8, EVENPARITY, ONESTOPBIT},
      {pc::MakeLine(4800, 7, pc::Parity::kOdd, 2), 4800, 7, ODDPARITY, TWOSTOPBITS},
      {pc::MakeLine(9600, 8, pc::Parity::kNone, 2), 9600, 8, NOPARITY, TWOSTOPBITS},
      {pc::MakeLine(19200, 7, pc::Parity::kEven, 1), 19200, 7, EVENPARITY, ONESTOPBIT},
      {pc::MakeLine(38400, 7, pc::Parity::kEven, 1), 38400, 7, EVENPARITY, ONESTOPBIT},
      {pc::MakeLine(300, 5, pc::Parity::kMark, 2), 300, 5, MARKPARITY, ONE5STOPBITS},
      {pc::MakeLine(600, 6, pc::Parity::kSpace, 1), 600, 6, SPACEPARITY, ONESTOPBIT},
      {pc::MakeLine(0, 8, pc::Parity::kNone, 1), 115200, 8, NOPARITY, ONESTOPBIT},
  };
  for (const Case& c : cases) {
    const std::string what = c.line.Describe();
    // DTR is asked for on and RTS off; the differing values would show the two arguments being
    // swapped.
    const DCB dcb = windows::SerialPort::MakeDcb(found, c.line, true, false);
    EXPECT_EQ(dcb.BaudRate, c.baud) << what;
    EXPECT_EQ(dcb.ByteSize, c.size) << what;
    EXPECT_EQ(dcb.Parity, c.parity) << what;
    EXPECT_EQ(dcb.StopBits, c.stop) << what;
    EXPECT_EQ(dcb.fParity != 0, c.parity != NOPARITY) << what;
    // Windows supports only binary mode, and the flag is clear in the found state, so MakeDcb has
    // to set it.
    EXPECT_TRUE(dcb.fBinary) << what;
    EXPECT_FALSE(dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fOutX || dcb.fInX) << what;
    EXPECT_FALSE(dcb.fAbortOnError || dcb.fErrorChar || dcb.fNull) << what;
    EXPECT_EQ(dcb.fDtrControl, DWORD{DTR_CONTROL_ENABLE}) << what;
    EXPECT_EQ(dcb.fRtsControl, DWORD{RTS_CONTROL_DISABLE}) << what;
  }
}

// Each error bit is translated separately, so a break with a framing error keeps both. The
// hardware's overrun and the full input buffer both become the one overrun bit.
TEST(WindowsSerialPort, LineErrorsAndPortNames) {
  EXPECT_EQ(windows::SerialPort::LineErrors(0), 0);
  EXPECT_EQ(windows::SerialPort::LineErrors(CE_FRAME), pc::kRxFramingError);
  EXPECT_EQ(windows::SerialPort::LineErrors(CE_RXPARITY), pc::kRxParityError);
  EXPECT_EQ(windows::SerialPort::LineErrors(CE_OVERRUN), pc::kRxOverrun);
  EXPECT_EQ(windows::SerialPort::LineErrors(CE_RXOVER), pc::kRxOverrun);
  EXPECT_EQ(windows::SerialPort::LineErrors(CE_BREAK | CE_FRAME),
            pc::kRxBreak | pc::kRxFramingError);
  // The device prefix is required from COM10 upwards and works for lower numbers too. A name that
  // already has it is left unchanged.
  EXPECT_EQ(windows::SerialPort::DevicePath("COM3"), L"\\\\.\\COM3");
  EXPECT_EQ(windows::SerialPort::DevicePath("COM12"), L"\\\\.\\COM12");
  EXPECT_EQ(windows::SerialPort::DevicePath("\\\\.\\COM4"), L"\\\\.\\COM4");
}

TEST(WindowsSerialPort, APortThatDoesNotExistIsNamedTheWindowsWay) {
  // The test needs a host that has no COM87. The error must begin with both names, the PC's port
  // and the Windows one behind it.
  windows::SerialPort port("COM1", "COM87");
  const std::string error = port.Open();
  EXPECT_EQ(error.rfind("flashtx: COM1 (COM87): ", 0), 0u) << error;
  EXPECT_NE(error.find("--list-ports"), std::string::npos) << error;
  EXPECT_FALSE(port.is_open());
}

TEST(WindowsListPorts, UsbIdsFromInstanceIds) {
  struct Case {
    const char* instance;
    bool usb;
    const char* vid;
    const char* pid;
    const char* serial;
  };
  // The FTDI form separates its fields with plus signs and carries one letter after the serial
  // number, so A50285BIA gives A50285BI. Hexadecimal ids come out in upper case. A last part such
  // as 5&2C3F1B2&0&2 is made up by Windows, not read from the device, so the serial stays empty.
  const Case cases[] = {
      {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", true, "0403", "6001", "A50285BI"},
      {"USB\\VID_2341&PID_0043\\75735323530351E0D1C1", true, "2341", "0043",
       "75735323530351E0D1C1"},
      {"USB\\VID_067b&PID_2303\\5&2C3F1B2&0&2", true, "067B", "2303", ""},
      {"ACPI\\PNP0501\\1", false, "", "", ""},
  };
  for (const Case& c : cases) {
    windows::UsbIds ids;
    EXPECT_EQ(windows::UsbIdsOf(c.instance, ids), c.usb) << c.instance;
    if (!c.usb) continue;
    EXPECT_EQ(ids.vid, c.vid) << c.instance;
    EXPECT_EQ(ids.pid, c.pid) << c.instance;
    EXPECT_EQ(ids.serial, c.serial) << c.instance;
  }
}

// Interrupts from the keyboard map to one signal, and closing the console or shutting down to the
// other. An unknown event gives 0, no signal.
TEST(WindowsConsoleControl, ControlEventsAreTheSignalsOfLinux) {
  EXPECT_EQ(windows::SignalForControlEvent(CTRL_C_EVENT), windows::kInterruptSignal);
  EXPECT_EQ(windows::SignalForControlEvent(CTRL_BREAK_EVENT), windows::kInterruptSignal);
  EXPECT_EQ(windows::SignalForControlEvent(CTRL_CLOSE_EVENT), windows::kHangUpSignal);
  EXPECT_EQ(windows::SignalForControlEvent(CTRL_SHUTDOWN_EVENT), windows::kHangUpSignal);
  EXPECT_EQ(windows::SignalForControlEvent(0x1234), 0);
}

class HostWait : public ::testing::Test {
 protected:
  HostWait() {
    // Manual-reset events, not signalled at first. An auto-reset event would be cleared by the
    // wait that finds it, so the check that it stays signalled depends on this.
    for (HANDLE& event : events_) event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~HostWait() override {
    for (HANDLE event : events_) CloseHandle(event);
  }
  HANDLE events_[3];
};

TEST_F(HostWait, MarksEveryObjectThatIsReadyAndLeavesItSignalled) {
  SetEvent(events_[0]);
  SetEvent(events_[2]);
  // The entry without a handle keeps its place and is never ready. Results follow the array's
  // positions, not the events': events_[2] is reported in ready[3].
  const pc::WaitObject objects[] = {{events_[0]}, {}, {events_[1]}, {events_[2]}};
  bool ready[4] = {};
  ASSERT_TRUE(pc::WaitForObjects(objects, 4, pc::kNever, ready));
  EXPECT_TRUE(ready[0]);
  EXPECT_FALSE(ready[1]);
  EXPECT_FALSE(ready[2]);
  EXPECT_TRUE(ready[3]);
  EXPECT_EQ(WaitForSingleObject(events_[0], 0), WAIT_OBJECT_0);  // still there for Pump
}

TEST_F(HostWait, WaitsUntilTheTimeoutOrTheObject) {
  const pc::WaitObject objects[] = {{events_[0]}};
  // Starts true so that the wait has to clear it.
  bool ready[1] = {true};
  const ULONGLONG start = GetTickCount64();
  // A timeout still returns true, with nothing marked ready; false is kept for an interrupted
  // wait.
  ASSERT_TRUE(pc::WaitForObjects(objects, 1, 60 * pc::kMillisecond, ready));
  EXPECT_FALSE(ready[0]);
  EXPECT_GE(GetTickCount64() - start, 40u);  // the system's timer is coarse

  HANDLE setter = CreateThread(
      nullptr, 0,
      [](void* event) -> DWORD {
        Sleep(30);
        SetEvent(static_cast<HANDLE>(event));
        return 0;
      },
      events_[0], 0, nullptr);
  // This wait has no time limit, so only the event set by the thread can end it.
  ASSERT_TRUE(pc::WaitForObjects(objects, 1, pc::kNever, ready));
  EXPECT_TRUE(ready[0]);
  WaitForSingleObject(setter, INFINITE);
  CloseHandle(setter);
}

// A thread that queues an empty APC to `thread` after 30 ms, as the control handler does.
HANDLE WakeSoon(HANDLE thread) {
  // An APC runs only while its target is in an alertable wait, which is what lets it break into
  // the wait. The caller owns the returned thread handle.
  return CreateThread(
      nullptr, 0,
      [](void* target) -> DWORD {
        Sleep(30);
        QueueUserAPC([](ULONG_PTR) {}, static_cast<HANDLE>(target), 0);
        return 0;
      },
      thread, 0, nullptr);
}

TEST_F(HostWait, AnApcFromTheControlHandlerInterruptsTheWait) {
  // GetCurrentThread gives a pseudo-handle that means whichever thread uses it, so the waker would
  // queue the APC to itself. The duplicate is a real handle to this thread, with the access right
  // QueueUserAPC needs.
  HANDLE self = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                  THREAD_SET_CONTEXT, FALSE, 0);
  const pc::WaitObject objects[] = {{events_[0]}};
  bool ready[1] = {true};
  HANDLE waker = WakeSoon(self);
  EXPECT_FALSE(pc::WaitForObjects(objects, 1, pc::kNever, ready));
  EXPECT_FALSE(ready[0]);
  WaitForSingleObject(waker, INFINITE);
  CloseHandle(waker);
  // And with nothing to wait on, the same.
  waker = WakeSoon(self);
  // The ten-second limit ends the wait even if the APC is lost, and the timeout's result would
  // then fail the check.
  EXPECT_FALSE(pc::WaitForObjects(nullptr, 0, 10 * pc::kSecond, ready));
  WaitForSingleObject(waker, INFINITE);
  CloseHandle(waker);
  // Closed only after both wakers have ended, since they queue their APCs through this handle.
  CloseHandle(self);
}

}  // namespace
