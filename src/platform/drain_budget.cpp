#include "platform/drain_budget.h"

#include <algorithm>

namespace vn {

DrainBudget::DrainBudget(uint32_t lineSpeed) : fast_(lineSpeed == 0 || lineSpeed >= 65535) {
  bytesPerSecond_ = fast_ ? 0 : std::max<size_t>(lineSpeed / 10, 1);
  limit_ = fast_ ? SIZE_MAX : std::max<size_t>(bytesPerSecond_ / 4, kMinSlowLimit);
}

void DrainBudget::QueueFull(int64_t nowMs, size_t queued) {
  if (!fast_) return;
  if (markMs_ >= 0) {
    const int64_t elapsed = nowMs - markMs_;
    if (elapsed < kWindowMs) return;
    const uint64_t held = written_ - markWritten_ + markQueued_;
    const uint64_t drained = held - std::min<uint64_t>(queued, held);
    const uint64_t rate = drained * 1000 / static_cast<uint64_t>(elapsed);
    if (rate > drainRate_) {
      drainRate_ = rate;
      // Only a line slow enough for its queue to matter gets a limit; on
      // anything faster the kernel's own one is the smaller.
      if (drainRate_ < kSlowRate) {
        limit_ = std::max<size_t>(static_cast<size_t>(drainRate_ / kMeasuredPart), kMinMeasuredLimit);
      } else {
        limit_ = SIZE_MAX;
      }
    }
  }
  markMs_ = nowMs;
  markWritten_ = written_;
  markQueued_ = queued;
}

int DrainBudget::DrainMs(size_t bytes) const {
  if (fast_ || bytesPerSecond_ == 0) return 5;
  size_t ms = bytes * 1000 / bytesPerSecond_ + 1;
  return static_cast<int>(std::min<size_t>(ms, 55));
}

}  // namespace vn
