// Whole seconds of a session or a file, across midnight and date changes.
#pragma once
#include <cstdint>
#include <string>

#include "link/clock.h"

namespace vn {

class Stopwatch {
 public:
  explicit Stopwatch(Clock& clock) : clock_(clock) {}
  void StopwatchStart();
  int32_t StopwatchSeconds();

 private:
  // The date and the tick count, both of one side of midnight.
  void Read(DosClockReading& now, uint32_t& ticks);
  Clock& clock_;
  int32_t startSeconds_ = 0;
  std::string startDate_;  // MM-DD-YY
  uint8_t lastWeekday_ = 0;
  uint8_t dayOffset_ = 0;
};

// Seconds since midnight: ticks / 18.2065, rounded to the nearest.
int32_t SecondsSinceMidnight(uint32_t ticks);

}  // namespace vn
