// Tick deadlines and the timed port operations, on the virtual clock.
#include "link/timed_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/sim.h"

namespace vn {
namespace {

using sim::Bytes;
using sim::LineEnd;
using sim::LineOptions;
using sim::World;

// Counts PortStatus calls, to see how often a loop polled.
class CountingPort : public Port {
 public:
  explicit CountingPort(Port& inner) : inner_(inner) {}
  uint16_t Status() override {
    ++statusCalls;
    return inner_.Status();
  }
  uint8_t ReceiveWait() override { return inner_.ReceiveWait(); }
  void SendNoWait(uint8_t b) override { inner_.SendNoWait(b); }
  size_t ReadBlock(uint8_t* b, size_t n) override { return inner_.ReadBlock(b, n); }
  size_t WriteBlock(const uint8_t* b, size_t n) override { return inner_.WriteBlock(b, n); }
  void PurgeOutput() override { inner_.PurgeOutput(); }
  void PurgeInput() override { inner_.PurgeInput(); }
  void FlowControl(uint8_t m) override { inner_.FlowControl(m); }
  void LowerDtr() override { inner_.LowerDtr(); }
  void Break(bool on) override { inner_.Break(on); }
  int statusCalls = 0;

 private:
  Port& inner_;
};

// A world at ten in the morning, a line, and our TimedIo on end a. Every loop must idle:
// a handful of polls without an Idle already counts as spinning here.
struct Rig {
  explicit Rig(LineOptions o = {}, uint32_t speed = 2400, DosClockReading start = World::DefaultStart())
      : w(start), line(w.MakeLine(std::move(o))), ours(line.a), peer(line.b), io(ours, w, speed) {
    w.limits().maxPollsWithoutIdle = 50;
  }
  World w;
  sim::LinePair line;
  LineEnd& ours;
  LineEnd& peer;
  TimedIo io;
};

struct TenthsCase {
  uint16_t tenths;
  uint32_t ticks;
};

class DeadlineTable : public ::testing::TestWithParam<TenthsCase> {};

TEST_P(DeadlineTable, TenthsBecomeTicks) {
  Rig r;
  uint32_t now = r.w.Ticks();
  EXPECT_EQ(r.io.DeadlineAfter(GetParam().tenths), now + GetParam().ticks);
  EXPECT_EQ(r.io.TicksUntil(r.io.DeadlineAfter(GetParam().tenths)), GetParam().ticks);
}

INSTANTIATE_TEST_SUITE_P(Values, DeadlineTable,
                         ::testing::Values(TenthsCase{0, 0}, TenthsCase{1, 2}, TenthsCase{4, 8},
                                           TenthsCase{5, 10}, TenthsCase{10, 19},
                                           TenthsCase{20, 37}, TenthsCase{21, 39},
                                           TenthsCase{200, 367}, TenthsCase{320, 587},
                                           TenthsCase{600, 1100}));

TEST(Deadline, WrapsAtMidnightAndPassesOnlyAfterTheWrap) {
  Rig r({}, 2400,
        {.year = 1996, .month = 3, .day = 7, .dayOfWeek = 4, .hour = 23, .minute = 59, .second = 59});
  while (r.w.Ticks() < kTicksWrap - 9) r.w.Idle(1, {});
  ASSERT_EQ(r.w.Ticks(), kTicksWrap - 9);
  TickDeadline d = r.io.DeadlineAfter(10);
  EXPECT_EQ(d, 10u);
  std::vector<uint32_t> seen;
  while (!r.io.DeadlinePassed(d)) {
    seen.push_back(r.w.Ticks());
    r.w.Idle(1, {});
  }
  EXPECT_EQ(r.w.Ticks(), 10u);
  EXPECT_EQ(r.w.Now().day, 8);
  // Every count before midnight and after it up to 9 left the deadline open.
  EXPECT_EQ(seen.front(), kTicksWrap - 9);
  EXPECT_NE(std::find(seen.begin(), seen.end(), kTicksWrap), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), 0u), seen.end());
  EXPECT_EQ(seen.back(), 9u);
}

TEST(Deadline, WaitTenthsEndsOnTheDeadlineAcrossMidnight) {
  Rig r({}, 2400,
        {.year = 1996, .month = 3, .day = 7, .dayOfWeek = 4, .hour = 23, .minute = 59, .second = 59});
  while (r.w.Ticks() < kTicksWrap - 9) r.w.Idle(1, {});
  r.io.WaitTenths(10);
  EXPECT_EQ(r.w.Ticks(), 10u);
}

TEST(Deadline, PassedWindowIsHalfADay) {
  Rig r({}, 2400, {.year = 1996, .month = 3, .day = 7, .dayOfWeek = 4, .hour = 15});
  uint32_t now = r.w.Ticks();
  ASSERT_GT(now, kTicksHalfDay);
  EXPECT_TRUE(r.io.DeadlinePassed(now));
  EXPECT_TRUE(r.io.DeadlinePassed(now - kTicksHalfDay + 1));
  EXPECT_FALSE(r.io.DeadlinePassed(now - kTicksHalfDay));
  EXPECT_FALSE(r.io.DeadlinePassed(now + 1));
}

// A clock whose sleeps end a few ticks late, as on a busy machine: the
// wake-up after a deadline of the last seconds before midnight then comes
// after the tick count has returned to 0.
class LateClock : public Clock {
 public:
  LateClock(World& w, uint32_t lateTicks) : w_(w), late_(lateTicks) {}
  uint32_t Ticks() override { return w_.Ticks(); }
  DosClockReading Now() override { return w_.Now(); }
  void Idle(uint32_t ticks, WaitSet what) override { w_.Idle(ticks + late_, what); }

 private:
  World& w_;
  uint32_t late_;
};

constexpr DosClockReading kLastMinute{
    .year = 1996, .month = 3, .day = 7, .dayOfWeek = 4, .hour = 23, .minute = 59, .second = 0};

// Before the fix the deadline looked a whole day away once the count had
// wrapped, and each of these waits lasted about a day.
TEST(Midnight, LateWakeUpAfterTheWrapStillEndsTheWait) {
  struct Case {
    const char* what;
    std::function<void(TimedIo&)> wait;
  } cases[] = {
      {"ReadByteTimed", [](TimedIo& io) { EXPECT_EQ(io.ReadByteTimed(10), -1); }},
      {"WaitTenths", [](TimedIo& io) { io.WaitTenths(10); }},
      {"ReceiveBlock",
       [](TimedIo& io) {
         uint8_t b[4];
         EXPECT_EQ(io.ReceiveBlock(b, sizeof b), 0u);
       }},
  };
  for (const Case& c : cases) {
    Rig r({}, 2400, kLastMinute);
    // The deadline of the wait lies 2 ticks before midnight.
    uint32_t setAt = kTicksWrap - 2 - (c.what == std::string("ReceiveBlock") ? 587 : 19);
    while (r.w.Ticks() < setAt) r.w.Idle(1, {});
    ASSERT_EQ(r.w.Ticks(), setAt);
    LateClock late(r.w, 5);
    TimedIo io(r.ours, late, 2400);
    c.wait(io);
    EXPECT_EQ(r.w.Now().day, 8) << c.what;
    EXPECT_LT(r.w.Ticks(), 40u) << c.what;
  }
}

TEST(Midnight, DeadlinesOfTheEveningHavePassedAfterTheWrap) {
  Rig r({}, 2400, kLastMinute);
  while (r.w.Ticks() < kTicksWrap - 3) r.w.Idle(1, {});
  TickDeadline d = r.io.DeadlineAfter(1);  // 2 ticks: still before midnight
  ASSERT_EQ(d, kTicksWrap - 1);
  EXPECT_FALSE(r.io.DeadlinePassed(d));
  EXPECT_EQ(r.io.TicksUntil(d), 2u);
  r.w.Idle(10, {});
  ASSERT_LT(r.w.Ticks(), 10u);
  EXPECT_TRUE(r.io.DeadlinePassed(d));
  EXPECT_EQ(r.io.TicksUntil(d), 0u);
  EXPECT_LT(r.io.TicksSince(d), 12u);
}

// ---- the operator's cancel and the limits of a wait ----

struct OpRig : Rig {
  explicit OpRig(LineOptions o = {}) : Rig(std::move(o)), keys(w), op(&keys, &ours) {
    w.limits().maxPollsWithoutIdle = 200;
    io.WatchOperator(op);
  }
  sim::ScriptedKeyboard keys;
  sim::RecordingOperator op;
};

TEST(Cancel, EveryWaitEndsWithinASecondOfEscape) {
  struct Case {
    const char* what;
    LineOptions line;
    bool peerStreams;  // the peer sends without end
    std::function<void(OpRig&)> wait;
  } cases[] = {
      {"ReadByteTimed on a silent line", {}, false,
       [](OpRig& r) { EXPECT_EQ(r.io.ReadByteTimed(600), -1); }},
      {"ReadByteTimed on endless input", {.bytesPerSecond = 1000}, true,
       [](OpRig& r) {
         while (r.io.ReadByteTimed(600) >= 0) {
         }
       }},
      {"ReceiveBlock", {}, false,
       [](OpRig& r) {
         uint8_t b[1024];
         EXPECT_EQ(r.io.ReceiveBlock(b, sizeof b), 0u);
       }},
      {"SendBlock on a stalled line", {.outputCapacity = 8}, false,
       [](OpRig& r) {
         r.ours.HoldOutput(true);
         Bytes data(100, 'x');
         EXPECT_EQ(r.io.SendBlock(data.data(), data.size()), 8u);
       }},
  };
  for (const Case& c : cases) {
    OpRig r(c.line);
    r.keys.PressEscapeAt(sim::Seconds(3));
    bool done = false;
    std::vector<std::function<void()>> actors = {[&] {
      c.wait(r);
      done = true;
    }};
    if (c.peerStreams) {
      actors.push_back([&] {
        Bytes junk(100, 'j');
        while (!done && r.peer.Carrier()) {
          r.peer.WriteBlock(junk.data(), junk.size());
          r.w.SleepUs(sim::Ms(50), {});
        }
      });
    }
    ASSERT_TRUE(r.w.Run(actors)) << c.what;
    EXPECT_TRUE(r.op.CancelRequested()) << c.what;
    EXPECT_GE(r.w.ElapsedUs(), sim::Seconds(3)) << c.what;
    EXPECT_LE(r.w.ElapsedUs(), sim::Seconds(4.2)) << c.what;
  }
}

TEST(Cancel, BytesStillGoOutAfterACancel) {
  OpRig r({.bytesPerSecond = 10, .outputCapacity = 1});
  r.keys.PressEscapeAt(0);
  EXPECT_TRUE(r.io.CancelRequested());
  r.ours.SendNoWait('a');
  EXPECT_TRUE(r.io.SendByteWhenReady(0x18));
  EXPECT_EQ(r.ours.Written(), (Bytes{'a', 0x18}));
}

// The operator's Escape cancels; it does not cut the line: the cancel
// sequences still go out in full on a line that moves.
TEST(Cancel, EscapeAloneNeverGivesTheLineUp) {
  OpRig r;
  r.keys.PressEscapeAt(sim::Seconds(1));
  EXPECT_EQ(r.io.ReadByteTimed(100), -1);
  EXPECT_EQ(r.w.ElapsedUs(), sim::Seconds(1));
  r.w.SleepUs(sim::Seconds(30));
  EXPECT_TRUE(r.io.CancelRequested());
  EXPECT_TRUE(r.io.Carrier());
  EXPECT_TRUE(r.io.SendByteWhenReady(0x18));
}

// A host that stops the program soon kills it: after its first request the
// cancel has a second and a half; a second request ends every wait at once.
TEST(Cancel, HostsStopRequestsShortenTheGraceThenEndIt) {
  OpRig r;
  int stops = 0;
  r.io.SetStopProbe([&] { return stops; });
  EXPECT_TRUE(r.io.Carrier());
  stops = 1;
  EXPECT_TRUE(r.io.Carrier());
  r.w.SleepUs(sim::Seconds(1.4));
  EXPECT_TRUE(r.io.Carrier());
  r.w.SleepUs(sim::Seconds(0.2));
  EXPECT_FALSE(r.io.Carrier());

  OpRig again;
  again.io.SetStopProbe([] { return 2; });
  EXPECT_FALSE(again.io.Carrier());
  int64_t before = again.w.ElapsedUs();
  EXPECT_EQ(again.io.ReadByteTimed(100), -1);
  EXPECT_EQ(again.w.ElapsedUs(), before);
}

TEST(Cancel, WithoutAnOperatorKeysAreLeftAlone) {
  Rig r;
  sim::ScriptedKeyboard keys(r.w);
  keys.PressEscapeAt(0);
  EXPECT_EQ(r.io.ReadByteTimed(10), -1);
  EXPECT_FALSE(r.io.CancelRequested());
  EXPECT_EQ(keys.KeysLeft(), 1u);
}

TEST(WaitTenths, ZeroReturnsAtOnce) {
  Rig r;
  r.io.WaitTenths(0);
  EXPECT_EQ(r.w.ElapsedUs(), 0);
}

TEST(WaitTenths, WaitsTheTicksOfTheTable) {
  Rig r;
  uint32_t t0 = r.w.Ticks();
  r.io.WaitTenths(320);
  EXPECT_EQ(r.w.Ticks() - t0, 587u);
}

TEST(ReadByteTimed, ZeroTenthsPollsOnceMoreThenGivesUp) {
  Rig r;
  CountingPort port(r.ours);
  TimedIo io(port, r.w, 2400);
  EXPECT_EQ(io.ReadByteTimed(0), -1);
  EXPECT_EQ(port.statusCalls, 2);
  EXPECT_EQ(r.w.ElapsedUs(), 0);
}

TEST(ReadByteTimed, WaitingByteComesAtOnce) {
  Rig r;
  r.peer.SendNoWait(0x42);
  EXPECT_EQ(r.io.ReadByteTimed(0), 0x42);
  EXPECT_EQ(r.w.ElapsedUs(), 0);
}

TEST(ReadByteTimed, ReturnsTheByteWhenItArrives) {
  Rig r({.bytesPerSecond = 10});
  int got = -2;
  EXPECT_TRUE(r.w.Run({[&] { got = r.io.ReadByteTimed(20); },
                       [&] {
                         r.w.SleepUs(sim::Ms(1400));
                         r.peer.SendNoWait(0xAA);
                       }}));
  EXPECT_EQ(got, 0xAA);
  EXPECT_EQ(r.w.ElapsedUs(), sim::Ms(1500));
}

TEST(ReadByteTimed, TimesOutOnItsTick) {
  Rig r;
  uint32_t t0 = r.w.Ticks();
  EXPECT_EQ(r.io.ReadByteTimed(10), -1);
  EXPECT_EQ(r.w.Ticks() - t0, 19u);
}

TEST(SendByteWhenReady, DropsTheByteAfter19TicksOfFullOutput) {
  Rig r({.outputCapacity = 1});
  r.ours.HoldOutput(true);
  r.ours.SendNoWait('a');
  uint32_t t0 = r.w.Ticks();
  r.io.SendByteWhenReady('b');
  EXPECT_EQ(r.w.Ticks() - t0, 19u);
  EXPECT_EQ(r.ours.Written(), sim::B("a"));
}

TEST(SendByteWhenReady, SendsAsSoonAsRoomAppears) {
  Rig r({.bytesPerSecond = 10, .outputCapacity = 1});
  r.ours.SendNoWait('a');
  r.io.SendByteWhenReady('b');
  EXPECT_EQ(r.w.ElapsedUs(), sim::Ms(100));
  EXPECT_EQ(r.ours.Written(), sim::B("ab"));
}

TEST(SendBlock, KeepsOfferingWhileTheOutputIsHeldForLessThanTheStallLimit) {
  Rig r({.bytesPerSecond = 100, .outputCapacity = 8});
  Bytes data = sim::RandomBytes(50);
  size_t sent = 0;
  r.ours.HoldOutput(true);
  EXPECT_TRUE(r.w.Run({[&] { sent = r.io.SendBlock(data.data(), data.size()); },
                       [&] {
                         r.w.SleepUs(sim::Seconds(55));
                         r.ours.HoldOutput(false);
                       }}));
  EXPECT_EQ(sent, 50u);
  EXPECT_EQ(r.ours.Written(), data);
  EXPECT_TRUE(r.io.Carrier());
  // 42 bytes had to leave before the last 8 fitted.
  EXPECT_EQ(r.w.ElapsedUs(), sim::Seconds(55) + sim::Ms(420));
}

// A caller that stays connected but never reads (TCP window at zero, a
// suspended client) once held the sender for ever.
TEST(SendBlock, OutputStalledForTheLimitCountsAsCarrierLost) {
  Rig r({.outputCapacity = 8});
  r.ours.HoldOutput(true);
  Bytes data(30, 'x');
  uint32_t t0 = r.w.Ticks();
  EXPECT_EQ(r.io.SendBlock(data.data(), data.size()), 8u);
  uint32_t waited = r.w.Ticks() - t0;
  EXPECT_GE(waited, r.io.StallLimitTicks());
  EXPECT_LE(waited, r.io.StallLimitTicks() + TimedIo::kRecheckTicks);
  EXPECT_FALSE(r.io.Carrier());
  EXPECT_TRUE(r.io.LineGivenUp());
  // From then on nothing waits on that line.
  int64_t before = r.w.ElapsedUs();
  EXPECT_FALSE(r.io.SendByteWhenReady('y'));
  EXPECT_EQ(r.io.SendBlock(data.data(), data.size()), 0u);
  r.io.WaitTenths(20);
  EXPECT_EQ(r.w.ElapsedUs(), before);
}

struct StallCase {
  uint32_t speed;
  uint32_t ticks;
};

class StallLimit : public ::testing::TestWithParam<StallCase> {};

// A minute, or two 1029-byte blocks at 10 bits a byte where that is longer.
// A speed below 300 is held there (hours of waiting help no line), and an
// unknown or very high one is a fast line.
TEST_P(StallLimit, FromTheLineSpeedWithAFloorOfAMinute) {
  Rig r({}, GetParam().speed);
  EXPECT_EQ(r.io.StallLimitTicks(), GetParam().ticks);
}

INSTANTIATE_TEST_SUITE_P(Speeds, StallLimit,
                         ::testing::Values(StallCase{300, 1249}, StallCase{110, 1249}, StallCase{1, 1249},
                                           StallCase{343, 1093}, StallCase{2400, 1092},
                                           StallCase{65535, 1092}, StallCase{0, 1092},
                                           StallCase{4000000000u, 1092}));

// Output refused, then some taken, then refused again: only an unbroken
// stretch without progress counts.
TEST(OutputStall, ProgressRestartsTheCount) {
  Rig r;
  uint32_t limit = r.io.StallLimitTicks();
  EXPECT_FALSE(r.io.NoteOutputRefused());
  r.w.Idle(limit - 5, {});
  EXPECT_FALSE(r.io.NoteOutputRefused());
  r.io.NoteOutputMoved();
  r.w.Idle(10, {});
  EXPECT_FALSE(r.io.NoteOutputRefused());
  r.w.Idle(limit - 1, {});
  EXPECT_FALSE(r.io.NoteOutputRefused());
  r.w.Idle(1, {});
  EXPECT_TRUE(r.io.NoteOutputRefused());
  EXPECT_FALSE(r.io.Carrier());
}

TEST(SendBlock, ReturnsTheCountSoFarWhenCarrierDrops) {
  Rig r({.outputCapacity = 8});
  r.ours.HoldOutput(true);
  r.peer.DropCarrierAt(sim::Seconds(5));
  Bytes data(30, 'x');
  EXPECT_EQ(r.io.SendBlock(data.data(), data.size()), 8u);
  EXPECT_EQ(r.w.ElapsedUs(), sim::Seconds(5));
}

TEST(ReceiveBlock, CollectsTheBlockAsItArrives) {
  Rig r({.bytesPerSecond = 1000});
  Bytes data = sim::RandomBytes(133);
  Bytes got(133);
  size_t n = 0;
  EXPECT_TRUE(r.w.Run({[&] { n = r.io.ReceiveBlock(got.data(), got.size()); },
                       [&] { r.peer.WriteBlock(data.data(), data.size()); }}));
  EXPECT_EQ(n, 133u);
  EXPECT_EQ(got, data);
  EXPECT_EQ(r.w.ElapsedUs(), sim::Ms(133));
}

struct SpeedCase {
  uint32_t speed;
  uint32_t ticks;
};

class ReceiveBlockDeadline : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(ReceiveBlockDeadline, OneDeadlineForTheWholeBlock) {
  Rig r({}, GetParam().speed);
  r.peer.SendNoWait(1);
  r.peer.SendNoWait(2);
  uint8_t buf[10];
  uint32_t t0 = r.w.Ticks();
  EXPECT_EQ(r.io.ReceiveBlock(buf, sizeof buf), 2u);
  EXPECT_EQ(r.w.Ticks() - t0, GetParam().ticks);
}

INSTANTIATE_TEST_SUITE_P(Speeds, ReceiveBlockDeadline,
                         ::testing::Values(SpeedCase{300, 1100}, SpeedCase{1200, 587},
                                           SpeedCase{301, 587}, SpeedCase{65535, 587},
                                           SpeedCase{150, 1100}, SpeedCase{0, 587},
                                           SpeedCase{4000000000u, 587}));

TEST(ReceiveBlock, ReturnsEarlyWhenCarrierDrops) {
  Rig r({.bytesPerSecond = 10});
  Bytes data(100, 'z');
  r.peer.WriteBlock(data.data(), data.size());
  r.peer.DropCarrierAt(sim::Seconds(3));
  Bytes got(100);
  EXPECT_EQ(r.io.ReceiveBlock(got.data(), got.size()), 30u);
  EXPECT_EQ(r.w.ElapsedUs(), sim::Seconds(3));
}

}  // namespace
}  // namespace vn
