// The line shown at the end of each file: the bytes, characters per second
// and, when the host declared the line speed, their share of its raw rate
// at 10 bits a byte. The time is the clock's date and time of day to the
// hundredth of a second: a reading to whole (or even) seconds made the
// rate of a short file wrong by half or more. Every figure is 64 bits: a
// fast link moves millions of characters a second and files pass 4 GiB.
#include "console/efficiency.h"

#include "console/calendar.h"

#include <limits>
#include <string>

namespace vn {
namespace {

constexpr int64_t kMost = std::numeric_limits<int64_t>::max();

// a * b / c for positive a, b, c, exact while a * b fits.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
  if (a <= kMost / b) return a * b / c;
  return a / c * b;
}

}  // namespace

std::string NumberToText(int64_t value) { return std::to_string(value); }

std::string Efficiency::FormatEfficiency(int mode, int64_t bytes) {
  const int64_t now = ClockCentiseconds(clock_.Now());
  if (mode == 0) {
    start_ = now;
    started_ = true;
    return {};
  }
  if (!started_ || bytes <= 3072) return {};
  const int64_t elapsed = now - start_;
  if (elapsed <= 0) return {};
  const int64_t cps = MulDiv(bytes, 100, elapsed);
  // An unknown speed is no rate to measure against: no percentage.
  if (lineSpeed_ == kUnknownLineSpeed) {
    return "Transferred " + NumberToText(bytes) + " bytes, " + NumberToText(cps) + " Cps.";
  }
  const int64_t efficiency = MulDiv(cps, 1000, lineSpeed_);
  return "Efficiency " + NumberToText(efficiency) + "% (" + NumberToText(bytes) + " bytes), " +
         NumberToText(cps) + " Cps.";
}

}  // namespace vn
