// The efficiency line shown at the end of each file, and NumberToText.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/calendar.h"
#include "link/clock.h"

namespace vn {

// The widest efficiency line the message area shows; a longer one is cut.
inline constexpr size_t kEfficiencyWidth = 66;

std::string NumberToText(int64_t value);

class Efficiency {
 public:
  Efficiency(Clock& clock, uint32_t lineSpeed) : clock_(clock), lineSpeed_(lineSpeed) {}
  // Mode 0 records the start and gives ""; any other mode gives the report
  // for `bytes` since that start, or "".
  std::string FormatEfficiency(int mode, int64_t bytes);

 private:
  Clock& clock_;
  uint32_t lineSpeed_;
  UnixTime start_ = 0;
};

}  // namespace vn
