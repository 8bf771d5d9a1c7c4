/*
 * Supplies the key presses and input characters of an unattended run. PowerCycleBegun sets a
 * deadline, Pump queues ESC once the time reaches it, and TakeKey hands out queued keys in order.
 */
#include "station/batch_operator.h"

#include "station/run_record.h"

namespace station {

BatchOperator::BatchOperator(const pc::Clock& clock, RunRecord& record, pc::Nanos power_cycle_wait)
    : clock_(clock), record_(record), power_cycle_wait_(power_cycle_wait) {}

void BatchOperator::PowerCycleBegun() {
  if (!timed_out_) deadline_ = clock_.Now() + power_cycle_wait_;
}

void BatchOperator::Pump(pc::Nanos now) {
  if (now < deadline_) return;
  // Clearing the deadline makes the timeout fire once, and timed_out_ keeps a later
  // PowerCycleBegun from setting it again.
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
