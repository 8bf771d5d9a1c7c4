// The virtual PC: the port bus, the interrupt flag and vector table, an 8259A, the system
// timer, two 8250 UARTs, the text screen and the keyboard, and the loop that delivers
// interrupts. One thread: interrupts are delivered only at windows (every port access, every
// BIOS or console call, every WaitForInterrupt) and only while the interrupt flag is set, so a
// handler always runs to completion before the interrupted code goes on.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pc/clock.h"
#include "pc/console_backend.h"
#include "pc/key_codes.h"
#include "pc/pic8259.h"
#include "pc/port_bus.h"
#include "pc/serial_backend.h"
#include "pc/stdin_source.h"
#include "pc/system_timer.h"
#include "pc/text_screen.h"
#include "pc/uart8250.h"

namespace pc {

using InterruptVector = void (*)();

inline constexpr std::uint16_t kCom1Base = 0x3F8;
inline constexpr std::uint16_t kCom2Base = 0x2F8;
inline constexpr int kCom1Irq = 4;
inline constexpr int kCom2Irq = 3;
inline constexpr int kTimerIrq = 0;
inline constexpr int kKeyboardIrq = 1;
inline constexpr std::uint8_t kFirstIrqVector = 8;  // IRQ n is vector 8 + n

// The BIOS keyboard buffer holds 15 keys; a key typed into a full buffer is dropped with a beep.
inline constexpr std::size_t kKeyboardBufferKeys = 15;

// The exit status of a program that cannot use a device it needs: a serial device that cannot
// be opened or locked, or no terminal to run in (EX_IOERR).
inline constexpr int kDeviceUnavailableStatus = 74;

class Machine {
 public:
  explicit Machine(std::unique_ptr<Clock> clock);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine the system's operations act on. Tests build their own and install it.
  static Machine& Current() {
    if (!current_) NoMachine();
    return *current_;
  }
  static void SetCurrent(Machine* machine) { current_ = machine; }
  static bool HasCurrent() { return current_ != nullptr; }

  Clock& clock() { return *clock_; }
  PortBus& bus() { return bus_; }
  Pic8259& pic() { return pic_; }
  SystemTimer& timer() { return timer_; }
  Uart8250& uart(int index) { return index == 0 ? com1_ : com2_; }
  TextScreen& screen() { return screen_; }
  const TextScreen& screen() const { return screen_; }

  // Backends. A port without one reads as a silent line.
  void AttachSerial(int index, std::unique_ptr<SerialBackend> backend);
  SerialBackend* serial(int index) { return serial_[index].get(); }
  void AttachConsole(std::unique_ptr<ConsoleBackend> console);
  ConsoleBackend* console() { return console_.get(); }
  void SetStdin(std::unique_ptr<StdinSource> source);
  StdinSource* stdin_source() { return stdin_.get(); }

  // Keys for a headless machine: typed at once, or at a given time on the machine's clock.
  void TypeKey(KeyCode key) { TypeKeyAt(clock_->Now(), key); }
  void TypeKeyAt(Nanos when, KeyCode key);
  void TypeText(const std::string& text);  // each character as its PC key

  // --- CPU ---
  std::uint8_t In(std::uint16_t port) {
    if (virtual_clock_) {
      Nanos next = virtual_clock_->Now() + kPortAccessTime;
      if (port == spin_port_ && spin_reads_ >= kSpinReads) next = SpinUntil(next);
      virtual_clock_->AdvanceTo(next);
    }
    const std::uint8_t value = bus_.Read(port);
    if (virtual_clock_) NoteRead(port, value);
    Window();
    return value;
  }
  void Out(std::uint16_t port, std::uint8_t value) {
    if (virtual_clock_) virtual_clock_->AdvanceTo(virtual_clock_->Now() + kPortAccessTime);
    spin_reads_ = 0;
    bus_.Write(port, value);
    Window();
  }
  void DisableInterrupts() { interrupt_flag_ = false; }
  void EnableInterrupts();
  bool InterruptFlag() const { return interrupt_flag_; }
  InterruptVector GetVector(std::uint8_t number) const { return vectors_[number]; }
  void SetVector(std::uint8_t number, InterruptVector handler) { vectors_[number] = handler; }
  // Passes control to a handler as if the interrupt had called it: with interrupts disabled,
  // and the handler's return from interrupt goes straight back to the interrupted code.
  void ChainTo(InterruptVector handler);
  // HLT: returns after the next interrupt has been served. Blocks (in one poll on the real
  // clock; by jumping ahead on the virtual clock) until there is one.
  void WaitForInterrupt();
  // A window: brings the devices up to date and, with the interrupt flag set, serves what
  // the controller presents.
  void Window() {
    // With interrupts disabled nothing can be delivered, and every device brings itself up to
    // date when its registers are read, so a window inside a handler costs nothing: a line of
    // 75 characters takes some 410 port accesses in the UART's service.
    if (interrupt_flag_) OpenWindow();
  }

  // --- BIOS data and services ---
  std::uint32_t TimeOfDayTicks() const { return time_of_day_; }
  void BiosSerialInit(std::uint16_t port, std::uint8_t parameters);
  bool KeyboardBufferEmpty() const { return keyboard_buffer_.empty(); }
  // The program asks whether a key is waiting: a program that never has to wait (each answer
  // already in when it looks, as when one came in while the service waited for the
  // transmitter) still has its keys read and its screen shown, as often as when it waits.
  void LookForKeys();
  // Waits until a key is in the keyboard buffer; false when none can come any more (the
  // console's input has ended).
  bool AwaitKey();
  KeyCode PeekKey() const { return keyboard_buffer_.front(); }
  KeyCode TakeKey();

  // Ends the program now: restores the terminal and every serial device, prints the message
  // (if any) to standard error and exits with the status (kDeviceUnavailableStatus for a
  // device that cannot be used).
  [[noreturn]] void Fail(int status, const std::string& message);
  // Tests install a handler that throws instead, so that a failing machine fails one test
  // rather than ending the test program.
  using FailHandler = void (*)(int status, const std::string& message);
  void SetFailHandler(FailHandler handler) { fail_handler_ = handler; }
  // Restores every backend; safe to call more than once.
  void RestoreHost();
  // The title of the host's terminal window; the PC's screen itself does not show it.
  void SetHostTitle(const std::string& title) {
    if (console_) console_->SetTitle(title);
  }
  // Renders the screen on the host terminal if it changed.
  void FlushScreen();
  // For a backend about to block outside the machine's own wait (a serial device waiting for
  // its line to drain, inside the UART's service): shows the screen if it is due, as the
  // machine's own wait does, so that no screen waits for a line to leave (the first one
  // included).
  void ShowScreenBeforeBlocking();

  // Ticks nobody waits on. While the system's tick service keeps its wait counters, it tells
  // how many ticks from now the first of them runs out (0: none is counting), and the machine
  // sleeps through the ticks before that one instead of waking for each: on waking it serves
  // every tick that fell meanwhile, one interrupt each, as if it had woken for every one.
  using TickDemand = std::uint32_t (*)();
  void SetTickDemand(TickDemand demand) { tick_demand_ = demand; }

  // A virtual machine that would wait for ever (no event left to come) or past this much
  // virtual time ends the program with a message instead of hanging a test.
  void SetVirtualTimeLimit(Nanos limit) { virtual_time_limit_ = limit; }
  // Each port access costs this much virtual time, like an ISA bus cycle, so that a loop that
  // polls a register on the virtual clock still sees time pass.
  static constexpr Nanos kPortAccessTime = kMicrosecond;
  // A loop that reads one port over and over and keeps getting the same value (the driver
  // waiting for the transmitter to empty) sees nothing change before the next device event.
  // On the virtual clock, after this many such reads, the next read is made at the first
  // access time at or after that event instead of one access later: the same reads at the
  // same times as one by one, without the thousand reads a character takes at 9600 baud.
  static constexpr int kSpinReads = 3;

  // Set by the host's signal handler; the next window ends the program with 128 + signal.
  static void NoteSignal(int signal_number);
  // For a long piece of work between windows: ends the program now when a signal came.
  static void EndOnPendingSignal() {
    if (current_) current_->CheckSignal();
  }

 private:
  void OpenWindow();
  void NoteRead(std::uint16_t port, std::uint8_t value) {
    if (port == spin_port_ && value == spin_value_) {
      ++spin_reads_;
    } else {
      spin_port_ = port;
      spin_value_ = value;
      spin_reads_ = 1;
    }
  }
  Nanos SpinUntil(Nanos next) const;
  void BringDevicesUpToDate(Nanos now);
  void ServeInterrupts();
  void Deliver(int irq);
  Nanos NextDeadline() const;
  // The tick the machine must wake for: the next one, or the one a wait counter needs.
  Nanos TimerDeadline() const;
  // The screen has changed and was last shown at least `interval` ago.
  bool RenderDue(Nanos now, Nanos interval) const;
  // Waits for the host's descriptors until `deadline` and serves what they bring; with `wait`
  // false only looks at them (and shows the screen), without waiting.
  void BlockUntil(Nanos deadline, bool wait = true);
  void CheckSignal();

  static void BiosTimerHandler();
  static void BiosKeyboardHandler();
  static void DefaultIrqHandler();

  [[noreturn]] static void NoMachine();
  static inline Machine* current_ = nullptr;

  std::unique_ptr<Clock> clock_;
  // The clock as a VirtualClock when it is one, so that a port access moves it without a
  // virtual call; nullptr on the real clock.
  VirtualClock* const virtual_clock_;
  PortBus bus_;
  Pic8259 pic_;
  SystemTimer timer_;
  Uart8250 com1_;
  Uart8250 com2_;
  TextScreen screen_;
  std::array<std::unique_ptr<SerialBackend>, 2> serial_;
  std::unique_ptr<ConsoleBackend> console_;
  std::unique_ptr<StdinSource> stdin_;
  std::array<InterruptVector, 256> vectors_{};
  bool interrupt_flag_ = true;
  unsigned long interrupts_served_ = 0;
  int serving_ = 0;  // handlers running (one inside another when a handler enables interrupts)
  std::uint32_t time_of_day_ = 0;
  std::deque<KeyCode> keyboard_buffer_;
  std::deque<std::pair<Nanos, KeyCode>> scripted_keys_;
  std::deque<KeyCode> keyboard_device_;  // decoded keys not yet taken by the INT 9 handler
  Nanos last_render_ = -kSecond;         // long ago: the first screen is shown at once
  Nanos last_look_ = 0;                  // when the host's descriptors were last looked at
  // The port read last, its value, and how many reads in a row gave it (none since an OUT).
  std::uint16_t spin_port_ = 0;
  std::uint8_t spin_value_ = 0;
  int spin_reads_ = 0;
  Nanos virtual_time_limit_ = 24 * 3600 * kSecond;
  FailHandler fail_handler_ = nullptr;
  TickDemand tick_demand_ = nullptr;
  bool slept_through_ticks_ = false;  // the last wait went past ticks that fell in it
  int owed_ticks_ = 0;                // ticks that fell in it, not yet served
  bool key_taken_ = false;            // the program took a key since its last wait
};

}  // namespace pc
