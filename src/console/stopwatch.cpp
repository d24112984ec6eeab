// Whole seconds from the tick count, which restarts at midnight; a change of
// the day of the week brings in the whole days since the start date.
#include "console/stopwatch.h"

#include <cstdio>

#include "console/calendar.h"

namespace vn {
namespace {

std::string DateText(const DosClockReading& r) {
  char text[16];
  std::snprintf(text, sizeof text, "%02u-%02u-%02u", unsigned{r.month}, unsigned{r.day},
                unsigned{r.year} % 100u);
  return text;
}

}  // namespace

int32_t SecondsSinceMidnight(uint32_t ticks) {
  return static_cast<int32_t>(static_cast<double>(ticks) / kTicksPerSecond + 0.5);
}

void Stopwatch::StopwatchStart() {
  DosClockReading now = clock_.Now();
  startSeconds_ = SecondsSinceMidnight(clock_.Ticks());
  lastWeekday_ = now.dayOfWeek;
  dayOffset_ = 0;
  startDate_ = DateText(now);
}

int32_t Stopwatch::StopwatchSeconds() {
  DosClockReading now = clock_.Now();
  if (now.dayOfWeek != lastWeekday_) {
    lastWeekday_ = now.dayOfWeek;
    dayOffset_ = static_cast<uint8_t>(DaysBetween(DateText(now), startDate_));
  }
  return SecondsSinceMidnight(clock_.Ticks()) + int32_t{dayOffset_} * 86400 - startSeconds_;
}

}  // namespace vn
