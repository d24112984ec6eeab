// The line shown at the end of each file: characters per second and their
// share of the raw rate of LineSpeed bits per second at 10 bits a byte. Both
// ends of a measurement are DOS clock readings with two-second resolution.
#include "console/efficiency.h"

#include <string>

namespace vn {

std::string NumberToText(int64_t value) { return std::to_string(value); }

std::string Efficiency::FormatEfficiency(int mode, int64_t bytes) {
  UnixTime now = UnixFromDos(PackDos(clock_.Now()));
  if (mode == 0) {
    start_ = now;
    return {};
  }
  if (start_ == 0 || bytes <= 3072) return {};
  int64_t elapsed = now - start_;
  if (elapsed == 0) return {};
  // The 16-bit reductions are those of the original report; a speed of 0
  // (which the session never passes) counts as the fastest line.
  uint16_t cps = static_cast<uint16_t>(bytes / elapsed);
  uint32_t speed = lineSpeed_ == 0 ? 65535u : lineSpeed_;
  uint16_t efficiency = static_cast<uint16_t>(uint32_t{cps} * 1000u / speed);
  return "Efficiency " + NumberToText(efficiency) + "% (" + NumberToText(bytes) + " bytes), " +
         NumberToText(cps) + " Cps.";
}

}  // namespace vn
