// Tick deadlines and the timed port operations, on the virtual clock.
#include "link/timed_io.h"

#include <gtest/gtest.h>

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
  explicit Rig(LineOptions o = {}, uint16_t speed = 2400, DosClockReading start = World::DefaultStart())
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

TEST(SendBlock, KeepsOfferingWithoutTimeLimitWhileCarrierHolds) {
  Rig r({.bytesPerSecond = 100, .outputCapacity = 8});
  Bytes data = sim::RandomBytes(50);
  size_t sent = 0;
  r.ours.HoldOutput(true);
  EXPECT_TRUE(r.w.Run({[&] { sent = r.io.SendBlock(data.data(), data.size()); },
                       [&] {
                         r.w.SleepUs(sim::Seconds(600));
                         r.ours.HoldOutput(false);
                       }}));
  EXPECT_EQ(sent, 50u);
  EXPECT_EQ(r.ours.Written(), data);
  // 42 bytes had to leave before the last 8 fitted.
  EXPECT_EQ(r.w.ElapsedUs(), sim::Seconds(600) + sim::Ms(420));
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
  uint16_t speed;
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
                                           SpeedCase{301, 587}, SpeedCase{65535, 587}));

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
