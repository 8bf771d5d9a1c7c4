// The operator of a batch run, where nobody is at the keys and no terminal is drawn: the
// console of the virtual PC, which shows nothing and types only what the run's events call
// for. It answers each message box with Enter as the box begins to wait, leaves the setup
// editor with ESC (which saves), and ends the power-cycle reset with ESC once it has run for
// the wait it was given. Its standard input answers the setup file's question: no, or yes
// when a missing setup is to be created. Given a bound for the whole run (--max-time), it ends
// the run with kExitMaxTime once the bound has passed, whatever the run waits for then (a
// device that answers "erasing" for ever, a power-cycle reset, a box).
#pragma once

#include <algorithm>
#include <deque>

#include "pc/console_backend.h"
#include "pc/stdin_source.h"

namespace station {

class RunRecord;

class BatchOperator final : public pc::ConsoleBackend {
 public:
  // `max_time`: the bound of the whole run from now, or pc::kNever.
  BatchOperator(const pc::Clock& clock, RunRecord& record, pc::Nanos power_cycle_wait,
                pc::Nanos max_time = pc::kNever);

  // Told by the run record.
  void BoxShown() { keys_.push_back(pc::kKeyEnter); }
  void EditorWaiting() { keys_.push_back(pc::kKeyEscape); }
  void PowerCycleBegun();
  void DeviceConnected() { deadline_ = pc::kNever; }

  void Render(pc::TextScreen& screen) override { screen.ClearDirty(); }
  pc::Nanos NextEvent() const override { return std::min(deadline_, run_deadline_); }
  void Pump(pc::Nanos now) override;
  bool TakeKey(pc::KeyCode& key) override;

  // The operator gave up on the power-cycle reset.
  bool PowerCycleTimedOut() const { return timed_out_; }

 private:
  const pc::Clock& clock_;
  RunRecord& record_;
  const pc::Nanos power_cycle_wait_;
  pc::Nanos deadline_ = pc::kNever;
  pc::Nanos run_deadline_ = pc::kNever;
  std::deque<pc::KeyCode> keys_;
  bool timed_out_ = false;
};

// Standard input of a batch run: one answer to the setup file's question.
class OperatorStdin final : public pc::StdinSource {
 public:
  explicit OperatorStdin(bool create_setup) : pending_(create_setup ? "Y\n" : "N\n") {}
  int ReadChar() override;

 private:
  std::string pending_;
};

}  // namespace station
