// The drain-rate budget with the clock and the kernel's queue passed in:
// where each declared speed starts, how a link that drains faster than
// declared lifts the limit, how one that drains at the declared rate keeps
// it, and how a busy queue's measured drain sets it.
#include "platform/drain_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace vn {
namespace {

TEST(DrainBudget, StartsFromTheDeclaredSpeed) {
  struct Case {
    uint32_t speed;
    uint64_t rate;
    size_t limit;
  } cases[] = {
      {300, 30, 64},  // an eighth of a second is less than the floor
      {2400, 240, 64},
      {9600, 960, 120},
      {38400, 3840, 480},
      {57600, 5760, 720},
      {65535, 6553, 819},
      {115200, 11520, 1440},
      {5, 1, 64},                       // never a zero rate to divide by
      {4000000000u, 400000000, SIZE_MAX},  // faster than any limit is worth
      {0, 11520, 1440},                 // unknown: as the common nominal 115200
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    DrainBudget b(c.speed);
    EXPECT_EQ(b.Rate(), c.rate);
    EXPECT_EQ(b.Limit(), c.limit);
    EXPECT_EQ(b.Limited(), c.limit != SIZE_MAX);
  }
}

TEST(DrainBudget, AllowanceIsWhatTheLimitLeaves) {
  DrainBudget b(9600);  // limit 120
  EXPECT_EQ(b.Allowance(0), 120u);
  EXPECT_EQ(b.Allowance(100), 20u);
  EXPECT_EQ(b.Allowance(119), 1u);
  EXPECT_EQ(b.Allowance(120), 0u);
  EXPECT_EQ(b.Allowance(100000), 0u);  // more than the limit (the kernel filled before)
  DrainBudget fast(4000000000u);
  EXPECT_EQ(fast.Allowance(1 << 30), SIZE_MAX - (1u << 30));
}

// A writer that always has data, as the line drives it: it looks, hands
// over what the budget allows, looks again at once (as the line does after
// every write), and waits as long as the budget says. The kernel's queue
// drains at `linkRate` bytes a second and holds at most 200 KB; a Unix
// socket reports 768 bytes more per buffer, so the queue as reported can
// be more than the bytes in it.
struct Link {
  uint64_t linkRate;
  bool overhead;
  uint64_t moved = 0;
  uint64_t mostHeld = 0;  // the most data the kernel held at once

  size_t Reported(uint64_t q) const { return q == 0 ? 0 : static_cast<size_t>(q + (overhead ? 768 : 0)); }

  // Runs from `fromUs` to `toUs`; returns the bytes that left the queue.
  void Run(DrainBudget& b, int64_t fromUs, int64_t toUs, uint64_t& q) {
    static constexpr uint64_t kKernelHolds = 200000;
    for (int64_t t = fromUs; t < toUs;) {
      size_t allowed = b.Look(t, Reported(q));
      uint64_t room = kKernelHolds - std::min(q, kKernelHolds);
      uint64_t n = std::min<uint64_t>({allowed, room, 64 * 1024});
      if (n) {
        q += n;
        b.Took(static_cast<size_t>(n));
        mostHeld = std::max(mostHeld, q);
        b.Look(t, Reported(q));
      }
      if (q >= kKernelHolds) b.Refused(t, Reported(q));
      int ms = b.Limited() ? b.WaitMs() : b.DrainMs(static_cast<size_t>(q));
      int64_t step = static_cast<int64_t>(ms) * 1000;
      uint64_t left = std::min<uint64_t>(q, linkRate >= 1000000000000ull ? q : linkRate * step / 1000000);
      q -= left;
      moved += left;
      t += step;
    }
  }
};

TEST(DrainBudget, TheLimitFollowsTheLinkNotTheDeclaredSpeed) {
  constexpr uint64_t kInstant = 1000000000000ull;  // a link that takes everything at once
  const uint32_t speeds[] = {300, 2400, 38400, 115200, 4000000000u};
  for (bool overhead : {false, true}) {
    for (uint32_t speed : speeds) {
      const uint64_t declared = speed / 10;
      struct Drain {
        const char* what;
        uint64_t rate;
      } drains[] = {{"at the declared rate", declared}, {"100 times faster", declared * 100}, {"unlimited", kInstant}};
      for (const Drain& d : drains) {
        SCOPED_TRACE(testing::Message() << speed << " bit/s declared, link " << d.what
                                        << (overhead ? ", Unix socket" : ""));
        DrainBudget b(speed);
        Link link{d.rate, overhead};
        uint64_t q = 0;
        // A fast link is unlimited within a fraction of a second.
        link.Run(b, 0, 400000, q);
        if (d.rate >= DrainBudget::kUnlimitedRate) {
          EXPECT_FALSE(b.Limited()) << "limit " << b.Limit();
          continue;
        }
        link.Run(b, 400000, 4000000, q);
        // Then, and for good, the kernel holds about an eighth of a second
        // of the link's drain (never below the floor, and within the
        // measurement's steps), and the link is kept busy.
        const size_t eighth = std::max<size_t>(d.rate / 8, DrainBudget::kMinLimit);
        EXPECT_TRUE(b.Limited());
        EXPECT_GE(b.Limit(), eighth / 2);
        EXPECT_LE(b.Limit(), eighth * 2);
        const uint64_t before = link.moved;
        link.mostHeld = 0;
        link.Run(b, 4000000, 6000000, q);
        // A Unix socket that reports a write as 768 bytes more than it holds
        // keeps the writer back until that write has wholly left, so a
        // reader that takes it at the line's pace in small pieces sees the
        // link idle between writes (a relay that reads at once does not).
        EXPECT_GE(link.moved - before, d.rate * 2 * (overhead ? 6 : 9) / 10);
        EXPECT_LE(link.mostHeld, std::max<uint64_t>(eighth * 2, 4 * DrainBudget::kMinLimit));
        if (d.rate == declared) {
          // A link at the declared rate keeps the declared limit all along.
          EXPECT_EQ(b.Limit(), DrainBudget(speed).Limit());
        }
      }
    }
  }
}

TEST(DrainBudget, AFastLinkRampsGeometricallyAndLooksSoonWhileItDoes) {
  DrainBudget b(2400);  // limit 64
  int64_t t = 0;
  ASSERT_EQ(b.Look(t, 0), 64u);
  b.Took(64);
  EXPECT_EQ(b.Look(t, 832), 0u);  // held back: the window opens
  EXPECT_FALSE(b.Ramping());
  EXPECT_EQ(b.WaitMs(), DrainBudget::kLongestLookMs);  // half of 64 bytes at 240 B/s is longer
  uint64_t last = b.Rate();
  // Found empty at each look: at most four times more each step.
  for (int step = 0; step < 20 && b.Limited(); ++step) {
    t += b.WaitMs() * 1000;
    size_t allowed = b.Look(t, 0);
    EXPECT_TRUE(b.Ramping());
    EXPECT_EQ(b.WaitMs(), DrainBudget::kRampLookMs);
    if (!b.Limited()) break;
    EXPECT_GE(b.Rate(), 2 * last);
    EXPECT_LE(b.Rate(), 4 * last);
    last = b.Rate();
    b.Took(allowed);
    b.Look(t, allowed);
  }
  EXPECT_FALSE(b.Limited());
  EXPECT_LT(t, 200000);  // well within a fraction of a second
}

TEST(DrainBudget, AQueueThatEmptiesNoFasterThanDeclaredChangesNothing) {
  // 115200 bit/s: 1440 bytes drain in 125 ms. Found empty only after that
  // long, the drain was no faster than declared.
  DrainBudget b(115200);
  b.Look(0, 0);
  b.Took(1440);
  b.Look(0, 1440);
  EXPECT_EQ(b.Look(125000, 0), 1440u);
  EXPECT_FALSE(b.Ramping());
  EXPECT_EQ(b.Rate(), 11520u);
  // Found empty after 90 ms: 16 KB/s, less than half again as fast, is not enough.
  b.Took(1440);
  b.Look(125000, 1440);
  b.Look(215000, 0);
  EXPECT_EQ(b.Rate(), 11520u);
  // After 40 ms (36 KB/s) it is: the estimate grows, at least doubling.
  b.Took(1440);
  b.Look(215000, 1440);
  b.Look(255000, 0);
  EXPECT_EQ(b.Rate(), 36000u);
  EXPECT_EQ(b.Limit(), 4500u);
}

TEST(DrainBudget, TheKernelsOwnBookkeepingIsNotTakenForData) {
  // A Unix socket counts 768 bytes more than the 64 a write put there; the
  // queue emptying at the declared pace is still the declared pace.
  DrainBudget b(2400);
  b.Look(0, 0);
  b.Took(64);
  b.Look(0, 832);
  b.Look(270000, 0);
  EXPECT_FALSE(b.Ramping());
  EXPECT_EQ(b.Limit(), 64u);
}

TEST(DrainBudget, AQueueStillHoldingBytesBoundsTheDrain) {
  // 1440 bytes found in the queue, and 300 ms later some are still there:
  // the link drains under 4800 bytes a second, whatever was declared or
  // seen in a first burst.
  DrainBudget b(115200);
  b.Took(1440);
  EXPECT_EQ(b.Look(0, 1440), 0u);
  EXPECT_EQ(b.Look(300000, 1000), 0u);
  EXPECT_EQ(b.Rate(), 4800u);
  EXPECT_EQ(b.Limit(), 600u);
  // A line without a limit only judges from a whole busy second.
  DrainBudget fast(4000000000u);
  fast.Took(200000);
  fast.Refused(0, 200000);
  fast.Look(300000, 190000);
  EXPECT_FALSE(fast.Limited());
}

// A busy queue measured from the moment it was found full (or the kernel
// refused bytes) to a look a second or more later that finds it still
// holding bytes.
struct Window {
  const char* what;
  uint32_t speed;
  int64_t ms;
  size_t q0;
  size_t took;
  size_t q1;
  uint64_t rate;  // the estimate afterwards
  size_t limit;   // the limit afterwards
};

TEST(DrainBudget, ABusyQueueIsMeasured) {
  // Declared so fast that there is no limit from the start.
  constexpr uint32_t kFast = 4000000000u;
  const Window cases[] = {
      {"no limit yet, modem-speed drain", kFast, 1000, 32768, 3000, 32768, 3000, 375},
      {"no limit yet, slow drain above the floor", kFast, 1000, 32768, 80000, 32768, 80000, 10000},
      {"no limit yet, the queue shrank: that drained too", kFast, 2000, 32768, 10000, 16384, 13192, 1649},
      {"no limit yet, a drain of 1 MiB/s or more keeps no limit", kFast, 1000, 0 + 1, 1024 * 1024, 1, kFast / 10,
       SIZE_MAX},
      {"no limit yet, a window shorter than a second counts for nothing", kFast, 999, 32768, 3000, 32768,
       kFast / 10, SIZE_MAX},
      {"declared 115200, drains at 9600: what cannot have left, then the measured drain", 115200, 1000, 1440,
       960, 1440, 1200, 150},
      {"declared 115200, drains at 230400: the estimate grows", 115200, 1000, 1440, 23040, 1440, 23040, 2880},
      {"declared 115200, drains as declared: unchanged", 115200, 1000, 1440, 11520, 1440, 11520, 1440},
  };
  for (const Window& w : cases) {
    SCOPED_TRACE(w.what);
    DrainBudget b(w.speed);
    // Fill the queue with what it holds at the mark (as data the layer wrote).
    b.Took(w.q0);
    if (b.Limited()) {
      EXPECT_EQ(b.Look(0, w.q0), 0u);
    } else {
      b.Refused(0, w.q0);
    }
    b.Took(w.took);
    b.Look(w.ms * 1000, w.q1);
    EXPECT_EQ(b.Rate(), w.rate);
    EXPECT_EQ(b.Limit(), w.limit);
  }
}

TEST(DrainBudget, WaitsComeFromTheEstimate) {
  struct Case {
    uint32_t speed;
    size_t bytes;
    int drainMs;
    int lookMs;
  } cases[] = {
      {9600, 0, 1, 62},     {9600, 48, 51, 62},  {9600, 240, 55, 62},  {300, 1, 34, 110},
      {115200, 1440, 55, 62}, {38400, 100, 27, 62},
      {0, 1440, 55, 62},      {4000000000u, 100000, 5, 5},  // no limit: short looks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.speed << " bps, " << c.bytes << " bytes");
    DrainBudget b(c.speed);
    EXPECT_EQ(b.DrainMs(c.bytes), c.drainMs);
    EXPECT_EQ(b.WaitMs(), c.lookMs);
  }
}

}  // namespace
}  // namespace vn
