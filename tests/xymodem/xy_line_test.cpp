// The line operations the block protocols share, on the simulated line: the
// cancel sequence, the output drain, the input drain and the Escape test,
// with a caller that stops reading, one that never stops sending, and the
// operator's cancel.
#include "xymodem/xy_line.h"

#include <gtest/gtest.h>

#include "support/sim.h"

namespace vn::xy {
namespace {

using sim::Bytes;
using sim::LineOptions;
using sim::World;

struct Rig {
  explicit Rig(LineOptions o = {}, uint32_t speed = 19200)
      : line(w.MakeLine(std::move(o))), io(line.a, w, speed), keys(w), op(&keys, &line.a) {
    io.WatchOperator(op);
  }
  World w;
  sim::LinePair line;
  TimedIo io;
  sim::ScriptedKeyboard keys;
  sim::RecordingOperator op;
};

// The second CAN was left in the output buffer when SendCancel returned, and
// the purge that callers make next took it away.
TEST(SendCancel, TheSecondCanLeavesBeforeAPurgeCanTakeIt) {
  Rig r({.bytesPerSecond = 10});
  SendCancel(r.io);
  r.io.port().PurgeOutput();
  r.w.SleepUs(sim::Seconds(1));
  Bytes got(8);
  got.resize(r.line.b.ReadBlock(got.data(), got.size()));
  EXPECT_EQ(got, (Bytes{kCan, kCan}));
}

TEST(SendCancel, IsBoundedOnAStalledLine) {
  Rig r({.outputCapacity = 1});
  r.line.a.HoldOutput(true);
  SendCancel(r.io);
  // One second for each CAN that cannot go, one between them, one for the
  // second to leave.
  EXPECT_LE(r.w.ElapsedUs(), sim::Seconds(3.2));
}

TEST(WaitOutputDrained, AnOutputThatNeverDrainsIsACallerGone) {
  Rig r({.outputCapacity = 64});
  r.line.a.HoldOutput(true);
  r.line.a.SendNoWait('x');
  uint32_t t0 = r.w.Ticks();
  WaitOutputDrained(r.io);
  EXPECT_GE(r.w.Ticks() - t0, r.io.StallLimitTicks());
  EXPECT_LE(r.w.Ticks() - t0, r.io.StallLimitTicks() + 2);
  EXPECT_FALSE(r.io.Carrier());
}

TEST(WaitOutputDrained, EndsWithinASecondOfEscape) {
  Rig r({.outputCapacity = 64});
  r.line.a.HoldOutput(true);
  r.line.a.SendNoWait('x');
  r.keys.PressEscapeAt(sim::Seconds(5));
  WaitOutputDrained(r.io);
  EXPECT_GE(r.w.ElapsedUs(), sim::Seconds(5));
  EXPECT_LE(r.w.ElapsedUs(), sim::Seconds(6));
  EXPECT_TRUE(EscapePressed(r.op));
  EXPECT_TRUE(r.io.Carrier());
}

// A byte from the peer that nobody read woke every idle of this wait at
// once: the sender spun until the stall limit while a relay that could not
// hand the peer its data never hung up.
TEST(WaitOutputDrained, ThePeersAnswerEndsItAndNothingSpins) {
  Rig r({.outputCapacity = 64});
  r.line.a.HoldOutput(true);
  r.line.a.SendNoWait('x');
  const uint8_t answer = kCan;
  ASSERT_EQ(r.line.b.WriteBlock(&answer, 1), 1u);
  r.w.SleepUs(sim::Seconds(0.1));
  WaitOutputDrained(r.io);
  EXPECT_FALSE(r.w.stuck());
  EXPECT_LE(r.w.ElapsedUs(), sim::Seconds(0.2));
  EXPECT_TRUE(r.io.Carrier());
}

TEST(WaitOutputDrained, ASlowButMovingLineIsWaitedFor) {
  // 1029 bytes at 30 bytes a second: more than half a minute of draining.
  Rig r({.bytesPerSecond = 30, .outputCapacity = 2048}, 300);
  Bytes block(1029, 'b');
  ASSERT_EQ(r.io.SendBlock(block.data(), block.size()), block.size());
  WaitOutputDrained(r.io);
  EXPECT_EQ(r.line.a.OutputWaiting(), 0u);
  EXPECT_TRUE(r.io.Carrier());
}

// Input that never stops once held the drain for ever.
TEST(DrainLine, InputThatNeverStopsIsDrainedForABoundedTime) {
  struct Case {
    uint32_t speed;
    bool escape;
  } cases[] = {{19200, false}, {300, false}, {19200, true}};
  for (const Case& c : cases) {
    Rig r({.bytesPerSecond = 1000}, c.speed);
    if (c.escape) r.keys.PressEscapeAt(sim::Seconds(1));
    bool done = false;
    ASSERT_TRUE(r.w.Run({[&] {
                           DrainLine(r.io);
                           done = true;
                         },
                         [&] {
                           Bytes junk(20, 'j');
                           while (!done) {
                             r.line.b.WriteBlock(junk.data(), junk.size());
                             r.w.SleepUs(sim::Ms(20), {});
                           }
                         }}));
    const int64_t limit = c.escape ? sim::Seconds(1.2) : sim::Tenths(DrainLimitTenths(c.speed) + 5);
    EXPECT_LE(r.w.ElapsedUs(), limit) << c.speed;
  }
}

TEST(DrainLine, StillReadsUntilTheLineIsQuiet) {
  Rig r({.bytesPerSecond = 100});
  Bytes rest(50, 'r');
  r.line.b.WriteBlock(rest.data(), rest.size());
  DrainLine(r.io);
  EXPECT_EQ(r.line.a.ReadSoFar(), rest);
}

TEST(DrainLimit, TheRestOfTheLargestBlockAndASecond) {
  EXPECT_EQ(DrainLimitTenths(300), 10 + 343);
  EXPECT_EQ(DrainLimitTenths(2400), 10 + 42);
  EXPECT_EQ(DrainLimitTenths(65535), 11);
}

// An Escape read by a wait of the line is not lost to the protocol's test.
TEST(EscapePressed, SeesAnEscapeThatAWaitTook) {
  Rig r;
  r.keys.PressEscapeAt(sim::Seconds(1));
  EXPECT_EQ(r.io.ReadByteTimed(100), -1);
  EXPECT_EQ(r.keys.KeysLeft(), 0u);
  EXPECT_TRUE(EscapePressed(r.op));
  EXPECT_TRUE(EscapePressed(r.op));
}

TEST(EscapePressed, OtherKeysAreConsumedAndDoNotCancel) {
  Rig r;
  r.keys.PressAt(0, 'a');
  r.keys.PressAt(0, 'b');
  EXPECT_FALSE(EscapePressed(r.op));
  EXPECT_EQ(r.keys.KeysLeft(), 0u);
}

}  // namespace
}  // namespace vn::xy
