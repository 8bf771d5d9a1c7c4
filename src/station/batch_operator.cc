#include "station/batch_operator.h"

#include "pc/machine.h"
#include "run/run_driver.h"
#include "station/run_record.h"

namespace station {

BatchOperator::BatchOperator(const pc::Clock& clock, RunRecord& record, pc::Nanos power_cycle_wait,
                             pc::Nanos max_time)
    : clock_(clock), record_(record), power_cycle_wait_(power_cycle_wait) {
  if (max_time != pc::kNever) run_deadline_ = clock.Now() + max_time;
}

void BatchOperator::PowerCycleBegun() {
  if (!timed_out_) deadline_ = clock_.Now() + power_cycle_wait_;
}

void BatchOperator::Pump(pc::Nanos now) {
  if (now >= run_deadline_) {
    run_deadline_ = pc::kNever;
    pc::Machine::Current().Fail(kExitMaxTime, "");
  }
  if (now < deadline_) return;
  deadline_ = pc::kNever;
  timed_out_ = true;
  record_.Event("power-cycle", "no answer in " + std::to_string(power_cycle_wait_ / pc::kSecond) +
                                   " s; giving up with ESC");
  keys_.push_back(pc::kKeyEscape);
}

bool BatchOperator::TakeKey(pc::KeyCode& key) {
  if (keys_.empty()) return false;
  key = keys_.front();
  keys_.pop_front();
  return true;
}

int OperatorStdin::ReadChar() {
  // After the answer, further reads see empty lines.
  if (pending_.empty()) return '\n';
  const int c = static_cast<unsigned char>(pending_.front());
  pending_.erase(0, 1);
  return c;
}

}  // namespace station
