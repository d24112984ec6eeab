// How much of the line's output the layer lets the kernel hold. Bytes the
// kernel holds on a socket or pipe can never be purged, so every error
// recovery pays for them; yet a link that drains faster than the host said
// must never be held to the host's figure.
//
// The budget keeps an estimate of how fast the kernel's queue drains and
// lets the kernel hold an eighth of a second of it:
// - the host's speed is only where the estimate starts. An unknown speed
//   starts where hosts of network callers commonly say (115200 bit/s):
//   starting without a limit filled every buffer on the way to a caller on
//   a slow hop, and each error then cost that much line time, while a fast
//   link ramps up from there as from any declared speed;
// - whenever the layer comes back with more to write and finds the queue
//   empty, what it held at the last look (and at the last time it was found
//   full) and everything written since drained at least that fast: if that
//   beats the estimate by half again, the estimate grows (two to four times
//   a look, and the next look comes soon), so a fast link is unlimited
//   within a few tens of milliseconds whatever was declared;
// - whenever it finds the queue still holding bytes, not all it held when
//   it was found full, and wrote since, has left: the drain was slower than
//   that, and the estimate comes down to it at once;
// - while the queue stays busy for a second or more, what drained in that
//   time is measured: a drain well below the estimate lowers it (at most
//   by half a window), one well above raises it;
// - at a drain of 1 MiB/s or more there is no limit: the kernel's own is
//   the smaller.
// The kernel may count more than the bytes it holds (a Unix socket counts
// its buffers' size): what it holds is never taken for more than the layer
// wrote since the queue was last seen empty.
// Nothing here touches a descriptor or a clock: the line passes in the
// time and what the kernel holds, so the arithmetic is tested on its own.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vn {

class DrainBudget {
 public:
  explicit DrainBudget(uint32_t lineSpeed);

  // The drain estimate, bytes a second (0: unknown and unlimited).
  uint64_t Rate() const { return rate_; }
  // The most the kernel may hold; SIZE_MAX while there is no limit.
  size_t Limit() const { return limit_; }
  bool Limited() const { return limit_ != SIZE_MAX; }
  // How much more the kernel may take while it holds `queued` bytes.
  size_t Allowance(size_t queued) const { return queued >= limit_ ? 0 : limit_ - queued; }

  // The layer has bytes for the kernel, which holds `queued`, at `nowUs`:
  // measures what the queue did since it was last found full, then says
  // how many more bytes the kernel may take now.
  size_t Look(int64_t nowUs, size_t queued);
  // The kernel refused bytes while holding `queued`.
  void Refused(int64_t nowUs, size_t queued);
  // The kernel took `n` more bytes.
  void Took(size_t n) { written_ += n; }

  // How long to wait before looking again at a queue the limit holds back:
  // until about half the limit has drained at the estimate, soon while a
  // fast link is ramping up.
  int WaitMs() const;
  // How long to sleep before looking at a draining queue that holds
  // `bytes` again: their time at the estimate, at most a tick.
  int DrainMs(size_t bytes) const;
  // A window runs: the queue was found full and has not been seen empty.
  bool Measuring() const { return open_; }
  // The last look grew the estimate: the link drains faster than believed.
  bool Ramping() const { return ramping_; }

  static constexpr uint64_t kUnlimitedRate = 1024 * 1024;  // bytes a second
  static constexpr uint64_t kUnknownStartRate = 11520;     // bytes a second
  static constexpr uint64_t kLimitPart = 8;                // of a second's drain
  static constexpr size_t kMinLimit = 64;
  static constexpr int64_t kBusyWindowUs = 1000000;  // the shortest busy window that is measured
  static constexpr int kRampLookMs = 5;
  static constexpr int kLongestLookMs = 110;

 private:
  void SetLimit();
  void Mark(int64_t nowUs, size_t queued);
  void MeasureBusy(int64_t nowUs, size_t queued);
  static uint64_t Pace(uint64_t bytes, int64_t us);
  // What of `queued` can be data: no more than was written since the queue
  // was last seen empty.
  uint64_t DataIn(size_t queued) const;

  uint64_t rate_;
  size_t limit_ = SIZE_MAX;
  bool ramping_ = false;
  uint64_t written_ = 0;      // bytes the kernel has taken in all
  uint64_t emptyWritten_ = 0; // written_ when the queue was last seen empty
  bool looked_ = false;       // the last look: when, what was written, what the queue held
  int64_t lookUs_ = 0;
  uint64_t lookWritten_ = 0;
  uint64_t lookQueued_ = 0;
  bool open_ = false;         // a window runs from the mark
  int64_t markUs_ = 0;
  uint64_t markWritten_ = 0;
  uint64_t markQueued_ = 0;
};

}  // namespace vn
