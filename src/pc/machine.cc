#include "pc/machine.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace pc {
namespace {

volatile std::sig_atomic_t g_signal = 0;

// Divisors for the BIOS's eight speeds, 110 to 9600 baud.
constexpr std::uint16_t kBiosDivisors[8] = {1047, 768, 384, 192, 96, 48, 24, 12};
constexpr std::uint8_t kNonSpecificEoi = 0x20;
constexpr std::uint32_t kTicksPerDay = 0x1800B0;
// The screen on the host terminal follows the virtual one this closely while the program runs:
// 25 pictures a second, as smooth as the eye needs. A screen that changes after a quiet while
// (a key typed in the editor, a slow device's reply) is shown at once; a transfer at 38400 baud,
// whose line and reply change the screen twice in 24 ms, is shown once in about two lines
// rather than twice a line, which halves what the terminal costs a line.
constexpr Nanos kRenderInterval = 40 * kMillisecond;
// A program that neither waits nor drains a line (each answer already in when it looks) still
// has its screen shown at least this often.
constexpr Nanos kLookRenderInterval = 50 * kMillisecond;

}  // namespace

// clock_ is declared before virtual_clock_ and pic_ before the UARTs, and members are initialised
// in that order, so each initialiser here uses a member that already exists. The parameter is
// empty once moved from, hence clock_.get().
Machine::Machine(std::unique_ptr<Clock> clock)
    : clock_(std::move(clock)),
      virtual_clock_(dynamic_cast<VirtualClock*>(clock_.get())),
      com1_(&pic_, kCom1Irq),
      com2_(&pic_, kCom2Irq) {
  com1_.SetClock(clock_.get());
  com2_.SetClock(clock_.get());
  bus_.Map(kPicCommandPort, 2, &pic_);
  bus_.Map(kCom1Base, 8, &com1_);
  bus_.Map(kCom2Base, 8, &com2_);
  for (int irq = 0; irq < 8; ++irq) vectors_[kFirstIrqVector + irq] = &Machine::DefaultIrqHandler;
  vectors_[kFirstIrqVector + kTimerIrq] = &Machine::BiosTimerHandler;
  vectors_[kFirstIrqVector + kKeyboardIrq] = &Machine::BiosKeyboardHandler;
  // The BIOS leaves the timer and the keyboard unmasked; a driver unmasks what it serves.
  pic_.Write(1, 0xFC);
}

Machine::~Machine() {
  RestoreHost();
  // Another machine may have been installed meanwhile; that one stays current.
  if (current_ == this) current_ = nullptr;
}

void Machine::NoMachine() {
  std::fputs("flashtx: internal error: no machine\n", stderr);
  std::abort();
}

void Machine::NoteSignal(int signal_number) {
  g_signal = signal_number;
}

void Machine::AttachSerial(int index, std::unique_ptr<SerialBackend> backend) {
  serial_[index] = std::move(backend);
  // The machine keeps ownership and the UART gets a raw pointer, so the backend must stay in
  // serial_ as long as the UART uses it.
  uart(index).SetBackend(serial_[index].get());
}

void Machine::AttachConsole(std::unique_ptr<ConsoleBackend> console) {
  console_ = std::move(console);
}

void Machine::SetStdin(std::unique_ptr<StdinSource> source) {
  stdin_ = std::move(source);
}

void Machine::TypeKeyAt(Nanos when, KeyCode key) {
  // Keys are mostly scripted in the order they are typed: look from the back, so that a script
  // of many keys costs one step a key. Keys of the same time keep the order they were given.
  auto it = scripted_keys_.end();
  while (it != scripted_keys_.begin() && std::prev(it)->first > when) --it;
  // With keys at 10, 20 and 20, a new key at 20 goes last, and one at 15 goes between 10 and the
  // first 20.
  scripted_keys_.insert(it, {when, key});
}

void Machine::TypeText(const std::string& text) {
  for (unsigned char c : text) TypeKey(KeyCodeForAscii(c));
}

void Machine::EnableInterrupts() {
  interrupt_flag_ = true;
  // Requests that were held back while the flag was clear are served here, before the caller goes
  // on.
  Window();
}

void Machine::ChainTo(InterruptVector handler) {
  // The flag is not set again here: when the caller is itself a handler, Deliver restores it after
  // that handler returns.
  interrupt_flag_ = false;
  if (handler) handler();
}

void Machine::LookForKeys() {
  // Only a terminal's keys can wait unread in the host (a scripted console's are there at
  // once), and never from inside a handler, which a key's interrupt must not interrupt.
  if (!console_ || !console_->InputWaitable().Valid() || serving_ != 0) return;
  const Nanos now = clock_->Now();
  if (now - last_look_ >= kRenderInterval) BlockUntil(now, /*wait=*/false);
}

void Machine::OpenWindow() {
  CheckSignal();
  BringDevicesUpToDate(clock_->Now());
  ServeInterrupts();
}

void Machine::CheckSignal() {
  if (g_signal) {
    const int signal_number = g_signal;
    // Cleared before Fail, because a fail handler that throws would otherwise meet the same signal
    // again at the next window. Signal 2 gives status 130.
    g_signal = 0;
    Fail(128 + signal_number, "");
  }
}

void Machine::BringDevicesUpToDate(Nanos now) {
  const int fell = timer_.Update(now, pic_);
  // Ticks the machine slept through are each served; others that fall together (in a long
  // handler, with the timer masked) collapse into one request, as on the PC.
  if (slept_through_ticks_ && fell > 1) owed_ticks_ += fell - 1;
  slept_through_ticks_ = false;
  for (int index = 0; index < 2; ++index) {
    if (serial_[index] && serial_[index]->NextEvent() <= now) serial_[index]->Pump();
    uart(index).Update();
  }
  bool typed = false;
  while (!scripted_keys_.empty() && scripted_keys_.front().first <= now) {
    keyboard_device_.push_back(scripted_keys_.front().second);
    scripted_keys_.pop_front();
    typed = true;
  }
  if (console_) {
    if (console_->NextEvent() <= now) console_->Pump(now);
    KeyCode key;
    while (console_->TakeKey(key)) {
      keyboard_device_.push_back(key);
      typed = true;
    }
  }
  if (typed) pic_.Pulse(kKeyboardIrq);
}

void Machine::ServeInterrupts() {
  for (int irq = pic_.Pending(); interrupt_flag_ && irq >= 0; irq = pic_.Pending()) {
    Deliver(irq);
    if (irq == kTimerIrq && owed_ticks_ > 0) {
      --owed_ticks_;
      pic_.Pulse(kTimerIrq);
    }
  }
}

void Machine::Deliver(int irq) {
  pic_.Acknowledge(irq);
  ++interrupts_served_;
  const bool saved_flag = interrupt_flag_;
  interrupt_flag_ = false;
  ++serving_;
  if (InterruptVector handler = vectors_[kFirstIrqVector + irq]) handler();
  --serving_;
  interrupt_flag_ = saved_flag;  // IRET
}

void Machine::WaitForInterrupt() {
  // Counted before the first window, so an interrupt already pending ends the wait without
  // blocking.
  const unsigned long before = interrupts_served_;
  for (;;) {
    Window();
    if (interrupts_served_ != before) return;
    if (!interrupt_flag_) Fail(70, "flashtx: internal error: halted with interrupts disabled");
    BlockUntil(NextDeadline());
  }
}

Nanos Machine::TimerDeadline() const {
  // Only a tick that would be served at once can be put off: not one the controller would
  // hold back (masked, or IRQ 0 in service), nor one inside a handler.
  const bool servable = interrupt_flag_ && serving_ == 0 && (pic_.mask() & 1) == 0 &&
                        (pic_.in_service() & 1) == 0 && owed_ticks_ == 0;
  // A program that took a key may have changed what it waits for (ESC read in a wait ends
  // it), and on the PC it would see so at the next tick: so the wait after wakes then.
  if (key_taken_) return timer_.NextTick();
  if (!tick_demand_ || !servable) return timer_.NextTick();
  // At most about a second between wake-ups all the same, as a tickless kernel keeps a longest
  // sleep: whatever the machine was not told it waits for still comes within it.
  constexpr std::uint32_t kLongestSleepTicks = 18;
  const std::uint32_t ticks = tick_demand_();
  return timer_.TickAfter(ticks == 0 ? kLongestSleepTicks : std::min(ticks, kLongestSleepTicks));
}

Nanos Machine::NextDeadline() const {
  Nanos deadline = TimerDeadline();
  for (const auto& backend : serial_) {
    if (backend) deadline = std::min(deadline, backend->NextEvent());
  }
  if (!scripted_keys_.empty()) deadline = std::min(deadline, scripted_keys_.front().first);
  if (console_) {
    deadline = std::min(deadline, console_->NextEvent());
    if (screen_.Dirty()) deadline = std::min(deadline, last_render_ + kRenderInterval);
  }
  return deadline;
}

Nanos Machine::SpinUntil(Nanos next) const {
  // Only where every event is known in advance: a host descriptor may bring one at any time.
  for (const auto& backend : serial_) {
    if (backend && backend->Waitable().Valid()) return next;
  }
  if (console_ && console_->InputWaitable().Valid()) return next;
  const Nanos deadline = NextDeadline();
  if (deadline == kNever || deadline <= next) return next;
  const Nanos now = clock_->Now();
  const Nanos accesses = (deadline - now + kPortAccessTime - 1) / kPortAccessTime;
  return now + accesses * kPortAccessTime;
}

void Machine::BlockUntil(Nanos deadline, bool wait) {
  Nanos now = clock_->Now();
  last_look_ = now;
  if (wait && RenderDue(now, kRenderInterval)) {
    FlushScreen();
    // The deadline may have been the render's, now met: on the real clock that would be a
    // wait that does not wait. (A virtual machine looks again at once all the same: what was
    // shown may have brought a key.)
    if (!clock_->IsVirtual()) deadline = NextDeadline();
  }

  slept_through_ticks_ = wait && deadline > timer_.NextTick();
  if (wait) key_taken_ = false;
  WaitObject objects[3];
  SerialBackend* owners[3] = {};
  std::size_t count = 0;
  for (const auto& backend : serial_) {
    if (backend && backend->Waitable().Valid()) {
      objects[count] = backend->Waitable();
      owners[count++] = backend.get();
    }
  }
  const std::size_t console_slot = count;
  if (console_ && console_->InputWaitable().Valid()) objects[count++] = console_->InputWaitable();

  bool ready[3] = {};
  if (clock_->IsVirtual()) {
    // Host objects (a real pseudo-terminal in a test) are looked at without waiting; the
    // virtual clock then jumps to the next event.
    if (count > 0) WaitForObjects(objects, count, 0, ready);
    if (deadline == kNever || deadline - now > virtual_time_limit_ || now > virtual_time_limit_) {
      Fail(70, "flashtx: the virtual machine would wait for ever (no event left to come)");
    }
    clock_->AdvanceTo(deadline);
  } else {
    const Nanos timeout = deadline == kNever ? kNever : std::max<Nanos>(0, deadline - now);
    if (!WaitForObjects(objects, count, timeout, ready)) return;  // a signal: the window looks
  }
  for (std::size_t i = 0; i < console_slot; ++i) {
    if (ready[i]) owners[i]->Pump();
  }
  if (console_slot < count && ready[console_slot]) console_->Pump(clock_->Now());
  // A look without waiting shows the screen only after the keys typed until now were read: a
  // key typed in answer to what it shows comes to the next look or wait, not to this one. It
  // shows only a screen left unshown for a while: a program that waits or sends shows it there
  // (before its line drains), not between a reply and the next line.
  if (!wait && RenderDue(now, kLookRenderInterval)) FlushScreen();
}

bool Machine::RenderDue(Nanos now, Nanos interval) const {
  return console_ && screen_.Dirty() && now - last_render_ >= interval;
}

void Machine::ShowScreenBeforeBlocking() {
  if (RenderDue(clock_->Now(), kRenderInterval)) FlushScreen();
}

void Machine::FlushScreen() {
  if (!console_) return;
  console_->Render(screen_);
  last_render_ = clock_->Now();
}

void Machine::RestoreHost() {
  for (auto& backend : serial_) {
    if (backend) backend->Restore();
  }
  if (console_) console_->Restore();
}

void Machine::Fail(int status, const std::string& message) {
  if (fail_handler_) fail_handler_(status, message);
  // Restored before printing, so that the message appears on the normal terminal. _Exit runs no
  // destructors, so ~Machine would not do it.
  RestoreHost();
  if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(status);
}

bool Machine::AwaitKey() {
  // WaitForInterrupt returns after any interrupt, a timer tick included, so the buffer is checked
  // again each time.
  while (KeyboardBufferEmpty()) {
    if (console_ && console_->InputClosed()) return false;
    WaitForInterrupt();
  }
  return true;
}

KeyCode Machine::TakeKey() {
  key_taken_ = true;
  const KeyCode key = keyboard_buffer_.front();
  keyboard_buffer_.pop_front();
  return key;
}

void Machine::BiosSerialInit(std::uint16_t port, std::uint8_t parameters) {
  Window();
  if (port > 1) return;  // the BIOS data area names no further ports on this machine
  const std::uint16_t base = port == 0 ? kCom1Base : kCom2Base;
  // The top three bits select the speed: 0xE3 gives index 7, divisor 12, which is 9600 baud.
  const std::uint16_t divisor = kBiosDivisors[parameters >> 5];
  Out(base + UART_LCR, UART_LCR_DLAB);
  Out(base + UART_DLL, static_cast<std::uint8_t>(divisor & 0xFF));
  Out(base + UART_DLM, static_cast<std::uint8_t>(divisor >> 8));
  // Keeps word length, stop bits and parity, and clears DLAB, so that the base port is the data
  // register again.
  Out(base + UART_LCR, parameters & 0x1F);
  // The service returns the line and modem status in AX; nobody here uses them.
  In(base + UART_LSR);
  In(base + UART_MSR);
}

void Machine::BiosTimerHandler() {
  Machine& machine = Current();
  if (++machine.time_of_day_ >= kTicksPerDay) machine.time_of_day_ = 0;
  // Without this end of interrupt, IRQ 0 would stay in service and hold back further ticks and the
  // levels below it.
  machine.Out(kPicCommandPort, kNonSpecificEoi);
}

void Machine::BiosKeyboardHandler() {
  Machine& machine = Current();
  while (!machine.keyboard_device_.empty()) {
    const KeyCode key = machine.keyboard_device_.front();
    machine.keyboard_device_.pop_front();
    if (machine.keyboard_buffer_.size() < kKeyboardBufferKeys) {
      machine.keyboard_buffer_.push_back(key);
    } else {
      machine.screen_.Bell();  // a full buffer beeps and drops the key
    }
  }
  machine.Out(kPicCommandPort, kNonSpecificEoi);
}

void Machine::DefaultIrqHandler() {
  Current().Out(kPicCommandPort, kNonSpecificEoi);
}

}  // namespace pc
