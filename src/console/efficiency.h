// The efficiency line shown at the end of each file, and NumberToText.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/clock.h"
#include "link/line_speed.h"

namespace vn {

// The widest efficiency line the message area shows; a longer one is cut.
inline constexpr size_t kEfficiencyWidth = 66;

std::string NumberToText(int64_t value);

class Efficiency {
 public:
  Efficiency(Clock& clock, uint32_t lineSpeed) : clock_(clock), lineSpeed_(lineSpeed) {}
  // Mode 0 records the start and gives ""; any other mode gives the report
  // for `bytes` since that start, or "" (no start yet, 3072 bytes or fewer,
  // or no time passed). lineSpeed 0 (unknown) gives a line without a
  // percentage.
  std::string FormatEfficiency(int mode, int64_t bytes);

 private:
  Clock& clock_;
  uint32_t lineSpeed_;
  int64_t start_ = 0;  // hundredths of a second
  bool started_ = false;
};

}  // namespace vn
