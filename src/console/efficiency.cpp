// The line shown at the end of each file: the bytes, characters per second
// and, when the host declared the line speed, their share of its raw rate
// at 10 bits a byte. The time is the clock's date and time of day to the
// hundredth of a second: a reading to whole (or even) seconds made the
// rate of a short file wrong by half or more. Every figure is 64 bits: a
// fast link moves millions of characters a second and files pass 4 GiB.
#include "console/efficiency.h"

#include <limits>
#include <string>

namespace vn {
namespace {

constexpr int64_t kMost = std::numeric_limits<int64_t>::max();

// Days since 1970-01-01 of a Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t Centiseconds(const DosClockReading& r) {
  const int64_t days = DaysFromCivil(r.year, r.month, r.day);
  return (((days * 24 + r.hour) * 60 + r.minute) * 60 + r.second) * 100 + r.hundredths;
}

// a * b / c for positive a, b, c, exact while a * b fits.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
  if (a <= kMost / b) return a * b / c;
  return a / c * b;
}

}  // namespace

std::string NumberToText(int64_t value) { return std::to_string(value); }

std::string Efficiency::FormatEfficiency(int mode, int64_t bytes) {
  const int64_t now = Centiseconds(clock_.Now());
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
