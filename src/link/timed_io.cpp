// Tick deadlines and timed port I/O. Each loop ends exactly where the DOS
// busy poll ended (same tests, same order), but where the poll would spin it
// idles in the clock until its deadline or until what it watches may have
// changed, so a silent line costs no CPU.
#include "link/timed_io.h"

#include <algorithm>

namespace vn {

namespace {
// Loops that end on carrier loss re-test it at least this often (about a
// second): a modem's DCD line may drop without waking the clock.
constexpr uint32_t kCarrierRecheckTicks = 18;
}  // namespace

TimedIo::TimedIo(Port& port, Clock& clock, uint16_t lineSpeed)
    : port_(port), clock_(clock), lineSpeed_(lineSpeed) {}

TickDeadline TimedIo::DeadlineAfter(uint16_t tenths) {
  // 2n is taken in 16 bits and n/6 subtracted: one tenth is about 1.83
  // ticks. The wrap value is 1573039, one less than the ticks of a day, as
  // the program always had it.
  uint16_t twice = static_cast<uint16_t>(2u * tenths);
  uint32_t t = clock_.Ticks() + twice - tenths / 6u;
  if (t > kTicksWrap) t -= kTicksWrap;
  return t;
}

bool TimedIo::DeadlinePassed(TickDeadline deadline) {
  uint32_t now = clock_.Ticks();
  return now >= deadline && now - deadline < kTicksHalfDay;
}

uint32_t TimedIo::TicksUntil(TickDeadline deadline) {
  uint32_t now = clock_.Ticks();
  if (now < deadline) return deadline - now;
  if (now - deadline < kTicksHalfDay) return 0;
  // The deadline lies beyond the next midnight (the count returns to 0
  // after 1573039).
  return kTicksWrap + 1 - now + deadline;
}

void TimedIo::IdleUntil(TickDeadline deadline, WaitSet what) {
  uint32_t ticks = TicksUntil(deadline);
  if (ticks == 0) return;
  clock_.Idle(ticks, what);
}

void TimedIo::WaitTenths(uint16_t tenths) {
  TickDeadline d = DeadlineAfter(tenths);
  while (!DeadlinePassed(d)) IdleUntil(d, {});
}

int TimedIo::ReadByteTimed(uint16_t tenths) {
  if (port_.Status() & kStatusInputWaiting) return port_.ReceiveWait();
  TickDeadline d = DeadlineAfter(tenths);
  for (;;) {
    int r = -1;
    if (port_.Status() & kStatusInputWaiting) r = port_.ReceiveWait();
    // A byte found in the very poll in which the deadline passes counts.
    if (r != -1 || DeadlinePassed(d)) return r;
    IdleUntil(d, {.lineInput = true});
  }
}

void TimedIo::SendByteWhenReady(uint8_t byte) {
  TickDeadline d = DeadlineAfter(10);
  for (;;) {
    if (port_.Status() & kStatusOutputRoom) {
      port_.SendNoWait(byte);
      return;
    }
    // After about a second of a full output buffer the byte is dropped,
    // unreported, as the program always did.
    if (DeadlinePassed(d)) return;
    IdleUntil(d, {.lineOutput = true});
  }
}

size_t TimedIo::SendBlock(const uint8_t* buffer, size_t length) {
  size_t sent = 0;
  for (;;) {
    sent += port_.WriteBlock(buffer + sent, length - sent);
    if (sent == length) return sent;
    if (!(port_.Status() & kStatusCarrier)) return sent;
    clock_.Idle(kCarrierRecheckTicks, {.lineOutput = true});
  }
}

size_t TimedIo::ReceiveBlock(uint8_t* buffer, size_t length) {
  // One deadline for the whole block: about 60 s at exactly 300 bps, else 32 s.
  TickDeadline d = DeadlineAfter(lineSpeed_ == 300 ? 600 : 320);
  size_t received = 0;
  for (;;) {
    received += port_.ReadBlock(buffer + received, length - received);
    if (received >= length) return received;
    if (!(port_.Status() & kStatusCarrier)) return received;
    if (DeadlinePassed(d)) return received;
    clock_.Idle(std::min(TicksUntil(d), kCarrierRecheckTicks), {.lineInput = true});
  }
}

}  // namespace vn
