// How much of the line's output the layer lets the kernel hold. Bytes the
// kernel holds on a socket or pipe can never be purged, so every error
// recovery pays for them:
// - a slow line (the host gave its speed) keeps the kernel's share to about
//   a quarter second of line time;
// - a fast line (speed 65535 or 0: unknown or above 57600) has no limit
//   until its queue is measured to drain slowly (a modem or a slow hop
//   behind a socket): from then on the kernel holds about an eighth of a
//   second of the fastest drain seen.
// Nothing here touches a descriptor: the line passes in the time and what
// the kernel holds, so the arithmetic is tested on its own.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vn {

class DrainBudget {
 public:
  explicit DrainBudget(uint32_t lineSpeed);

  bool Fast() const { return fast_; }
  // The host's line speed in bytes a second; 0 on a fast line.
  size_t BytesPerSecond() const { return bytesPerSecond_; }
  // The most the kernel may hold; SIZE_MAX while there is no limit.
  size_t Limit() const { return limit_; }
  bool Limited() const { return limit_ != SIZE_MAX; }
  // How much more the kernel may take while it holds `queued` bytes.
  size_t Allowance(size_t queued) const { return queued >= limit_ ? 0 : limit_ - queued; }

  // The kernel took `n` more bytes.
  void Took(size_t n) { written_ += n; }
  // The kernel's queue was found full (it refused bytes, or the limit held
  // them back) at `nowMs` while holding `queued` bytes. From one such moment
  // to the next the queue drained what was written in between plus the
  // change in what it holds; windows in which the writer paused only make
  // the figure low, so the largest one counts. Only a fast line measures.
  void QueueFull(int64_t nowMs, size_t queued);
  // The fastest drain measured, bytes a second (0: none yet).
  uint64_t DrainRate() const { return drainRate_; }

  // How long to sleep before looking at a draining kernel queue that holds
  // `bytes` again: their time on the line, at most a tick.
  int DrainMs(size_t bytes) const;

  // The shortest window that counts, and the rate (bytes a second) below
  // which the kernel's queue is held to a fraction of a second of it.
  static constexpr int64_t kWindowMs = 1000;
  static constexpr uint64_t kSlowRate = 1024 * 1024;
  static constexpr size_t kMinMeasuredLimit = 512;
  static constexpr uint64_t kMeasuredPart = 8;  // of a second's drain
  static constexpr size_t kMinSlowLimit = 64;

 private:
  bool fast_;
  size_t bytesPerSecond_;
  size_t limit_;
  uint64_t written_ = 0;     // bytes the kernel has taken in all
  uint64_t drainRate_ = 0;   // fastest drain measured, bytes a second
  int64_t markMs_ = -1;      // the last moment the queue was found full
  uint64_t markWritten_ = 0;
  size_t markQueued_ = 0;
};

}  // namespace vn
