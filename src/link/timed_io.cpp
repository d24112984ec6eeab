// Tick deadlines and timed port I/O. Each loop ends exactly where the DOS
// busy poll ended (same tests, same order), but where the poll would spin it
// idles in the clock until its deadline or until what it watches may have
// changed, so a silent line costs no CPU. Besides, every wait looks at the
// console and at its limits at least once a second (see the header).
#include "link/timed_io.h"

#include <algorithm>
#include <cmath>

namespace vn {

namespace {
// Distinct tick counts in a day: 0 .. kTicksWrap.
constexpr uint32_t kTickModulus = kTicksWrap + 1;

uint32_t StallLimitFor(uint32_t lineSpeed) {
  // A caller that holds our output back with flow control does so while it
  // writes to disk or while its modem's buffer (at most about a block)
  // drains; two of the largest block at the line speed cover both even at
  // 300 bit/s. A minute is the least: longer than a modem's retrain and
  // than any peer's own timeouts, so a caller silent for that long is gone
  // in all but name.
  const double seconds = 2.0 * kLargestBlockBytes * 10.0 / WaitSpeed(lineSpeed);
  const uint32_t ticks = static_cast<uint32_t>(std::ceil(seconds * kTicksPerSecond));
  return std::max(kStallFloorTicks, ticks);
}
}  // namespace

TimedIo::TimedIo(Port& port, Clock& clock, uint32_t lineSpeed)
    : port_(port), clock_(clock), lineSpeed_(lineSpeed), stallLimit_(StallLimitFor(lineSpeed)) {}

TickDeadline TimedIo::DeadlineAfter(uint16_t tenths) {
  // 2n is taken in 16 bits and n/6 subtracted: one tenth is about 1.83
  // ticks. The wrap value is 1573039, one less than the ticks of a day, as
  // the program always had it (a deadline across midnight is one tick late).
  uint16_t twice = static_cast<uint16_t>(2u * tenths);
  uint32_t t = clock_.Ticks() + twice - tenths / 6u;
  if (t > kTicksWrap) t -= kTicksWrap;
  return t;
}

uint32_t TimedIo::TicksSince(uint32_t since) {
  uint32_t now = clock_.Ticks();
  return now >= since ? now - since : now + kTickModulus - since;
}

bool TimedIo::DeadlinePassed(TickDeadline deadline) {
  // Measured forward from the deadline to now, across midnight: a wake-up
  // that comes after the count has returned to 0 still finds a deadline of
  // the evening behind it.
  return TicksSince(deadline) < kTicksHalfDay;
}

uint32_t TimedIo::TicksUntil(TickDeadline deadline) {
  uint32_t now = clock_.Ticks();
  if (DeadlinePassed(deadline)) return 0;
  return deadline >= now ? deadline - now : deadline + kTickModulus - now;
}

void TimedIo::IdleUntil(TickDeadline deadline, WaitSet what) {
  uint32_t ticks = TicksUntil(deadline);
  if (ticks == 0) return;
  clock_.Idle(ticks, what);
}

WaitSet TimedIo::Watching(WaitSet line) const {
  if (op_ != nullptr) line.keyboard = true;
  return line;
}

void TimedIo::CheckLimits(uint32_t now) {
  if (givenUp_) return;
  auto since = [now](uint32_t then) { return now >= then ? now - then : now + kTickModulus - then; };
  const int stops = stopProbe_ ? stopProbe_() : 0;
  if (stops >= 2) givenUp_ = true;
  if (stops >= 1 && !stopSeen_) {
    stopSeen_ = true;
    stopAt_ = now;
  }
  if (stopSeen_ && since(stopAt_) >= kStopGraceTicks) givenUp_ = true;
}

bool TimedIo::CancelRequested(bool force) {
  if (op_ == nullptr) return false;
  uint32_t now = clock_.Ticks();
  if (force || !keysPolled_ || now != keysPolledAt_) {
    keysPolled_ = true;
    keysPolledAt_ = now;
    op_->TakeKeys();
  }
  CheckLimits(now);
  return op_->CancelRequested();
}

bool TimedIo::LineGivenUp() {
  if (!givenUp_) {
    CancelRequested();
    CheckLimits(clock_.Ticks());
  }
  return givenUp_;
}

bool TimedIo::Carrier() {
  if (LineGivenUp()) return false;
  return (port_.Status() & kStatusCarrier) != 0;
}

bool TimedIo::NoteOutputRefused() {
  if (givenUp_) return true;
  uint32_t now = clock_.Ticks();
  if (!outputStuck_) {
    outputStuck_ = true;
    stuckSince_ = now;
    return false;
  }
  if (TicksSince(stuckSince_) >= stallLimit_) givenUp_ = true;
  return givenUp_;
}

void TimedIo::WaitTenths(uint16_t tenths) {
  TickDeadline d = DeadlineAfter(tenths);
  while (!DeadlinePassed(d)) {
    if (LineGivenUp()) return;
    uint32_t ticks = TicksUntil(d);
    // While a cancel runs, its time limit may fall inside this pause.
    if (stopSeen_) ticks = std::min<uint32_t>(ticks, 2);
    clock_.Idle(ticks, {});
  }
}

int TimedIo::ReadByteTimed(uint16_t tenths) {
  // A line that never falls silent must not hide a cancel: the console is
  // looked at about once a tick even while bytes keep coming.
  if (givenUp_ || (op_ != nullptr && (CancelRequested() || givenUp_))) return -1;
  if (port_.Status() & kStatusInputWaiting) return port_.ReceiveWait();
  TickDeadline d = DeadlineAfter(tenths);
  for (;;) {
    int r = -1;
    if (port_.Status() & kStatusInputWaiting) r = port_.ReceiveWait();
    // A byte found in the very poll in which the deadline passes counts.
    if (r != -1 || DeadlinePassed(d)) return r;
    if (op_ != nullptr && (CancelRequested(true) || LineGivenUp())) return -1;
    uint32_t ticks = TicksUntil(d);
    if (op_ != nullptr) ticks = std::min(ticks, kRecheckTicks);
    clock_.Idle(ticks, Watching({.lineInput = true}));
  }
}

bool TimedIo::SendByteWhenReady(uint8_t byte) {
  if (LineGivenUp()) return false;
  TickDeadline d = DeadlineAfter(10);
  for (;;) {
    if (port_.Status() & kStatusOutputRoom) {
      port_.SendNoWait(byte);
      NoteOutputMoved();
      return true;
    }
    // After about a second of a full output buffer the byte is dropped,
    // unreported, as the program always did. Not for a cancel: this is
    // how the cancel sequence itself goes out.
    if (NoteOutputRefused() || DeadlinePassed(d)) return false;
    if (op_ != nullptr) CancelRequested();
    if (givenUp_) return false;
    IdleUntil(d, Watching({.lineOutput = true}));
  }
}

size_t TimedIo::SendBlock(const uint8_t* buffer, size_t length) {
  size_t sent = 0;
  for (;;) {
    size_t n = port_.WriteBlock(buffer + sent, length - sent);
    sent += n;
    if (sent == length) {
      NoteOutputMoved();
      return sent;
    }
    if (n > 0) {
      NoteOutputMoved();
    } else if (NoteOutputRefused()) {
      return sent;
    }
    if (!Carrier() || CancelRequested(true)) return sent;
    clock_.Idle(kRecheckTicks, Watching({.lineOutput = true}));
  }
}

size_t TimedIo::ReceiveBlock(uint8_t* buffer, size_t length) {
  // One deadline for the whole block: about 60 s at exactly 300 bps, else 32 s.
  TickDeadline d = DeadlineAfter(WaitSpeed(lineSpeed_) == 300 ? 600 : 320);
  size_t received = 0;
  for (;;) {
    received += port_.ReadBlock(buffer + received, length - received);
    if (received >= length) return received;
    if (!Carrier()) return received;
    if (DeadlinePassed(d)) return received;
    if (CancelRequested(true)) return received;
    clock_.Idle(std::min(TicksUntil(d), kRecheckTicks), Watching({.lineInput = true}));
  }
}

}  // namespace vn
