// The time source: the BIOS tick count, the DOS date and time, and the one
// place where the program may block. Every polling loop of the system asks
// Idle() to sleep until something it watches can have changed, so a silent
// line costs no CPU while each loop still ends exactly where a busy poll
// would. The Linux clock blocks in poll(); the virtual clock of the tests
// jumps straight to the next scripted event or to the end of the wait.
#pragma once
#include <cstdint>

namespace vn {

// The tick count runs from 0 to 1573039 and returns to 0 at midnight.
inline constexpr uint32_t kTicksWrap = 1573039;
inline constexpr uint32_t kTicksHalfDay = 786520;
inline constexpr double kTicksPerSecond = 18.2065;

// Local date and time of day as DOS gives them.
struct DosClockReading {
  uint16_t year = 1980;    // four digits
  uint8_t month = 1;       // 1..12
  uint8_t day = 1;         // 1..31
  uint8_t dayOfWeek = 2;   // 0 is Sunday
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint8_t hundredths = 0;
};

// What a wait is waiting for, besides its deadline.
struct WaitSet {
  bool lineInput = false;   // a byte may arrive on the line
  bool lineOutput = false;  // the line may take more output / drain
  bool keyboard = false;    // a key may be pressed
};

class Clock {
 public:
  virtual ~Clock() = default;
  // BIOS tick count, 0..1573039.
  virtual uint32_t Ticks() = 0;
  // Local date and time; consistent with Ticks() (same instant source).
  virtual DosClockReading Now() = 0;
  // Blocks until one of `what` may have changed, or until `ticks` ticks have
  // passed, whichever comes first. It may return early; callers re-test
  // their conditions. Idle(0, ...) only yields.
  virtual void Idle(uint32_t ticks, WaitSet what) = 0;
};

}  // namespace vn
