// The console as the run watch sees it: a decorator around the real console backend (the
// terminal of an interactive run) or around nothing (a batch run), that shows every rendered
// screen to the watch first.
//
// In a batch run it is also the operator: it answers each message box with Enter the moment
// the box waits for its key, leaves the setup editor with ESC (which saves), and ends the
// power-cycle reset with ESC when it has run for the wait it was given. Standard input then
// answers the setup file's question: no, or yes when a missing setup is to be created.
#pragma once

#include <deque>
#include <memory>

#include "pc/console_backend.h"
#include "pc/stdin_source.h"
#include "station/run_watch.h"

namespace station {

class WatchedConsole final : public pc::ConsoleBackend {
 public:
  // inner may be nullptr (no terminal). A power-cycle wait of 0 means no operator: every key
  // comes from inner.
  WatchedConsole(RunWatch& watch, std::unique_ptr<pc::ConsoleBackend> inner,
                 pc::Nanos power_cycle_wait);

  void Render(pc::TextScreen& screen) override;
  int InputDescriptor() const override { return inner_ ? inner_->InputDescriptor() : -1; }
  pc::Nanos NextEvent() const override;
  void Pump(pc::Nanos now) override;
  bool TakeKey(pc::KeyCode& key) override;
  void SetTitle(const std::string& title) override;
  bool InputClosed() const override { return inner_ && inner_->InputClosed(); }
  void Restore() override {
    if (inner_) inner_->Restore();
  }

  // The operator gave up on the power-cycle reset.
  bool PowerCycleTimedOut() const { return timed_out_; }

 private:
  bool IsOperator() const { return power_cycle_wait_ > 0; }
  pc::Nanos PowerCycleDeadline() const;

  RunWatch& watch_;
  std::unique_ptr<pc::ConsoleBackend> inner_;
  const pc::Nanos power_cycle_wait_;
  std::deque<pc::KeyCode> keys_;
  bool editor_left_ = false;
  bool timed_out_ = false;
};

// Standard input of a batch run: one answer to the setup file's question, told as an event.
class OperatorStdin final : public pc::StdinSource {
 public:
  OperatorStdin(RunWatch& watch, bool create_setup) : watch_(watch), create_(create_setup) {}
  int ReadChar() override;

 private:
  RunWatch& watch_;
  bool create_;
  bool asked_ = false;
  std::string pending_;
};

}  // namespace station
