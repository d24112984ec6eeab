// The drain-rate budget with the clock and the kernel's queue passed in:
// what a line of each speed lets the kernel hold, and how a fast line's
// measured drain sets, raises and lifts its limit.
#include "platform/drain_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vn {
namespace {

TEST(DrainBudget, SizedFromTheLineSpeed) {
  struct Case {
    uint32_t speed;
    bool fast;
    size_t bytesPerSecond;
    size_t limit;
  } cases[] = {
      {300, false, 30, 64},  // a quarter second is less than the floor
      {2400, false, 240, 64},
      {9600, false, 960, 240},
      {19200, false, 1920, 480},
      {38400, false, 3840, 960},
      {57600, false, 5760, 1440},
      {5, false, 1, 64},          // never a zero rate to divide by
      {65535, true, 0, SIZE_MAX},  // unknown or above 57600
      {0, true, 0, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    DrainBudget b(c.speed);
    EXPECT_EQ(b.Fast(), c.fast);
    EXPECT_EQ(b.BytesPerSecond(), c.bytesPerSecond);
    EXPECT_EQ(b.Limit(), c.limit);
    EXPECT_EQ(b.Limited(), c.limit != SIZE_MAX);
  }
}

TEST(DrainBudget, AllowanceIsWhatTheLimitLeaves) {
  DrainBudget b(9600);  // limit 240
  EXPECT_EQ(b.Allowance(0), 240u);
  EXPECT_EQ(b.Allowance(100), 140u);
  EXPECT_EQ(b.Allowance(239), 1u);
  EXPECT_EQ(b.Allowance(240), 0u);
  EXPECT_EQ(b.Allowance(100000), 0u);  // more than the limit (the kernel filled before)
  DrainBudget fast(65535);
  EXPECT_EQ(fast.Allowance(1 << 30), SIZE_MAX - (1u << 30));
}

// One measurement: the queue found full at t=0 holding `q0`, the kernel
// takes `took` bytes, the queue is found full again at `ms` holding `q1`.
struct Window {
  const char* what;
  int64_t ms;
  size_t q0;
  size_t took;
  size_t q1;
  uint64_t rate;  // expected drain rate, 0: nothing measured
  size_t limit;   // expected limit afterwards
};

TEST(DrainBudget, OneWindowSetsTheLimitFromTheDrainSeen) {
  const Window cases[] = {
      {"modem-speed drain: an eighth of a second of it", 1000, 32768, 3000, 32768, 3000, 512},
      {"slow drain, above the floor", 1000, 32768, 80000, 32768, 80000, 10000},
      {"the queue shrank: that drained too", 2000, 32768, 10000, 16384, 13192, 1649},
      {"the queue grew: only what left counts", 1000, 0, 10000, 8000, 2000, 512},
      {"the queue holds more than was ever written", 1000, 100, 0, 5000, 0, SIZE_MAX},
      {"a window shorter than a second counts for nothing", 999, 32768, 3000, 32768, 0, SIZE_MAX},
      {"a drain of 1 MiB/s or more keeps the kernel's own limit", 1000, 0, 1024 * 1024, 0, 1024 * 1024,
       SIZE_MAX},
      {"just under 1 MiB/s is limited", 1000, 0, 1024 * 1024 - 8, 0, 1024 * 1024 - 8, 131071},
  };
  for (const Window& w : cases) {
    SCOPED_TRACE(w.what);
    DrainBudget b(65535);
    b.QueueFull(0, w.q0);
    EXPECT_FALSE(b.Limited());  // the first moment only marks
    b.Took(w.took);
    b.QueueFull(w.ms, w.q1);
    EXPECT_EQ(b.DrainRate(), w.rate);
    EXPECT_EQ(b.Limit(), w.limit);
  }
}

TEST(DrainBudget, TheFastestDrainSeenCounts) {
  DrainBudget b(65535);
  int64_t now = 5000;
  b.QueueFull(now, 20000);
  // 40000 B/s: the limit is 5000.
  b.Took(40000);
  b.QueueFull(now += 1000, 20000);
  ASSERT_EQ(b.Limit(), 5000u);
  // The writer paused: a slower window changes nothing.
  b.Took(1000);
  b.QueueFull(now += 1000, 20000);
  EXPECT_EQ(b.DrainRate(), 40000u);
  EXPECT_EQ(b.Limit(), 5000u);
  // A faster one raises the limit.
  b.Took(160000);
  b.QueueFull(now += 2000, 20000);
  EXPECT_EQ(b.DrainRate(), 80000u);
  EXPECT_EQ(b.Limit(), 10000u);
  // One that reaches 1 MiB/s lifts it altogether.
  b.Took(2 * 1024 * 1024);
  b.QueueFull(now += 1000, 20000);
  EXPECT_FALSE(b.Limited());
}

TEST(DrainBudget, AShortWindowKeepsItsStartMark) {
  // Found full again too soon: the window goes on from the first mark, so
  // the bytes taken in between still count once it is long enough.
  DrainBudget b(65535);
  b.QueueFull(0, 4096);
  b.Took(2000);
  b.QueueFull(400, 4096);
  b.Took(2000);
  b.QueueFull(1000, 4096);
  EXPECT_EQ(b.DrainRate(), 4000u);
  EXPECT_EQ(b.Limit(), 512u);
}

TEST(DrainBudget, ASlowLineNeverMeasures) {
  DrainBudget b(2400);
  b.QueueFull(0, 64);
  b.Took(100000);
  b.QueueFull(1000, 64);
  EXPECT_EQ(b.DrainRate(), 0u);
  EXPECT_EQ(b.Limit(), 64u);
}

TEST(DrainBudget, DrainSleepIsTheBytesLineTimeAtMostATick) {
  struct Case {
    uint32_t speed;
    size_t bytes;
    int ms;
  } cases[] = {
      {9600, 0, 1},     {9600, 1, 2},       {9600, 48, 51},  {9600, 52, 55},
      {9600, 240, 55},  {300, 1, 34},       {57600, 100, 18},
      {65535, 0, 5},    {65535, 100000, 5}, {0, 1, 5},  // fast: a fixed short look
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.speed << " bps, " << c.bytes << " bytes");
    EXPECT_EQ(DrainBudget(c.speed).DrainMs(c.bytes), c.ms);
  }
}

}  // namespace
}  // namespace vn
