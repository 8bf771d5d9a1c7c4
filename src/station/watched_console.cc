#include "station/watched_console.h"

#include "pc/key_codes.h"
#include "run/platform_options.h"
#include "run/run_driver.h"
#include "screen/screen_helpers.h"
#include "setup/setup_record.h"

namespace station {
namespace {

// The editor waits for its key under the setup banner and its own prompt (the banner alone
// also stands over the setup file's question, which is read from standard input, and over a
// box about the file).
bool EditorWaiting(const pc::TextScreen& screen) {
  return Shows(screen, kSetupBannerTitle) && Shows(screen, kEditorPromptText);
}

}  // namespace

WatchedConsole::WatchedConsole(RunWatch& watch, std::unique_ptr<pc::ConsoleBackend> inner,
                               pc::Nanos power_cycle_wait)
    : watch_(watch), inner_(std::move(inner)), power_cycle_wait_(power_cycle_wait) {}

void WatchedConsole::Render(pc::TextScreen& screen) {
  // The machine renders before it blocks, so a box seen here is one that waits for its key.
  const bool box = watch_.OnRender(screen);
  if (IsOperator()) {
    if (box) keys_.push_back(pc::kKeyEnter);
    if (!editor_left_ && EditorWaiting(screen)) {
      editor_left_ = true;
      watch_.Event("setup", "editor left with ESC (saves the setup)");
      keys_.push_back(pc::kKeyEscape);
    }
  }
  if (inner_) {
    inner_->Render(screen);
  } else {
    screen.ClearDirty();
  }
}

pc::Nanos WatchedConsole::PowerCycleDeadline() const {
  if (!IsOperator() || timed_out_ || !watch_.InPowerCycle()) return pc::kNever;
  return watch_.PowerCycleStart() + power_cycle_wait_;
}

pc::Nanos WatchedConsole::NextEvent() const {
  const pc::Nanos inner = inner_ ? inner_->NextEvent() : pc::kNever;
  return std::min(inner, PowerCycleDeadline());
}

void WatchedConsole::Pump(pc::Nanos now) {
  if (inner_) inner_->Pump(now);
  if (now >= PowerCycleDeadline()) {
    timed_out_ = true;
    watch_.Event("power-cycle", "no answer in " + std::to_string(power_cycle_wait_ / pc::kSecond) +
                                    " s; giving up with ESC");
    keys_.push_back(pc::kKeyEscape);
  }
}

bool WatchedConsole::TakeKey(pc::KeyCode& key) {
  if (!keys_.empty()) {
    key = keys_.front();
    keys_.pop_front();
    return true;
  }
  return inner_ && inner_->TakeKey(key);
}

void WatchedConsole::SetTitle(const std::string& title) {
  if (inner_) inner_->SetTitle(title);
}

int OperatorStdin::ReadChar() {
  if (!asked_) {
    asked_ = true;
    pending_ = create_ ? "Y\n" : "N\n";
    const std::string trouble = SetupFileTrouble();
    watch_.Event(
        "setup",
        std::string(kSetupNotFoundText.text) + ": " + EscapeForTerminal(SetupFileName) +
            (trouble.empty() ? "" : " (" + trouble + ")") +
            (create_ ? ": creating it (--create-setup)" : ": not creating it (no --create-setup)"));
  }
  // After the answer, further reads see empty lines.
  if (pending_.empty()) return '\n';
  const int c = static_cast<unsigned char>(pending_.front());
  pending_.erase(0, 1);
  return c;
}

}  // namespace station
