// Elapsed time in clock ticks (about 55 ms each), across midnight, for the
// round-trip estimates of the Zmodem sender and receiver.
#pragma once
#include <cstdint>

#include "link/clock.h"

namespace vn {

class TickMark {
 public:
  void Set(Clock& clock) { start_ = clock.Ticks(); }
  // Ticks since Set; the count returns to 0 after kTicksWrap at midnight.
  uint32_t Elapsed(Clock& clock) const {
    const uint32_t now = clock.Ticks();
    return now >= start_ ? now - start_ : now + kTicksWrap + 1 - start_;
  }

 private:
  uint32_t start_ = 0;
};

}  // namespace vn
