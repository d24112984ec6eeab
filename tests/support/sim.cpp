// The virtual clock, the baton passing between actors and the simulated
// lines. Everything mutable here is touched only by whoever holds the baton
// (one actor, or the scheduler while every actor is parked), and every hand-
// over goes through mu_, so no further locking is needed.
#include "support/sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>

namespace vn::sim {

namespace {

// Virtual time in nowUs_ is absolute microseconds counted from midnight of the start date, so
// nowUs_ / kDayUs is the number of days passed and nowUs_ % kDayUs is the time of day.
constexpr int64_t kDayUs = 86'400'000'000;
// Means "no event"; taking the minimum with it leaves any real time unchanged.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// 18.2065 ticks a second as an exact ratio: ticks = us * 182065 / 1e10.
constexpr int64_t kTickNum = 182065;
// Example: one second is 1,000,000 us, and 1,000,000 * 182065 / kTickDen = 18.2065, which
// truncates to 18 ticks.
constexpr int64_t kTickDen = 10'000'000'000;
// Ticks never reaches this value; it is clamped one below it for the tail of each day.
constexpr int64_t kTicksPerDay = 1573040;

// Turns a Gregorian year, month and day into a serial day count, with March as the first month so
// that a leap day falls at the end of its year. Now only adds whole days to this count and
// converts back with CivilFromDays, so the origin of the count cancels out.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last two months of the previous year.
  y -= m <= 2;
  // The count works in 400-year blocks; the -399 makes the division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: the count is split into 400-year blocks, then a year within the block,
// then a day of that year, and months are counted from March again.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Formats microseconds as seconds for failure messages, e.g. 1,500,000 becomes "1.500000s".
std::string Secs(int64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6fs", static_cast<double>(us) / 1e6);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- helpers

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Concatenates the parts in order; an empty list gives empty bytes.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Renders up to max bytes starting at from. Printable non-space ASCII is shown quoted and anything
// else as two hex digits, so {0x41, 0x0D} gives "'A' 0D". A leading "... " marks a skipped start,
// and a cut-off end adds the total length.
std::string Hex(const Bytes& bytes, size_t from, size_t max) {
  std::string out;
  char buf[8];
  size_t end = std::min(bytes.size(), from + max);
  if (from > 0) out += "... ";
  for (size_t i = from; i < end; ++i) {
    uint8_t c = bytes[i];
    if (c >= 0x21 && c < 0x7F) {
      std::snprintf(buf, sizeof buf, "'%c'", c);
    } else {
      std::snprintf(buf, sizeof buf, "%02X", c);
    }
    if (i > from) out += ' ';
    out += buf;
  }
  if (end < bytes.size()) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
  // An empty input overrides the prefix as well.
  if (bytes.empty()) out = "(nothing)";
  return out;
}

// Each byte is chosen with chance 1/n and XORed with a value from 1 to 255, so a chosen byte
// always changes and no byte is ever dropped. The generator is shared, so copies of the hook share
// one sequence, and a given seed repeats the same faults.
FaultHook CorruptOneIn(uint32_t n, uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, n](uint8_t& b, uint64_t) {
    if ((*rng)() % n == 0) b ^= static_cast<uint8_t>(1 + (*rng)() % 255);
    return true;
  };
}

// Returning false makes Transmit discard the byte before delivery; the byte still uses up its
// index and its sending time.
FaultHook DropOneIn(uint32_t n, uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, n](uint8_t&, uint64_t) { return (*rng)() % n != 0; };
}

// The index is the per-direction count kept by Transmit, which includes bytes that an earlier hook
// dropped.
FaultHook CorruptAt(std::vector<uint64_t> indexes, uint8_t mask) {
  return [indexes = std::move(indexes), mask](uint8_t& b, uint64_t index) {
    if (std::find(indexes.begin(), indexes.end(), index) != indexes.end()) b ^= mask;
    return true;
  };
}

// Each byte is the low 8 bits of one generator output, so the same seed and length always give the
// same bytes.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// ---------------------------------------------------------------- the line

struct Line {
  // The state of one sending direction: a paced output queue, bytes on the wire, and the fault
  // applied on the way.
  struct Direction {
    std::deque<uint8_t> queue;  // the sender's driver output buffer
    // Completion times are computed from the start of the run rather than step by step, so
    // rounding never accumulates over a long run.
    int64_t busyStart = 0;      // when the current run of sending began
    uint64_t busyCount = 0;     // bytes completed in that run
    std::deque<std::pair<int64_t, uint8_t>> inFlight;  // with latency
    FaultHook fault;
    // The number of bytes offered to the fault hook so far; it is never reset, even by a purge.
    uint64_t index = 0;
    // Held output stays queued and does not drain until it is released.
    bool held = false;
  };

  // Each direction gets its fault hook from the options; the two ends hold references back to this
  // line.
  Line(World& w, LineOptions o) : world(w), opt(std::move(o)) {
    dir[0].fault = opt.faultAtoB;
    dir[1].fault = opt.faultBtoA;
    end[0].reset(new LineEnd(w, *this, 0));
    end[1].reset(new LineEnd(w, *this, 1));
  }

  World& world;
  LineOptions opt;
  bool carrier = true;
  // A scheduled carrier drop; kNever when none is pending. Only one can be pending at a time.
  int64_t dropAt = kNever;  // absolute
  Direction dir[2];         // dir[s]: what end s sends
  // input[s] holds the bytes that have arrived at end s and are waiting to be read.
  std::deque<uint8_t> input[2];
  std::unique_ptr<LineEnd> end[2];

  bool Draining(int s) const { return carrier && !dir[s].held; }

  // Example at 960 bytes a second from busyStart 0: byte 1 completes at ceil(1e6/960) = 1042 us
  // and byte 2 at ceil(2e6/960) = 2084 us.
  int64_t NextCompletion(int s) const {
    const Direction& d = dir[s];
    // Byte k of a run completes at busyStart + ceil(k * 1e6 / rate).
    uint64_t k = d.busyCount + 1;
    int64_t r = opt.bytesPerSecond;
    return d.busyStart + static_cast<int64_t>((k * 1'000'000 + r - 1) / r);
  }

  // Rounds a time up to the line's granularity, so with g = 1000 a completion at 1042 us becomes
  // visible at 2000 us. Only wake-up times are rounded; SyncBytes still stamps each byte with its
  // exact time.
  int64_t Visible(int64_t t) const {
    int64_t g = opt.granularityUs;
    if (g <= 1) return t;
    return (t + g - 1) / g * g;
  }

  // The earliest moment anything changes on this line: the next paced byte finishing, the next
  // arrival, or a pending carrier drop. Only queues that are actually draining count.
  int64_t NextEvent() const {
    int64_t t = kNever;
    for (int s = 0; s < 2; ++s) {
      if (opt.bytesPerSecond > 0 && Draining(s) && !dir[s].queue.empty()) {
        t = std::min(t, Visible(NextCompletion(s)));
      }
      if (!dir[s].inFlight.empty()) t = std::min(t, Visible(dir[s].inFlight.front().first));
    }
    if (carrier) t = std::min(t, dropAt);
    return t;
  }

  // Bytes are lost with no carrier, and also when a nonzero inputCapacity is full, which counts as
  // an overflow. Arrival times are recorded relative to the start of the world.
  void Deliver(int to, uint8_t b, int64_t at) {
    if (!carrier) return;
    if (opt.inputCapacity && input[to].size() >= opt.inputCapacity) {
      end[to]->overflow_++;
      return;
    }
    input[to].push_back(b);
    world.lineSeq_++;
    if (opt.recordArrivals) end[to]->arrivals_.push_back(at - world.startUs_);
  }

  // The fault hook sees the byte after its index is taken. With no latency the byte lands at once;
  // otherwise it waits in inFlight until at + latency.
  void Transmit(int s, uint8_t b, int64_t at) {
    Direction& d = dir[s];
    uint64_t idx = d.index++;
    world.lineSeq_++;  // room in the output buffer
    if (d.fault && !d.fault(b, idx)) return;
    if (opt.latencyUs == 0) {
      Deliver(1 - s, b, at);
    } else {
      d.inFlight.emplace_back(at + opt.latencyUs, b);
    }
  }

  // Catches the line up to time t. Every paced byte due by t is sent, stamped with its own
  // completion time, and then the in-flight loop delivers arrivals due by t, including bytes that
  // were just transmitted.
  void SyncBytes(int64_t t) {
    for (int s = 0; s < 2; ++s) {
      Direction& d = dir[s];
      if (opt.bytesPerSecond > 0) {
        while (Draining(s) && !d.queue.empty() && NextCompletion(s) <= t) {
          int64_t c = NextCompletion(s);
          uint8_t b = d.queue.front();
          d.queue.pop_front();
          d.busyCount++;
          Transmit(s, b, c);
        }
      }
      while (!d.inFlight.empty() && d.inFlight.front().first <= t) {
        auto [at, b] = d.inFlight.front();
        d.inFlight.pop_front();
        Deliver(1 - s, b, at);
      }
    }
  }

  // A due drop is applied at its exact moment: bytes up to dropAt are delivered first, and only
  // then does the carrier go, so later bytes never arrive.
  void SyncTo(int64_t t) {
    if (carrier && dropAt <= t) {
      SyncBytes(dropAt);
      DropCarrier();
    }
    SyncBytes(t);
  }

  // Calling it again has no effect. Queued output stays in its queue but stops draining, and bytes
  // already on the wire are lost.
  void DropCarrier() {
    if (!carrier) return;
    carrier = false;
    dir[0].inFlight.clear();
    dir[1].inFlight.clear();
    world.lineSeq_++;
  }

  // A run of sending starts when bytes enter an idle output buffer.
  void StartRun(int s) {
    // Marks the current time as the start of the run; with busyCount at 0, the next byte completes
    // one byte-time from now.
    dir[s].busyStart = world.nowUs_;
    dir[s].busyCount = 0;
  }

  // Returns how many bytes were accepted. An unpaced, draining line transmits all of them at once.
  // Otherwise the queue takes at most outputCapacity minus what is already queued: with a capacity
  // of 4 and 3 queued, a write of 5 takes 1. A run restarts only when the queue was empty, so
  // back-to-back writes keep continuous pacing.
  size_t Write(int s, const uint8_t* p, size_t n) {
    Direction& d = dir[s];
    if (opt.bytesPerSecond == 0 && Draining(s)) {
      for (size_t i = 0; i < n; ++i) Transmit(s, p[i], world.nowUs_);
      return n;
    }
    size_t room = d.queue.size() < opt.outputCapacity ? opt.outputCapacity - d.queue.size() : 0;
    size_t k = std::min(room, n);
    if (k == 0) return 0;
    if (d.queue.empty()) StartRun(s);
    d.queue.insert(d.queue.end(), p, p + k);
    return k;
  }

  // Mirrors Write: an unpaced, draining line always has room.
  bool Room(int s) const {
    if (opt.bytesPerSecond == 0 && Draining(s)) return true;
    return dir[s].queue.size() < opt.outputCapacity;
  }
};

// ---------------------------------------------------------------- LineEnd

LineEnd& LineEnd::Peer() { return *line_.end[1 - side_]; }

// Each status query counts toward the busy-wait limit that CountPoll enforces.
void LineEnd::Poll() { world_.CountPoll(); }

uint16_t LineEnd::Status() {
  Poll();
  uint16_t s = 0;
  if (!line_.input[side_].empty()) s |= kStatusInputWaiting;
  if (line_.Room(side_)) s |= kStatusOutputRoom;
  if (line_.dir[side_].queue.empty()) s |= kStatusOutputEmpty;
  if (line_.carrier) s |= kStatusCarrier;
  return s;
}

// A real line would block here. With no input it records a test failure and returns 0 instead, so
// callers must check for input first.
uint8_t LineEnd::ReceiveWait() {
  auto& in = line_.input[side_];
  if (in.empty()) {
    ADD_FAILURE() << "ReceiveWait called with no input waiting (it would block)";
    return 0;
  }
  uint8_t b = in.front();
  in.pop_front();
  read_.push_back(b);
  return b;
}

// A byte that finds the buffer full is counted as refused and is not sent.
void LineEnd::SendNoWait(uint8_t byte) {
  if (line_.Write(side_, &byte, 1) == 1) {
    written_.push_back(byte);
  } else {
    refused_++;
  }
}

// Never waits: it takes at most maximum bytes, returns 0 when nothing is waiting, and logs what it
// took in read_.
size_t LineEnd::ReadBlock(uint8_t* buffer, size_t maximum) {
  auto& in = line_.input[side_];
  size_t k = std::min(maximum, in.size());
  std::copy_n(in.begin(), k, buffer);
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(k));
  read_.insert(read_.end(), buffer, buffer + k);
  return k;
}

// Only the bytes the line accepted are logged as written.
size_t LineEnd::WriteBlock(const uint8_t* buffer, size_t count) {
  size_t k = line_.Write(side_, buffer, count);
  written_.insert(written_.end(), buffer, buffer + k);
  return k;
}

// Unsent queued bytes are discarded, while bytes already on the wire still arrive. The lineSeq
// bump wakes anyone waiting for output room.
void LineEnd::PurgeOutput() {
  controls_.push_back({world_.ElapsedUs(), ControlEvent::Kind::PurgeOutput, 0});
  line_.dir[side_].queue.clear();
  line_.dir[side_].busyCount = 0;
  world_.lineSeq_++;
}

// Only the waiting input is cleared; no waiter is woken.
void LineEnd::PurgeInput() {
  controls_.push_back({world_.ElapsedUs(), ControlEvent::Kind::PurgeInput, 0});
  line_.input[side_].clear();
}

// Only recorded; it does not change how the simulated line behaves.
void LineEnd::FlowControl(uint8_t mask) {
  controls_.push_back({world_.ElapsedUs(), ControlEvent::Kind::Flow, mask});
}

// Hangs the line up only when the options ask DTR to do so.
void LineEnd::LowerDtr() {
  controls_.push_back({world_.ElapsedUs(), ControlEvent::Kind::LowerDtr, 0});
  if (line_.opt.dtrHangsUp) HangUp();
}

// Only recorded for later checks.
void LineEnd::Break(bool on) {
  controls_.push_back(
      {world_.ElapsedUs(), on ? ControlEvent::Kind::BreakOn : ControlEvent::Kind::BreakOff, 0});
}

void LineEnd::HangUp() { line_.DropCarrier(); }

// atUs counts from the start of the world. A time at or before now first catches the line up to
// now, so bytes already due still arrive, and then drops the carrier; a later time replaces any
// drop already scheduled.
void LineEnd::DropCarrierAt(int64_t atUs) {
  int64_t abs = world_.startUs_ + atUs;
  if (abs <= world_.nowUs_) {
    line_.SyncTo(world_.nowUs_);
    line_.DropCarrier();
  } else {
    line_.dropAt = abs;
  }
}

bool LineEnd::Carrier() const { return line_.carrier; }

// Setting the same state again does nothing. Releasing with bytes queued restarts the run, so time
// spent held is not counted as sending; otherwise NextCompletion would date those bytes in the
// past and deliver them in a burst.
void LineEnd::HoldOutput(bool held) {
  auto& d = line_.dir[side_];
  if (d.held == held) return;
  d.held = held;
  if (!held && !d.queue.empty()) line_.StartRun(side_);
  world_.lineSeq_++;
}

// Replaces the hook; the byte index keeps counting from where it was.
void LineEnd::SetOutgoingFault(FaultHook hook) { line_.dir[side_].fault = std::move(hook); }

size_t LineEnd::InputWaiting() const { return line_.input[side_].size(); }
size_t LineEnd::OutputWaiting() const { return line_.dir[side_].queue.size(); }

// Counts are taken from the log of control calls that this end made.
int LineEnd::PurgeInputCount() const {
  return static_cast<int>(std::count_if(controls_.begin(), controls_.end(), [](auto& c) {
    return c.kind == ControlEvent::Kind::PurgeInput;
  }));
}
int LineEnd::PurgeOutputCount() const {
  return static_cast<int>(std::count_if(controls_.begin(), controls_.end(), [](auto& c) {
    return c.kind == ControlEvent::Kind::PurgeOutput;
  }));
}
std::vector<uint8_t> LineEnd::FlowMasks() const {
  std::vector<uint8_t> out;
  for (auto& c : controls_) {
    if (c.kind == ControlEvent::Kind::Flow) out.push_back(c.mask);
  }
  return out;
}
bool LineEnd::DtrLowered() const {
  return std::any_of(controls_.begin(), controls_.end(),
                     [](auto& c) { return c.kind == ControlEvent::Kind::LowerDtr; });
}
int LineEnd::BreakCount() const {
  return static_cast<int>(std::count_if(controls_.begin(), controls_.end(), [](auto& c) {
    return c.kind == ControlEvent::Kind::BreakOn;
  }));
}

// ---------------------------------------------------------------- World

struct World::Actor {
  // Ready means not yet started, Idle means parked in IdleAt, and Done means its function has
  // returned or thrown.
  enum class State { Ready, Running, Idle, Done };
  size_t index = 0;
  std::function<void()> fn;
  std::thread thread;
  State state = State::Ready;
  // The absolute virtual time at which the actor wakes even if nothing it watches changes.
  int64_t wakeAbs = 0;
  WaitSet what;
  // Snapshots of the world's counters taken when the actor last resumed; when a counter moves away
  // from its snapshot, the actor wakes.
  uint64_t lineSeq = 0;
  uint64_t keySeq = 0;
  // Polls since the actor last idled, checked by CountPoll.
  uint64_t polls = 0;
  std::condition_variable cv;  // signalled when this actor gets the baton
};

namespace {
// Tell which actor and world the current thread serves; the test's own thread has neither set.
thread_local void* tActor = nullptr;
thread_local World* tWorld = nullptr;
}  // namespace

// Fields that are not set here keep their defaults from DosClockReading.
DosClockReading World::DefaultStart() {
  DosClockReading r;
  r.year = 1996;
  r.month = 3;
  r.day = 7;
  r.dayOfWeek = 4;
  r.hour = 10;
  return r;
}

// startUs_ is the start time of day in microseconds, e.g. 10:00:00 is 36,000,000,000. It keeps the
// given hundredths while startDate_ drops them.
World::World(DosClockReading start, WorldLimits limits) : startDate_(start), limits_(limits) {
  startDate_.hundredths = 0;
  startUs_ = ((start.hour * 60 + start.minute) * 60 + start.second) * int64_t{1'000'000} +
             start.hundredths * int64_t{10'000};
  nowUs_ = startUs_;
  limitBaseUs_ = startUs_;
}

World::~World() = default;

// The line is owned by the world, so both of its ends live as long as the world.
LinePair World::MakeLine(LineOptions options) {
  lines_.push_back(std::make_unique<Line>(*this, std::move(options)));
  Line& l = *lines_.back();
  return {*l.end[0], *l.end[1]};
}

// Example: one hour into the day is 3.6e9 us, and 3.6e9 * 182065 / 1e10 truncates to 65543 ticks.
uint32_t World::Ticks() {
  CountPoll();
  int64_t us = nowUs_ % kDayUs;
  // 1573040 ticks take 86399.91 s: the count holds its last value for the
  // rest of the day and returns to 0 exactly when the date advances.
  return static_cast<uint32_t>(std::min(us * kTickNum / kTickDen, kTicksPerDay - 1));
}

// Days passed since the start date are added through the day count, and the weekday advances
// modulo 7. Example: nowUs_ = kDayUs + 3,723,450,000 reads as the next day at 01:02:03 and 45
// hundredths.
DosClockReading World::Now() {
  int64_t days = nowUs_ / kDayUs;
  int64_t us = nowUs_ % kDayUs;
  DosClockReading r;
  int64_t y;
  unsigned m, d;
  CivilFromDays(DaysFromCivil(startDate_.year, startDate_.month, startDate_.day) + days, y, m, d);
  r.year = static_cast<uint16_t>(y);
  r.month = static_cast<uint8_t>(m);
  r.day = static_cast<uint8_t>(d);
  r.dayOfWeek = static_cast<uint8_t>((startDate_.dayOfWeek + days) % 7);
  int64_t secs = us / 1'000'000;
  r.hour = static_cast<uint8_t>(secs / 3600);
  r.minute = static_cast<uint8_t>(secs / 60 % 60);
  r.second = static_cast<uint8_t>(secs % 60);
  r.hundredths = static_cast<uint8_t>(us % 1'000'000 / 10'000);
  return r;
}

// A wait of zero ticks is a wait at the current time: it lets others run and ends on any watched
// change. Otherwise the target tick is converted back to microseconds, rounding up, so from 0 us a
// wait of 18 ticks wakes at 988,658 us, the first moment Ticks reads 18.
void World::Idle(uint32_t ticks, WaitSet what) {
  if (ticks == 0) {
    IdleAt(nowUs_, what);
    return;
  }
  int64_t us = nowUs_ % kDayUs;
  int64_t dayStart = nowUs_ - us;
  // Counted on from this midnight without the wrap: across midnight the
  // wait may end a little early, never late; callers re-test.
  int64_t target = us * kTickNum / kTickDen + std::min<int64_t>(ticks, 2 * kTicksPerDay);
  int64_t wake = dayStart + (target * kTickDen + kTickNum - 1) / kTickNum;
  IdleAt(wake, what);
}

// The time is relative to the start of the world.
void World::IdleUntilUs(int64_t atUs, WaitSet what) { IdleAt(startUs_ + atUs, what); }

// A negative time counts as zero. With nothing watched the wait is repeated until the deadline is
// reached; when anything is watched, a change ends it early and the caller must re-test.
void World::SleepUs(int64_t us, WaitSet what) {
  int64_t until = nowUs_ + std::max<int64_t>(us, 0);
  IdleAt(until, what);
  while (!what.lineInput && !what.lineOutput && !what.keyboard && nowUs_ < until) {
    IdleAt(until, what);
  }
}

// Counts a poll. It declares the run stuck and throws once a thread polls more times than the
// limit allows without idling; each IdleAt resets the count.
void World::CountPoll() {
  if (tWorld != this || tActor == nullptr) {
    if (++soloPolls_ > limits_.maxPollsWithoutIdle && !stuck_) {
      DeclareStuck("the test thread polled " + std::to_string(soloPolls_) +
                   " times without idling (busy waiting?)");
      throw Stuck(stuckWhy_);
    }
    return;
  }
  auto* a = static_cast<Actor*>(tActor);
  if (++a->polls > limits_.maxPollsWithoutIdle) {
    if (!stuck_) {
      DeclareStuck("actor " + std::to_string(a->index) + " polled " + std::to_string(a->polls) +
                   " times without idling (busy waiting?)");
    }
    throw Stuck(stuckWhy_);
  }
}

// Line events matter only when some line direction is watched, and keys only when the keyboard is;
// every line and every keyboard is considered.
int64_t World::NextEvent(const WaitSet& what) const {
  int64_t t = kNever;
  if (what.lineInput || what.lineOutput) {
    for (auto& l : lines_) t = std::min(t, l->NextEvent());
  }
  if (what.keyboard) {
    for (auto* k : keyboards_) {
      if (auto n = k->NextKeyAfter(nowUs_)) t = std::min(t, *n);
    }
  }
  return t;
}

// The actor wakes when its deadline has passed or when a counter it watches has moved since it
// resumed.
bool World::Woken(const Actor& a) const {
  if (nowUs_ >= a.wakeAbs) return true;
  if ((a.what.lineInput || a.what.lineOutput) && lineSeq_ != a.lineSeq) return true;
  if (a.what.keyboard && keySeq_ != a.keySeq) return true;
  return false;
}

// Lines are caught up first. keySeq_ moves once if any unread key falls due in (prev, t]; keys due
// earlier were counted when they were pressed or in an earlier advance.
void World::AdvanceTo(int64_t t) {
  int64_t prev = nowUs_;
  nowUs_ = t;
  for (auto& l : lines_) l->SyncTo(t);
  for (auto* k : keyboards_) {
    for (size_t i = k->next_; i < k->keys_.size(); ++i) {
      int64_t at = k->keys_[i].first;
      if (at > t) break;  // sorted
      if (at > prev) {
        keySeq_++;
        break;
      }
    }
  }
}

// A key pressed at or before now is available at once, so watchers must wake; future keys are
// found through NextKeyAfter.
void World::KeyAdded(int64_t atAbsUs) {
  if (atAbsUs <= nowUs_) keySeq_++;
}

std::string World::Describe() const {
  std::ostringstream o;
  o << "\n  virtual time " << Secs(nowUs_ - startUs_) << " since start";
  for (auto& a : actors_) {
    o << "\n  actor " << a->index << ": ";
    switch (a->state) {
      case Actor::State::Ready: o << "not started"; break;
      case Actor::State::Running: o << "running"; break;
      case Actor::State::Done: o << "finished"; break;
      case Actor::State::Idle:
        o << "idle until " << Secs(a->wakeAbs - startUs_) << " watching"
          << (a->what.lineInput ? " input" : "") << (a->what.lineOutput ? " output" : "")
          << (a->what.keyboard ? " keyboard" : "");
        break;
    }
  }
  for (size_t i = 0; i < lines_.size(); ++i) {
    auto& l = *lines_[i];
    o << "\n  line " << i << ": carrier " << (l.carrier ? "on" : "off");
    for (int s = 0; s < 2; ++s) {
      // Labels the two ends of the line as a and b.
      o << "; end " << "ab"[s] << " input " << l.input[s].size() << " output "
        << l.dir[s].queue.size();
    }
  }
  return o.str();
}

// Only the first reason is kept and reported; later throws reuse the same text.
void World::DeclareStuck(const std::string& why) {
  if (stuck_) return;
  stuck_ = true;
  stuckWhy_ = "simulated run did not settle: " + why + Describe();
  ADD_FAILURE() << stuckWhy_;
}

void World::IdleAt(int64_t wakeAbs, WaitSet what) {
  if (tWorld != this || tActor == nullptr) {
    // Solo: the test's own thread drives the clock.
    if (inRun_) {
      ADD_FAILURE() << "Clock::Idle called from a thread that is not an actor of the run";
      throw Stuck("Idle outside the actors of a run");
    }
    if (stuck_) throw Stuck(stuckWhy_);
    soloPolls_ = 0;
    // Time moves to the earlier of the deadline and the next watched event.
    int64_t t = std::min(wakeAbs, NextEvent(what));
    // Something watched changed since the last wait (the caller's own
    // doing, such as lowering DTR): return at once, as a poll would see it.
    if (((what.lineInput || what.lineOutput) && lineSeq_ != soloLineSeq_) ||
        (what.keyboard && keySeq_ != soloKeySeq_)) {
      t = nowUs_;
    }
    soloLineSeq_ = lineSeq_;
    soloKeySeq_ = keySeq_;
    if (t > nowUs_) {
      // The limit counts from limitBaseUs_, which is the world's start, or the start of the
      // current Run.
      if (t - limitBaseUs_ > limits_.maxVirtualUs) {
        DeclareStuck("virtual time would pass the limit of " + Secs(limits_.maxVirtualUs));
        throw Stuck(stuckWhy_);
      }
      AdvanceTo(t);
      stepsWithoutTime_ = 0;
      soloLineSeq_ = lineSeq_;
      soloKeySeq_ = keySeq_;
    } else if (++stepsWithoutTime_ > limits_.maxStepsWithoutTime) {
      DeclareStuck(std::to_string(stepsWithoutTime_) + " waits without virtual time moving");
      throw Stuck(stuckWhy_);
    }
    return;
  }
  // ScheduleLocked may hand the baton straight back to this actor, and the wait then ends at once.
  auto* a = static_cast<Actor*>(tActor);
  std::unique_lock lk(mu_);
  if (stuck_) throw Stuck(stuckWhy_);
  // a->lineSeq and a->keySeq were taken when the actor last resumed, so a
  // change it made itself since (lowering DTR, say) wakes it at once, as
  // the next poll of a real loop would see it.
  a->state = Actor::State::Idle;
  a->wakeAbs = wakeAbs;
  a->what = what;
  a->polls = 0;
  ScheduleLocked();
  a->cv.wait(lk, [&] { return running_ == a; });
  a->state = Actor::State::Running;
  a->lineSeq = lineSeq_;
  a->keySeq = keySeq_;
  // When the run is stuck, the scheduler wakes idle actors so that they unwind through this throw.
  if (stuck_) throw Stuck(stuckWhy_);
}

// Each actor thread blocks until it first gets the baton, so only one actor runs at a time. Stuck
// and ScriptFailure are swallowed because they were already reported; any other exception is
// reported here. Marking the actor Done passes the baton on.
void World::ActorMain(Actor* a) {
  tActor = a;
  tWorld = this;
  {
    std::unique_lock lk(mu_);
    a->cv.wait(lk, [&] { return running_ == a; });
    a->state = Actor::State::Running;
    a->lineSeq = lineSeq_;
    a->keySeq = keySeq_;
  }
  try {
    if (!stuck_) a->fn();
  } catch (const Stuck&) {
  } catch (const ScriptFailure&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << "actor " << a->index << " ended with an exception: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "actor " << a->index << " ended with an unknown exception";
  }
  {
    std::lock_guard lk(mu_);
    a->state = Actor::State::Done;
    ScheduleLocked();
  }
  tActor = nullptr;
  tWorld = nullptr;
}

// Picks who runs next, advancing virtual time while nobody can; called with
// mu_ held by whoever just gave up the baton. Hands the baton straight to
// the chosen actor (which may be the caller itself), or tells Run that all
// actors have finished.
void World::ScheduleLocked() {
  // Choice is round-robin from nextPick_ so that no ready actor starves. Ready actors start; Idle
  // ones resume when woken, or when the run is stuck so that they throw.
  const size_t n = actors_.size();
  for (;;) {
    bool allDone = std::all_of(actors_.begin(), actors_.end(),
                               [](auto& a) { return a->state == Actor::State::Done; });
    if (allDone) {
      running_ = nullptr;
      doneCv_.notify_one();
      return;
    }
    Actor* next = nullptr;
    for (size_t i = 0; i < n && next == nullptr; ++i) {
      Actor* a = actors_[(nextPick_ + i) % n].get();
      if (a->state == Actor::State::Ready ||
          (a->state == Actor::State::Idle && (stuck_ || Woken(*a)))) {
        next = a;
        nextPick_ = (a->index + 1) % n;
      }
    }
    if (next != nullptr) {
      // Each hand-over without time moving counts. Past the limit the run is declared stuck, but
      // the chosen actor still runs and throws.
      if (++stepsWithoutTime_ > limits_.maxStepsWithoutTime) {
        DeclareStuck(std::to_string(stepsWithoutTime_ - 1) +
                     " hand-overs without virtual time moving");
      }
      running_ = next;
      next->cv.notify_one();
      return;
    }
    // No one can run, so time jumps to the earliest deadline or watched event of the idle actors.
    // If that would pass the limit, the run is declared stuck and the loop repeats, now picking
    // every idle actor.
    int64_t t = kNever;
    for (auto& a : actors_) {
      if (a->state == Actor::State::Idle) t = std::min({t, a->wakeAbs, NextEvent(a->what)});
    }
    if (t - limitBaseUs_ > limits_.maxVirtualUs) {
      DeclareStuck("virtual time would pass the limit of " + Secs(limits_.maxVirtualUs));
      continue;
    }
    AdvanceTo(t);
    stepsWithoutTime_ = 0;
  }
}

// Runs each function on its own thread under the baton and returns false if the run got stuck. It
// waits on doneCv_ until every actor is Done, then joins the threads.
bool World::Run(std::vector<std::function<void()>> fns) {
  if (inRun_ || tActor != nullptr) {
    ADD_FAILURE() << "World::Run called inside a run";
    return false;
  }
  inRun_ = true;
  limitBaseUs_ = nowUs_;
  stepsWithoutTime_ = 0;
  nextPick_ = 0;
  actors_.clear();
  for (size_t i = 0; i < fns.size(); ++i) {
    auto a = std::make_unique<Actor>();
    a->index = i;
    a->fn = std::move(fns[i]);
    actors_.push_back(std::move(a));
  }
  for (auto& a : actors_) a->thread = std::thread(&World::ActorMain, this, a.get());
  {
    std::unique_lock lk(mu_);
    ScheduleLocked();
    doneCv_.wait(lk, [&] {
      return std::all_of(actors_.begin(), actors_.end(),
                         [](auto& a) { return a->state == Actor::State::Done; });
    });
  }
  for (auto& a : actors_) a->thread.join();
  actors_.clear();
  inRun_ = false;
  return !stuck_;
}

// ---------------------------------------------------------------- keyboard

ScriptedKeyboard::ScriptedKeyboard(World& world) : world_(world) {
  // The world needs each keyboard's key times to schedule wake-ups; the destructor unregisters
  // through world_, so the world must still exist when the keyboard is destroyed.
  world_.keyboards_.push_back(this);
}

ScriptedKeyboard::~ScriptedKeyboard() {
  auto& v = world_.keyboards_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

// The search covers only unread keys, and upper_bound places the new key after any unread key
// pressed at the same time, so keys pressed together keep their order.
void ScriptedKeyboard::PressAt(int64_t atUs, uint8_t ch) {
  int64_t abs = world_.startUs_ + atUs;
  // Keys already read stay where they are; a key pressed "in the past"
  // becomes available now, behind those already waiting.
  auto it = std::upper_bound(keys_.begin() + static_cast<std::ptrdiff_t>(next_), keys_.end(), abs,
                             [](int64_t t, const auto& k) { return t < k.first; });
  keys_.insert(it, {abs, ch});
  world_.KeyAdded(abs);
}

// Both presses share one time, and the zero goes in first, so it is read before the scan code.
void ScriptedKeyboard::PressExtendedAt(int64_t atUs, uint8_t scan) {
  PressAt(atUs, 0);
  PressAt(atUs, scan);
}

// Counts as a poll; ReadKey does not.
bool ScriptedKeyboard::KeyWaiting() {
  world_.CountPoll();
  return next_ < keys_.size() && keys_[next_].first <= world_.nowUs_;
}

// Returns 0 when no key is due yet.
uint8_t ScriptedKeyboard::ReadKey() {
  if (next_ < keys_.size() && keys_[next_].first <= world_.nowUs_) return keys_[next_++].second;
  return 0;
}

// Keys are kept sorted, so the first unread key later than absUs is the earliest one.
std::optional<int64_t> ScriptedKeyboard::NextKeyAfter(int64_t absUs) const {
  for (size_t i = next_; i < keys_.size(); ++i) {
    if (keys_[i].first > absUs) return keys_[i].first;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- operator

bool RecordingOperator::KeyWaiting() { return keyboard_ != nullptr && keyboard_->KeyWaiting(); }

// A zero key marks an extended key, and the scan code that follows is returned instead; Alt-H also
// lowers DTR on the given port. With no key due, both reads give 0.
int RecordingOperator::ReadConsoleKey() {
  if (keyboard_ == nullptr) return 0;
  int k = keyboard_->ReadKey();
  if (k == 0) {
    k = keyboard_->ReadKey();
    if (k == kScanAltH && dtrPort_ != nullptr) dtrPort_->LowerDtr();
  }
  return k;
}

void RecordingOperator::ShowMessage(std::string_view label, std::string_view detail) {
  Record r{Record::Kind::Message, std::string(label), std::string(detail)};
  records_.push_back(std::move(r));
}

void RecordingOperator::ShowError(std::string_view label, std::string_view detail) {
  Record r{Record::Kind::Error, std::string(label), std::string(detail)};
  records_.push_back(std::move(r));
}

void RecordingOperator::ShowFileStart(std::string_view name, int64_t expectedBytes,
                                      int64_t idealSeconds, int64_t bytesDone, uint16_t blockSize,
                                      char letter) {
  Record r{Record::Kind::FileStart, std::string(name), {}};
  r.expectedBytes = expectedBytes;
  r.idealSeconds = idealSeconds;
  r.bytes = bytesDone;
  r.blockSize = blockSize;
  r.letter = letter;
  records_.push_back(std::move(r));
}

void RecordingOperator::ShowProgress(int64_t bytes, uint16_t blockSize) {
  Record r{Record::Kind::Progress, {}, {}};
  r.bytes = bytes;
  r.blockSize = blockSize;
  records_.push_back(std::move(r));
}

namespace {
// A null detail matches any detail.
int CountKind(const std::vector<RecordingOperator::Record>& recs,
              RecordingOperator::Record::Kind kind, std::string_view label,
              const std::string_view* detail) {
  int n = 0;
  for (auto& r : recs) {
    if (r.kind == kind && r.label == label && (detail == nullptr || r.detail == *detail)) ++n;
  }
  return n;
}
}  // namespace

bool RecordingOperator::HasMessage(std::string_view label) const {
  return CountKind(records_, Record::Kind::Message, label, nullptr) > 0;
}
bool RecordingOperator::HasMessage(std::string_view label, std::string_view detail) const {
  return CountKind(records_, Record::Kind::Message, label, &detail) > 0;
}
bool RecordingOperator::HasError(std::string_view label) const {
  return CountKind(records_, Record::Kind::Error, label, nullptr) > 0;
}
bool RecordingOperator::HasError(std::string_view label, std::string_view detail) const {
  return CountKind(records_, Record::Kind::Error, label, &detail) > 0;
}
int RecordingOperator::CountMessages(std::string_view label) const {
  return CountKind(records_, Record::Kind::Message, label, nullptr);
}
int RecordingOperator::CountErrors(std::string_view label) const {
  return CountKind(records_, Record::Kind::Error, label, nullptr);
}

// Only messages and errors are included, as label|detail, with a leading ! on errors.
std::vector<std::string> RecordingOperator::Lines() const {
  std::vector<std::string> out;
  for (auto& r : records_) {
    if (r.kind == Record::Kind::Message) out.push_back(r.label + "|" + r.detail);
    if (r.kind == Record::Kind::Error) out.push_back("!" + r.label + "|" + r.detail);
  }
  return out;
}

std::string RecordingOperator::Transcript() const {
  std::ostringstream o;
  for (auto& r : records_) {
    switch (r.kind) {
      case Record::Kind::Message: o << "message " << r.label << " | " << r.detail; break;
      case Record::Kind::Error: o << "error   " << r.label << " | " << r.detail; break;
      case Record::Kind::FileStart:
        o << "file    " << r.label << " expected " << r.expectedBytes << " ideal "
          << r.idealSeconds << " done " << r.bytes << " block " << r.blockSize << " letter "
          << r.letter;
        break;
      case Record::Kind::Progress: o << "progress " << r.bytes << " block " << r.blockSize; break;
    }
    o << "\n";
  }
  return o.str();
}

// The returned pointer points into records_ and becomes invalid once another record is added.
const RecordingOperator::Record* RecordingOperator::LastProgress() const {
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->kind == Record::Kind::Progress) return &*it;
  }
  return nullptr;
}

std::vector<RecordingOperator::Record> RecordingOperator::FileStarts() const {
  std::vector<Record> out;
  for (auto& r : records_) {
    if (r.kind == Record::Kind::FileStart) out.push_back(r);
  }
  return out;
}

// ---------------------------------------------------------------- admission

AdmitResult RecordingAdmission::AdmitIncomingFile(const std::string& path, int64_t unixDate,
                                                  int64_t size, char letter) {
  // Every question is recorded before it is answered; with no answer function set, the default
  // result is returned.
  questions.push_back({path, unixDate, size, letter});
  return answer ? answer(questions.back()) : AdmitResult{};
}

// ---------------------------------------------------------------- PeerScript

PeerScript::PeerScript(World& world, LineEnd& end, std::string name)
    : world_(world), end_(end), name_(std::move(name)) {}

// Reports the failure with the script's name and virtual time, then throws ScriptFailure, which
// ActorMain swallows so the actor ends quietly.
void PeerScript::Fail(const std::string& why) {
  ADD_FAILURE() << name_ << " at " << Secs(world_.ElapsedUs()) << ": " << why;
  throw ScriptFailure(why);
}

// Writes whatever fits, then sleeps watching output until room appears; any line change ends the
// long sleep early. If the carrier is lost, the rest is left unsent without any failure.
void PeerScript::Send(const Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    off += end_.WriteBlock(bytes.data() + off, bytes.size() - off);
    if (off == bytes.size()) break;
    if (!end_.Carrier()) return;
    world_.SleepUs(Seconds(3600), {.lineOutput = true});
  }
}

// Returns -1 once the deadline, counted from the start of the world, has passed. Each byte read is
// also added to received_.
int PeerScript::ReadByteUntil(int64_t deadlineUs) {
  for (;;) {
    uint8_t b;
    if (end_.ReadBlock(&b, 1) == 1) {
      received_.push_back(b);
      return b;
    }
    if (world_.ElapsedUs() >= deadlineUs) return -1;
    world_.IdleUntilUs(deadlineUs, {.lineInput = true});
  }
}

// One deadline covers the whole sequence, not each byte. A mismatch shows the 16 bytes before it
// for context.
void PeerScript::Expect(const Bytes& bytes, uint32_t timeoutTenths) {
  int64_t deadline = world_.ElapsedUs() + Tenths(timeoutTenths);
  Bytes got;
  for (size_t i = 0; i < bytes.size(); ++i) {
    int c = ReadByteUntil(deadline);
    if (c < 0) {
      Fail("timed out after " + std::to_string(i) + " of " + std::to_string(bytes.size()) +
           " expected bytes\n  expected: " + Hex(bytes, 0, 96) + "\n  got:      " +
           Hex(got, 0, 96));
    }
    got.push_back(static_cast<uint8_t>(c));
    if (c != bytes[i]) {
      size_t from = i > 16 ? i - 16 : 0;
      Fail("byte " + std::to_string(i) + " differs\n  expected: " + Hex(bytes, from, 48) +
           "\n  got:      " + Hex(got, from, 48));
    }
  }
}

// Returns fewer than n bytes when the timeout passes; that is not treated as a failure.
Bytes PeerScript::ReadAny(size_t n, uint32_t timeoutTenths) {
  int64_t deadline = world_.ElapsedUs() + Tenths(timeoutTenths);
  Bytes got;
  while (got.size() < n) {
    uint8_t buf[512];
    size_t k = end_.ReadBlock(buf, std::min(sizeof buf, n - got.size()));
    if (k > 0) {
      got.insert(got.end(), buf, buf + k);
      received_.insert(received_.end(), buf, buf + k);
      continue;
    }
    if (world_.ElapsedUs() >= deadline) break;
    world_.IdleUntilUs(deadline, {.lineInput = true});
  }
  return got;
}

// The predicate is tested after each byte. On timeout the bytes read so far are not returned, but
// they remain in received_.
std::optional<Bytes> PeerScript::ReadUntil(const std::function<bool(const Bytes&)>& pred,
                                           uint32_t timeoutTenths) {
  int64_t deadline = world_.ElapsedUs() + Tenths(timeoutTenths);
  Bytes got;
  for (;;) {
    int c = ReadByteUntil(deadline);
    if (c < 0) return std::nullopt;
    got.push_back(static_cast<uint8_t>(c));
    if (pred(got)) return got;
  }
}

// Each byte restarts the quiet window, and the drain ends after a quiet window with no byte.
Bytes PeerScript::Drain(uint32_t quietTenths) {
  Bytes got;
  for (;;) {
    int c = ReadByteUntil(world_.ElapsedUs() + Tenths(quietTenths));
    if (c < 0) return got;
    got.push_back(static_cast<uint8_t>(c));
  }
}

// Returns when the output has drained, the carrier is lost, or the timeout passes, with no failure
// in any case.
void PeerScript::WaitOutputEmpty(uint32_t timeoutTenths) {
  int64_t deadline = world_.ElapsedUs() + Tenths(timeoutTenths);
  while (end_.OutputWaiting() > 0 && end_.Carrier() && world_.ElapsedUs() < deadline) {
    world_.IdleUntilUs(deadline, {.lineOutput = true});
  }
}

// Nothing is watched, so the sleep always lasts the full time.
void PeerScript::Sleep(uint32_t tenths) { world_.SleepUs(Tenths(tenths)); }

}  // namespace vn::sim
