// What the Linux line, clock and signal handling tell each other and nobody
// else: the signal wake-up pipe, and how the clock should wait for a line
// it watches. The layers above never include this.
#pragma once
#include <termios.h>

#include <cstdint>

namespace vn::platform_internal {

// Read end of the pipe the signal handlers write a byte into, so that a
// poll() that started just before a signal still wakes; -1 before
// InstallSignalHandlers(). DrainSignalWake() empties it.
int SignalWakeFd();
void DrainSignalWake();

// CLOCK_MONOTONIC in microseconds: what the clock's ticks and the line's
// drain measurements are both read from.
int64_t MonotonicMicros();

// How Clock::Idle() should wait on one direction of a line.
struct LineWait {
  bool ready = false;  // the condition may already hold: do not sleep
  bool skip = false;   // nothing can change on this side (hung up, or idle)
  short events = 0;    // poll events to wait for on the descriptor (0: none)
  int capMs = -1;      // upper bound on the sleep, -1 for none
};

// A line that Idle() can ask: the Linux line while it is open.
class LineWaitSource {
 public:
  virtual ~LineWaitSource() = default;
  // Hands the layer's pending output to the kernel before a sleep, and
  // says how to wait for the rest of it to go: whatever a wait is for, the
  // peer may be waiting for those bytes before it answers.
  virtual LineWait Pump() = 0;
  virtual LineWait InputWait() = 0;
  // May hand the layer's pending output to the kernel first.
  virtual LineWait OutputWait() = 0;
  // A cap on any sleep, for carrier changes poll() cannot see; -1 none.
  virtual int CarrierPollMs() const = 0;
};

// The call that sets a terminal line's modes (tcsetattr); a test replaces it
// to see what the line does when that fails. nullptr puts tcsetattr back.
using SetModesCall = int (*)(int fd, int when, const termios* modes);
void ReplaceSetModesForTest(SetModesCall call);

}  // namespace vn::platform_internal
