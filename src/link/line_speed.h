// The caller's line speed, bits a second, as the host wrote it in the
// exchange file. Hosts of callers on telnet or SSH write a nominal figure
// (38400, 115200) or 0; 0 means the speed is unknown, which in practice is
// a network link far faster than any modem.
#pragma once
#include <algorithm>
#include <cstdint>

namespace vn {

inline constexpr uint32_t kUnknownLineSpeed = 0;

// The speed that line-time waits and limits are sized from (read timeouts,
// block deadlines, the block-length ramp, the stray-byte budget of a header
// search, the stall limit). Every one of them was made for 300 to 65535
// bit/s and has reached its floor or ceiling at either end, so the declared
// speed is held to that range: below 300 a wait would grow to hours for no
// line that exists, above 65535 nothing changes any more. An unknown speed
// is a fast link.
inline constexpr uint32_t kSlowestWaitSpeed = 300;
inline constexpr uint32_t kFastestWaitSpeed = 65535;
constexpr uint32_t WaitSpeed(uint32_t lineSpeed) {
  if (lineSpeed == kUnknownLineSpeed) return kFastestWaitSpeed;
  return std::clamp(lineSpeed, kSlowestWaitSpeed, kFastestWaitSpeed);
}

}  // namespace vn
