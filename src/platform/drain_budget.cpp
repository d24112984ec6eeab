#include "platform/drain_budget.h"

#include <algorithm>

namespace vn {

DrainBudget::DrainBudget(uint32_t lineSpeed)
    : rate_(lineSpeed == 0 ? kUnknownStartRate : std::max<uint64_t>(lineSpeed / 10, 1)) {
  SetLimit();
}

void DrainBudget::SetLimit() {
  if (rate_ == 0 || rate_ >= kUnlimitedRate) {
    limit_ = SIZE_MAX;
  } else {
    limit_ = std::max<size_t>(static_cast<size_t>(rate_ / kLimitPart), kMinLimit);
  }
}

uint64_t DrainBudget::DataIn(size_t queued) const {
  return std::min<uint64_t>(queued, written_ - emptyWritten_);
}

void DrainBudget::Mark(int64_t nowUs, size_t queued) {
  open_ = true;
  markUs_ = nowUs;
  markWritten_ = written_;
  markQueued_ = DataIn(queued);
}

size_t DrainBudget::Look(int64_t nowUs, size_t queued) {
  if (queued == 0) {
    // All that was there when the queue was found full, or else at the
    // last look, and all written since, left before this one: the drain
    // was at least this fast. (While the queue stays full, what the kernel
    // reports at a look may be mostly its bookkeeping; at the mark it was
    // just written.)
    uint64_t atLeast = 0;
    if (open_) {
      atLeast = Pace(written_ - markWritten_ + markQueued_, nowUs - markUs_);
    } else if (looked_) {
      atLeast = Pace(written_ - lookWritten_ + lookQueued_, nowUs - lookUs_);
    }
    open_ = false;
    ramping_ = Limited() && rate_ > 0 && atLeast > rate_ + rate_ / 2;
    if (ramping_) {
      rate_ = std::clamp(atLeast, 2 * rate_, 4 * rate_);
      SetLimit();
    }
    emptyWritten_ = written_;
  } else {
    // A look right after a write says nothing; one a ramp step later that
    // finds bytes still there ends the ramp.
    if (nowUs - lookUs_ >= kRampLookMs * 500) ramping_ = false;
    if (open_) {
      // Not all that was there at the mark, and written since, has left:
      // the drain was slower than that. A limited line takes that at once
      // (a relay that took a first burst into its own buffer made the link
      // look fast); an unlimited one only from a whole busy window.
      const int64_t elapsed = nowUs - markUs_;
      const uint64_t below = Pace(written_ - markWritten_ + markQueued_, elapsed);
      if (Limited() && below < rate_) {
        rate_ = std::max<uint64_t>(below, 1);
        SetLimit();
      }
      MeasureBusy(nowUs, queued);
    }
  }
  looked_ = true;
  lookUs_ = nowUs;
  lookWritten_ = written_;
  lookQueued_ = DataIn(queued);
  const size_t allowed = Allowance(queued);
  if (allowed == 0 && !open_) Mark(nowUs, queued);
  return allowed;
}

void DrainBudget::Refused(int64_t nowUs, size_t queued) {
  if (!open_) Mark(nowUs, queued);
}

uint64_t DrainBudget::Pace(uint64_t bytes, int64_t us) {
  return bytes * 1000000 / static_cast<uint64_t>(std::max<int64_t>(us, 1));
}

void DrainBudget::MeasureBusy(int64_t nowUs, size_t queued) {
  // The queue has held bytes since the mark: what left is the drain.
  const int64_t elapsed = nowUs - markUs_;
  if (elapsed < kBusyWindowUs) return;
  const uint64_t held = written_ - markWritten_ + markQueued_;
  const uint64_t drained = held - std::min<uint64_t>(DataIn(queued), held);
  const uint64_t rate = std::max<uint64_t>(Pace(drained, elapsed), 1);
  if (!Limited()) {
    if (rate < kUnlimitedRate) {
      rate_ = rate;
      SetLimit();
    }
  } else if (rate < rate_ * 6 / 10) {
    rate_ = std::max(rate, rate_ / 2);
    SetLimit();
  } else if (rate > rate_ + rate_ / 2) {
    rate_ = std::min(rate, 4 * rate_);
    SetLimit();
  }
  Mark(nowUs, queued);
}

int DrainBudget::WaitMs() const {
  if (ramping_ || rate_ == 0 || !Limited()) return kRampLookMs;
  const uint64_t ms = (limit_ / 2) * 1000 / rate_;
  return static_cast<int>(std::clamp<uint64_t>(ms, 1, kLongestLookMs));
}

int DrainBudget::DrainMs(size_t bytes) const {
  // Without a limit the estimate only says "at least this fast".
  if (!Limited()) return kRampLookMs;
  const uint64_t ms = static_cast<uint64_t>(bytes) * 1000 / rate_ + 1;
  return static_cast<int>(std::min<uint64_t>(ms, 55));
}

}  // namespace vn
