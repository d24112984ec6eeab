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

// The tick count and the date are two readings; at midnight one of them may
// fall before it and the other after, which once made an elapsed time of
// about minus one day. The ticks are read around the date, and when they
// wrapped in between, the date is read again: both are then of the new day.
void Stopwatch::Read(DosClockReading& now, uint32_t& ticks) {
  const uint32_t before = clock_.Ticks();
  now = clock_.Now();
  ticks = clock_.Ticks();
  if (ticks < before) now = clock_.Now();
}

int32_t SecondsSinceMidnight(uint32_t ticks) {
  return static_cast<int32_t>(static_cast<double>(ticks) / kTicksPerSecond + 0.5);
}

void Stopwatch::StopwatchStart() {
  DosClockReading now;
  uint32_t ticks = 0;
  Read(now, ticks);
  startSeconds_ = SecondsSinceMidnight(ticks);
  lastWeekday_ = now.dayOfWeek;
  dayOffset_ = 0;
  startDate_ = DateText(now);
}

int32_t Stopwatch::StopwatchSeconds() {
  DosClockReading now;
  uint32_t ticks = 0;
  Read(now, ticks);
  if (now.dayOfWeek != lastWeekday_) {
    lastWeekday_ = now.dayOfWeek;
    dayOffset_ = static_cast<uint8_t>(DaysBetween(DateText(now), startDate_));
  }
  return SecondsSinceMidnight(ticks) + int32_t{dayOffset_} * 86400 - startSeconds_;
}

}  // namespace vn
