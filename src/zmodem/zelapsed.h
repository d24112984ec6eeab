// Elapsed time in hundredths of a second, across midnight, for the round-trip
// estimates of the Zmodem sender and receiver. The tick count (about 55 ms)
// is too coarse to tell a reply that crossed our message on a fast line
// from one that answers it.
#pragma once
#include <cstdint>

#include "link/clock.h"

namespace vn {

class Elapsed {
 public:
  void Start(Clock& clock) { start_ = Centiseconds(clock); }
  // Hundredths of a second since Start (less than a day).
  uint32_t Since(Clock& clock) const {
    const uint32_t now = Centiseconds(clock);
    return now >= start_ ? now - start_ : now + kDay - start_;
  }

 private:
  static constexpr uint32_t kDay = 24u * 3600u * 100u;
  static uint32_t Centiseconds(Clock& clock) {
    const DosClockReading r = clock.Now();
    return ((r.hour * 60u + r.minute) * 60u + r.second) * 100u + r.hundredths;
  }
  uint32_t start_ = 0;
};

}  // namespace vn
