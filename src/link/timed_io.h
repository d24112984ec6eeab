// Tick deadlines and the timed byte and block operations on the port that
// the block protocols, the Zmodem link and the hex header sender use.
// A TickDeadline is an absolute tick value; times are tenths of a second.
//
// Every wait here also ends early for two reasons the port cannot show:
// - the operator's cancel (Escape at the console; SIGINT and SIGTERM arrive
//   as Escape): a wait for input ends as if nothing came, a wait for room or
//   for the output to drain stops waiting, so that the protocol reaches its
//   own cancel at once. Bytes are still sent when the port takes them: the
//   protocol's cancel sequence must go out. The cancel is latched in the
//   Operator (see operator.h), so it is never lost whoever reads the key.
// - the line given up: from then on Carrier() is false, as if the caller had
//   hung up. That happens when the output made no progress for
//   StallLimitTicks() (a caller that stays connected but never reads), when
//   the protocol has not finished cancelling kStopGraceTicks after the host
//   asked the program to stop, or at once when the host repeats that
//   request (see SetStopProbe).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "link/clock.h"
#include "link/line_speed.h"
#include "link/operator.h"
#include "link/port.h"

namespace vn {

using TickDeadline = uint32_t;

// The time a protocol has for its cancel when the host asked the program to
// stop, before the line counts as lost: 1.5 s, long enough for the first
// burst of a Zmodem cancel (five CANs already end a session) and both CANs
// of a block-protocol cancel, short enough that the results are written
// before a host's kill a couple of seconds later. (The operator's Escape
// has no such limit: on a line that still moves, the cancel sequences and
// the closing exchange run in full; they are bounded anyway, since every
// read returns at once after a cancel.)
inline constexpr uint32_t kStopGraceTicks = 27;
// Output that makes no progress at all for this long counts as carrier
// lost: 60 s, or two of the largest block at a very slow line speed.
inline constexpr uint32_t kStallFloorTicks = 1092;
inline constexpr uint32_t kLargestBlockBytes = 1029;

class TimedIo {
 public:
  TimedIo(Port& port, Clock& clock, uint32_t lineSpeed);

  Port& port() { return port_; }
  Clock& clock() { return clock_; }
  // As the host wrote it, 0 unknown; waits use WaitSpeed() of it.
  uint32_t LineSpeed() const { return lineSpeed_; }

  // The console whose keys every wait watches from now on. Without one no
  // wait is ever cancelled (tests of the bare timing).
  void WatchOperator(Operator& op) { op_ = &op; }
  // Asked by the waits: how often whoever started the program has asked it
  // to stop (SIGTERM, SIGINT; each also reaches the operator as Escape).
  // After the first request the protocol has only kStopGraceTicks to
  // cancel, since a host that stops a session soon kills it; the second
  // gives the line up at once.
  void SetStopProbe(std::function<int()> probe) { stopProbe_ = std::move(probe); }

  TickDeadline DeadlineAfter(uint16_t tenths);
  // Passed when `deadline` lies less than half a day behind the tick count,
  // counted across midnight (the count returns to 0 after 1573039).
  bool DeadlinePassed(TickDeadline deadline);
  // Ticks still to go before `deadline` passes (0 when it has passed).
  uint32_t TicksUntil(TickDeadline deadline);
  // Ticks from `since` (an earlier tick count) to now, across midnight.
  uint32_t TicksSince(uint32_t since);
  // Sleeps in Clock::Idle until `deadline` passes or something in `what`
  // may have changed. Returns at once when the deadline has passed.
  void IdleUntil(TickDeadline deadline, WaitSet what);

  // A pure delay (protocol pacing); it ends early only on a line given up.
  void WaitTenths(uint16_t tenths);
  // 0..255, or -1 when nothing arrived in time, the operator cancelled or
  // the line is given up.
  int ReadByteTimed(uint16_t tenths);
  // Drops the byte after 19 ticks of a full output buffer (at once on a
  // line given up). True when the port took it.
  bool SendByteWhenReady(uint8_t byte);
  // Keeps offering while carrier holds and the output moves; returns the
  // count handed over. It stops waiting (and returns short) when the
  // operator cancels, the carrier drops or the output stalls.
  size_t SendBlock(const uint8_t* buffer, size_t length);
  // One deadline for the whole block (600 tenths at 300 bps, else 320);
  // returns short on a cancel too.
  size_t ReceiveBlock(uint8_t* buffer, size_t length);

  // Carrier as the protocols see it: the port's, and false on a line given
  // up.
  bool Carrier();

  // Takes waiting keys into the operator's latch (at most once a tick
  // unless forced) and answers whether the operator has cancelled.
  bool CancelRequested(bool force = false);
  // True once the line is given up (see above); it stays so.
  bool LineGivenUp();
  uint32_t StallLimitTicks() const { return stallLimit_; }

  // Output bookkeeping for loops outside this class that write to the port
  // (ZLink's flush, the drain of the block protocols): the port took bytes,
  // or refused them (or has not drained). NoteOutputRefused returns true
  // once nothing has moved for StallLimitTicks(): the line is then given up.
  void NoteOutputMoved() { outputStuck_ = false; }
  bool NoteOutputRefused();

  // The most one wait sleeps before it looks again at the carrier, the
  // console and its limits (about a second).
  static constexpr uint32_t kRecheckTicks = 18;
  // What a wait for `line` should also watch: the keyboard when an
  // operator is attached.
  WaitSet Watching(WaitSet line) const;

 private:
  void CheckLimits(uint32_t now);

  Port& port_;
  Clock& clock_;
  uint32_t lineSpeed_;
  uint32_t stallLimit_;
  Operator* op_ = nullptr;
  std::function<int()> stopProbe_;
  bool stopSeen_ = false;
  uint32_t stopAt_ = 0;
  bool keysPolled_ = false;
  uint32_t keysPolledAt_ = 0;
  bool outputStuck_ = false;
  uint32_t stuckSince_ = 0;
  bool givenUp_ = false;
};

}  // namespace vn
