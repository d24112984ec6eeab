// The BIOS tick count and DOS clock on Linux: ticks at 18.2065 Hz from
// CLOCK_MONOTONIC, anchored once to the local time of day, and Idle()
// blocking in poll() on the line and the keyboard.
#pragma once
#include <functional>
#include <memory>

#include "link/clock.h"

namespace vn {

class LinuxLine;

class LinuxClock : public Clock {
 public:
  // The line Idle() waits on; it must outlive the clock's waits.
  virtual void WatchLine(LinuxLine& line) = 0;
  // The keyboard's descriptor; -1 for none.
  virtual void WatchKeyboard(int fd) = 0;
  // Called before each block in Idle(); returns a cap in milliseconds on
  // the sleep (the renderer's next due draw), or -1 for none.
  virtual void SetIdleHook(std::function<int()> hook) = 0;
};

std::unique_ptr<LinuxClock> MakeLinuxClock();

}  // namespace vn
