// The simulated world itself: virtual time, baton passing, line timing,
// carrier, keys, and the detection of runs that never settle.
#include "support/sim.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

namespace vn::sim {
namespace {

// With no watchers, Idle passes exactly the ticks asked for. At 18.2065 ticks per second, 182
// ticks are about 9.996 s, within 0.1 s of 10 s.
TEST(SimClock, SoloIdleAdvancesVirtualTimeByTicks) {
  World w;
  uint32_t t0 = w.Ticks();
  w.Idle(182, {});
  EXPECT_EQ(w.Ticks() - t0, 182u);
  EXPECT_NEAR(static_cast<double>(w.ElapsedUs()), 10e6, 0.1e6);
}

TEST(SimClock, TicksFollowTheTimeOfDay) {
  // The tick count starts from the time of day: at noon it is 43200 s × 18.2065 = 786520.8, cut to
  // 786520. Now reads the same time back.
  World w({.year = 1996, .month = 3, .day = 7, .dayOfWeek = 4, .hour = 12});
  // 43200 s * 18.2065 = 786520.8
  EXPECT_EQ(w.Ticks(), 786520u);
  DosClockReading r = w.Now();
  EXPECT_EQ(r.hour, 12);
  EXPECT_EQ(r.minute, 0);
  EXPECT_EQ(r.hundredths, 0);
}

// Starts at 23:59:50, and after holds the date expected 15 s later, at 00:00:05 the next day. Only
// its date fields are compared.
struct MidnightCase {
  DosClockReading start;
  DosClockReading after;  // 15 s later
};

class SimMidnight : public ::testing::TestWithParam<MidnightCase> {};

TEST_P(SimMidnight, DateAdvancesAndTicksWrap) {
  const MidnightCase& c = GetParam();
  World w(c.start);
  // At 23:59:50 the count is 86390 × 18.2065 ≈ 1572859, so it lies above 1572800. After midnight
  // it restarts, and 5 s gives 91.
  EXPECT_GT(w.Ticks(), 1572800u);
  w.SleepUs(Seconds(15));
  DosClockReading r = w.Now();
  EXPECT_EQ(r.year, c.after.year);
  EXPECT_EQ(r.month, c.after.month);
  EXPECT_EQ(r.day, c.after.day);
  EXPECT_EQ(r.dayOfWeek, c.after.dayOfWeek);
  EXPECT_EQ(r.hour, 0);
  EXPECT_EQ(r.minute, 0);
  EXPECT_EQ(r.second, 5);
  EXPECT_EQ(w.Ticks(), 91u);  // 5 s * 18.2065
}

// Covers an ordinary day, 28 February of the leap year 1996 going to the 29th, the step from 1999
// into 2000, and 28 February 1995 going to 1 March. In each, dayOfWeek moves up by one.
INSTANTIATE_TEST_SUITE_P(
    Dates, SimMidnight,
    ::testing::Values(
        MidnightCase{{.year = 1996, .month = 3, .day = 7, .dayOfWeek = 4, .hour = 23, .minute = 59, .second = 50},
                     {.year = 1996, .month = 3, .day = 8, .dayOfWeek = 5}},
        MidnightCase{{.year = 1996, .month = 2, .day = 28, .dayOfWeek = 3, .hour = 23, .minute = 59, .second = 50},
                     {.year = 1996, .month = 2, .day = 29, .dayOfWeek = 4}},
        MidnightCase{{.year = 1999, .month = 12, .day = 31, .dayOfWeek = 5, .hour = 23, .minute = 59, .second = 50},
                     {.year = 2000, .month = 1, .day = 1, .dayOfWeek = 6}},
        MidnightCase{{.year = 1995, .month = 2, .day = 28, .dayOfWeek = 2, .hour = 23, .minute = 59, .second = 50},
                     {.year = 1995, .month = 3, .day = 1, .dayOfWeek = 3}}));

TEST(SimClock, CountHoldsItsLastValueUntilTheDateAdvances) {
  // Starting one second before midnight, 200 steps of 7 ms (1.4 s) cross midnight once.
  World w({.year = 1996, .month = 3, .day = 7, .dayOfWeek = 4, .hour = 23, .minute = 59, .second = 59});
  uint32_t last = w.Ticks();
  uint8_t day = w.Now().day;
  for (int i = 0; i < 200; ++i) {
    w.SleepUs(Ms(7));
    uint32_t t = w.Ticks();
    // Ticks may drop only at the wrap. There the last reading must be exactly kTicksWrap and the
    // next 0, and the day advances on that very step and on no other.
    if (t < last) {
      EXPECT_EQ(last, kTicksWrap);
      EXPECT_EQ(t, 0u);
      EXPECT_EQ(w.Now().day, day + 1);
    } else {
      EXPECT_EQ(w.Now().day, day);
    }
    day = w.Now().day;
    last = t;
  }
  EXPECT_EQ(day, 8);
}

TEST(SimClock, IdleAcrossMidnightNeverEndsLate) {
  World w({.year = 1996, .month = 3, .day = 7, .dayOfWeek = 4, .hour = 23, .minute = 59, .second = 59});
  // Wait for the count to reach 10 after the wrap, one Idle at a time.
  int idles = 0;
  // Before the wrap each request reaches past midnight to a count of 10. The loop ends only on a
  // reading in 10..999, and the checks below require exactly 10 within three Idles, so no Idle may
  // end late after midnight.
  while (!(w.Ticks() >= 10 && w.Ticks() < 1000)) {
    uint32_t now = w.Ticks();
    uint32_t ticks = now < 10 ? 10 - now : 1573040 - now + 10;
    w.Idle(ticks, {});
    ++idles;
  }
  EXPECT_EQ(w.Ticks(), 10u);
  EXPECT_LE(idles, 3);
}

// A default line is instant: the written bytes are waiting at the other end at once, the output is
// empty, and no virtual time passes. Written and ReadSoFar keep the traffic for checks.
TEST(SimLine, InstantLineDeliversAtOnce) {
  World w;
  auto [a, b] = w.MakeLine();
  EXPECT_EQ(b.Status() & kStatusInputWaiting, 0);
  const uint8_t msg[] = {1, 2, 3};
  EXPECT_EQ(a.WriteBlock(msg, 3), 3u);
  EXPECT_NE(b.Status() & kStatusInputWaiting, 0);
  EXPECT_NE(a.Status() & kStatusOutputEmpty, 0);
  uint8_t buf[8];
  EXPECT_EQ(b.ReadBlock(buf, 8), 3u);
  EXPECT_EQ(Bytes(buf, buf + 3), Bytes({1, 2, 3}));
  EXPECT_EQ(a.Written(), Bytes({1, 2, 3}));
  EXPECT_EQ(b.ReadSoFar(), Bytes({1, 2, 3}));
  EXPECT_EQ(w.ElapsedUs(), 0);
}

TEST(SimLine, RateSpacesArrivalsAndLimitsOutput) {
  World w;
  // At 1000 bytes per second a byte takes 1 ms. With room for 4, the write of 6 takes 4, leaving
  // the output neither with room nor empty.
  auto [a, b] = w.MakeLine({.bytesPerSecond = 1000, .outputCapacity = 4, .recordArrivals = true});
  Bytes msg = B("abcdef");
  EXPECT_EQ(a.WriteBlock(msg.data(), msg.size()), 4u);
  EXPECT_EQ(a.Status() & (kStatusOutputRoom | kStatusOutputEmpty), 0);
  EXPECT_EQ(b.InputWaiting(), 0u);
  // The first byte leaves at 1 ms and frees one place, so the next write of 2 takes 1. The five
  // bytes then arrive at 1 through 5 ms.
  w.Idle(1, {.lineOutput = true});  // wakes when the first byte leaves
  EXPECT_EQ(w.ElapsedUs(), Ms(1));
  EXPECT_NE(a.Status() & kStatusOutputRoom, 0);
  EXPECT_EQ(a.WriteBlock(msg.data() + 4, 2), 1u);
  w.SleepUs(Ms(100));
  EXPECT_EQ(b.InputWaiting(), 5u);
  EXPECT_EQ(b.ArrivalTimes(), std::vector<int64_t>({Ms(1), Ms(2), Ms(3), Ms(4), Ms(5)}));
  EXPECT_NE(a.Status() & kStatusOutputEmpty, 0);
}

TEST(SimLine, ANewRunStartsWhenTheLineWasIdle) {
  World w;
  // At 100 bytes per second a byte takes 10 ms. 'y' goes out at 500 ms on an idle line, so it
  // arrives at 510 ms and not 20 ms after 'x'.
  auto [a, b] = w.MakeLine({.bytesPerSecond = 100, .recordArrivals = true});
  a.SendNoWait('x');
  w.SleepUs(Ms(500));
  a.SendNoWait('y');
  w.SleepUs(Ms(500));
  EXPECT_EQ(b.ArrivalTimes(), std::vector<int64_t>({Ms(10), Ms(510)}));
}

TEST(SimLine, GranularityBatchesWhatBecomesVisible) {
  for (int64_t g : {int64_t{0}, Ms(1), Ms(10)}) {
    World w;
    // At 3000 bytes per second, byte 1 arrives at ceil(1e6 / 3000) = 334 µs and byte 30 at 10 ms.
    // With granularity 0 each byte wakes the reader (30 wakes), 1 ms batches give 10 wakes, and 10
    // ms gives one.
    auto [a, b] = w.MakeLine({.bytesPerSecond = 3000, .granularityUs = g, .recordArrivals = true});
    Bytes msg(30, 'x');
    a.WriteBlock(msg.data(), msg.size());
    std::vector<int64_t> wakes;
    while (b.InputWaiting() < 30) {
      w.Idle(100, {.lineInput = true});
      wakes.push_back(w.ElapsedUs());
    }
    // Arrival times stay exact: byte k at ceil(k / 3000 s).
    ASSERT_EQ(b.ArrivalTimes().size(), 30u);
    EXPECT_EQ(b.ArrivalTimes()[0], 334);
    EXPECT_EQ(b.ArrivalTimes()[29], Ms(10));
    EXPECT_EQ(wakes.size(), g == 0 ? 30u : g == Ms(1) ? 10u : 1u) << g;
    EXPECT_EQ(w.ElapsedUs(), Ms(10));
  }
}

TEST(SimLine, LatencyDelaysArrivalButNotDrain) {
  World w;
  // Latency delays only the arrival: the sender's output empties at 1 ms, and the byte shows at 1
  // + 50 = 51 ms.
  auto [a, b] = w.MakeLine({.bytesPerSecond = 1000, .latencyUs = Ms(50), .recordArrivals = true});
  a.SendNoWait('x');
  w.Idle(100, {.lineOutput = true});
  EXPECT_EQ(w.ElapsedUs(), Ms(1));
  EXPECT_NE(a.Status() & kStatusOutputEmpty, 0);
  EXPECT_EQ(b.InputWaiting(), 0u);
  w.Idle(100, {.lineInput = true});
  EXPECT_EQ(w.ElapsedUs(), Ms(51));
  EXPECT_EQ(b.InputWaiting(), 1u);
}

TEST(SimLine, FaultHooksCorruptAndDropDeterministically) {
  World w;
  // Bytes 1 and 3 from a to b become 0xFF, while Written keeps what a sent. Dropping one in 3 with
  // seed 7 lets between 150 and 300 of the 300 bytes through. A new world with the same seed must
  // let through exactly the same count.
  auto [a, b] = w.MakeLine({.faultAtoB = CorruptAt({1, 3}, 0xFF), .faultBtoA = DropOneIn(3, 7)});
  Bytes msg = {0, 0, 0, 0, 0};
  a.WriteBlock(msg.data(), msg.size());
  uint8_t buf[16];
  ASSERT_EQ(b.ReadBlock(buf, 16), 5u);
  EXPECT_EQ(Bytes(buf, buf + 5), Bytes({0, 0xFF, 0, 0xFF, 0}));
  EXPECT_EQ(a.Written(), msg);

  Bytes many = RandomBytes(300, 3);
  b.WriteBlock(many.data(), many.size());
  size_t first = a.InputWaiting();
  EXPECT_LT(first, 300u);
  EXPECT_GT(first, 150u);

  World w2;
  auto [c, d] = w2.MakeLine({.faultBtoA = DropOneIn(3, 7)});
  d.WriteBlock(many.data(), many.size());
  EXPECT_EQ(c.InputWaiting(), first);
}

TEST(SimLine, CorruptOneInChangesAboutThatMany) {
  World w;
  // One byte in 100 over 10000 bytes is about 100 changes; the bounds 50 and 200 leave room for
  // chance.
  auto [a, b] = w.MakeLine({.faultAtoB = CorruptOneIn(100, 5)});
  Bytes data = RandomBytes(10000, 9);
  a.WriteBlock(data.data(), data.size());
  Bytes got(10000);
  ASSERT_EQ(b.ReadBlock(got.data(), got.size()), 10000u);
  int diffs = 0;
  for (size_t i = 0; i < data.size(); ++i) diffs += data[i] != got[i];
  EXPECT_GT(diffs, 50);
  EXPECT_LT(diffs, 200);
}

TEST(SimLine, HangUpClearsCarrierOnBothEndsAndStopsOutput) {
  World w;
  // At 10 bytes per second 'k' has arrived after 100 ms. After the hang-up, carrier is gone at
  // both ends, 'x' and 'y' never leave, and with 2 of 8 places taken a write of 20 takes 6.
  auto [a, b] = w.MakeLine({.bytesPerSecond = 10, .outputCapacity = 8});
  b.SendNoWait('k');
  w.SleepUs(Ms(100));
  a.SendNoWait('x');
  a.SendNoWait('y');
  b.HangUp();
  EXPECT_EQ(a.Status() & kStatusCarrier, 0);
  EXPECT_EQ(b.Status() & kStatusCarrier, 0);
  w.SleepUs(Seconds(5));
  EXPECT_EQ(b.InputWaiting(), 0u);   // the queued bytes never left
  EXPECT_EQ(a.InputWaiting(), 1u);   // what arrived before stays readable
  EXPECT_EQ(a.OutputWaiting(), 2u);
  Bytes more(20, 'z');
  EXPECT_EQ(a.WriteBlock(more.data(), more.size()), 6u);
}

TEST(SimLine, CarrierDropsAtItsTimeAndWakesWatchers) {
  World w;
  // At 10 bytes per second a byte takes 100 ms. The carrier drop at 2 s wakes the watcher, and by
  // then 20 bytes have arrived.
  auto [a, b] = w.MakeLine({.bytesPerSecond = 10});
  b.DropCarrierAt(Seconds(2));
  Bytes msg(100, 'q');
  b.WriteBlock(msg.data(), msg.size());
  w.Idle(1000, {.lineInput = true});
  EXPECT_EQ(w.ElapsedUs(), Ms(100));  // first byte
  while (a.Carrier()) w.Idle(1000, {.lineInput = true});
  EXPECT_EQ(w.ElapsedUs(), Seconds(2));
  EXPECT_EQ(a.InputWaiting(), 20u);
}

TEST(SimLine, ControlsAreRecorded) {
  World w;
  // With dtrHangsUp off, lowering DTR is only recorded and carrier stays up. The six controls are
  // the flow mask, both purges, break on, break off and DTR; index 4, break off, comes at four
  // tenths.
  auto [a, b] = w.MakeLine({.dtrHangsUp = false});
  a.FlowControl(kFlowCtsOnly);
  a.PurgeInput();
  a.PurgeOutput();
  a.Break(true);
  w.SleepUs(Tenths(4));
  a.Break(false);
  a.LowerDtr();
  EXPECT_EQ(a.FlowMasks(), std::vector<uint8_t>({kFlowCtsOnly}));
  EXPECT_EQ(a.PurgeInputCount(), 1);
  EXPECT_EQ(a.PurgeOutputCount(), 1);
  EXPECT_EQ(a.BreakCount(), 1);
  EXPECT_TRUE(a.DtrLowered());
  EXPECT_TRUE(a.Carrier());
  ASSERT_EQ(a.Controls().size(), 6u);
  EXPECT_EQ(a.Controls()[4].atUs, Tenths(4));
  EXPECT_FALSE(b.DtrLowered());
}

TEST(SimLine, InputOverflowIsDropped) {
  World w;
  // The writer's 6 bytes are all accepted, but the receiver keeps 4 and counts the other 2 as
  // dropped.
  auto [a, b] = w.MakeLine({.inputCapacity = 4});
  Bytes msg = B("abcdef");
  EXPECT_EQ(a.WriteBlock(msg.data(), msg.size()), 6u);
  EXPECT_EQ(b.InputWaiting(), 4u);
  EXPECT_EQ(b.OverflowDropped(), 2u);
}

TEST(SimLine, PurgeInputForgetsWhatArrived) {
  World w;
  auto [a, b] = w.MakeLine();
  a.SendNoWait(1);
  b.PurgeInput();
  EXPECT_EQ(b.Status() & kStatusInputWaiting, 0);
}

TEST(SimLine, HeldOutputDoesNotDrain) {
  World w;
  auto [a, b] = w.MakeLine({.outputCapacity = 2});
  // With output held and room for 2, the third send is refused and nothing reaches b in 10 s.
  a.HoldOutput(true);
  a.SendNoWait(1);
  a.SendNoWait(2);
  a.SendNoWait(3);
  EXPECT_EQ(a.RefusedSends(), 1u);
  EXPECT_EQ(a.Status() & kStatusOutputRoom, 0);
  w.SleepUs(Seconds(10));
  EXPECT_EQ(b.InputWaiting(), 0u);
  a.HoldOutput(false);
  w.SleepUs(0);
  // An instant line drains at the next write.
  a.SendNoWait(4);
  EXPECT_EQ(b.InputWaiting(), 1u);
}

// Two actors exchanging bytes with timeouts; returns a transcript with the
// virtual times.
std::string PingPong() {
  World w;
  // At 960 bytes per second, a sends runs of 1 to 5 bytes and waits for a reply. b answers with
  // "k" except when i % 7 == 3, so some of a's reads end by timeout. The log keeps virtual times
  // and sizes, so any change in scheduling shows in it.
  auto [a, b] = w.MakeLine({.bytesPerSecond = 960});
  std::string log;
  PeerScript pa(w, a, "a"), pb(w, b, "b");
  bool ok = w.Run({
      [&] {
        for (int i = 0; i < 20; ++i) {
          pa.Send(std::string(1 + i % 5, static_cast<char>('A' + i)));
          Bytes r = pa.ReadAny(1, 50);
          log += "a@" + std::to_string(w.ElapsedUs()) + ":" + std::to_string(r.size()) + " ";
        }
      },
      [&] {
        for (int i = 0; i < 20; ++i) {
          Bytes r = pb.ReadAny(1 + i % 5, 50);
          log += "b@" + std::to_string(w.ElapsedUs()) + ":" + std::to_string(r.size()) + " ";
          if (i % 7 != 3) pb.Send("k");
        }
      },
  });
  EXPECT_TRUE(ok);
  return log;
}

TEST(SimRun, RunsAreDeterministic) {
  std::string first = PingPong();
  EXPECT_FALSE(first.empty());
  // Five more runs must give the very same transcript.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(PingPong(), first);
}

TEST(SimRun, LongTimeoutsCostOnlyVirtualTime) {
  World w;
  auto [a, b] = w.MakeLine();
  PeerScript pa(w, a);
  Bytes got;
  // The read gets nothing and times out while the other actor sleeps 1000 s. Run still ends with
  // exactly 1000 s of virtual time.
  EXPECT_TRUE(w.Run({[&] { got = pa.ReadAny(1, 300); }, [&] { w.SleepUs(Seconds(1000)); }}));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(w.ElapsedUs(), Seconds(1000));
}

TEST(SimRun, IdleWakesWhenAByteArrives) {
  World w;
  auto [a, b] = w.MakeLine({.bytesPerSecond = 100});
  int64_t wokeAt = -1;
  EXPECT_TRUE(w.Run({
      [&, &a = a] {
        while (!(a.Status() & kStatusInputWaiting)) w.Idle(10000, {.lineInput = true});
        wokeAt = w.ElapsedUs();
      },
      [&, &b = b] {
        w.SleepUs(Seconds(3));
        b.SendNoWait('!');
      },
  }));
  // The byte sent at 3 s takes 10 ms at 100 bytes per second, and the idle reader wakes at that
  // arrival.
  EXPECT_EQ(wokeAt, Seconds(3) + Ms(10));
}

TEST(SimRun, NotSettlingInVirtualTimeFailsAndStops) {
  World w;
  auto [a, b] = w.MakeLine();
  bool ran = false;
  // An actor that idles forever on a silent line must make Run fail with "did not settle" and
  // return false. The other actor must still have run, the world must be marked stuck, and it must
  // stop within two hours of virtual time.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        bool ok = w.Run({[&, &a = a] {
          for (;;) w.Idle(1000, {.lineInput = true});
        },
                         [&] { ran = true; }});
        EXPECT_FALSE(ok);
      },
      "did not settle");
  EXPECT_TRUE(ran);
  EXPECT_TRUE(w.stuck());
  EXPECT_LE(w.ElapsedUs(), Seconds(2 * 3600));
}

TEST(SimRun, HandOversWithoutTimeFail) {
  World w;
  // Two actors handing over with Idle(0) never move time, so after 1000 such steps Run fails.
  w.limits().maxStepsWithoutTime = 1000;
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        w.Run({[&] {
                 for (;;) w.Idle(0, {});
               },
               [&] {
                 for (;;) w.Idle(0, {});
               }});
      },
      "without virtual time moving");
}

TEST(SimRun, BusyPollingIsCaught) {
  World w;
  // Reading Status in a loop without ever calling Idle counts as polling, and 10000 such polls
  // fail the run as busy waiting.
  w.limits().maxPollsWithoutIdle = 10000;
  auto [a, b] = w.MakeLine();
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        w.Run({[&, &a = a] {
          while (!(a.Status() & kStatusInputWaiting)) {
          }
        }});
      },
      "busy waiting");
}

TEST(SimRun, ExpectMismatchShowsBothSides) {
  World w;
  auto [a, b] = w.MakeLine();
  PeerScript pa(w, a), pb(w, b);
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        w.Run({[&] { pa.Send("hello world"); }, [&] { pb.Expect("hello there"); }});
      },
      "byte 6 differs");
  auto [c, d] = w.MakeLine();
  PeerScript pd(w, d);
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        w.Run({[&] { pd.Expect("late", 10); }});
      },
      "timed out after 0 of 4");
}

TEST(SimRun, ReadUntilAndDrain) {
  World w;
  auto [a, b] = w.MakeLine({.bytesPerSecond = 100});
  PeerScript pa(w, a), pb(w, b);
  std::optional<Bytes> line;
  Bytes rest;
  EXPECT_TRUE(w.Run({[&] { pa.Send("one\rtwo"); },
                     [&] {
                       // ReadUntil returns as soon as the bytes read so far end in '\r'. The end
                       // time is 70 ms, when the seventh byte arrived, plus the five tenths passed
                       // to Drain.
                       line = pb.ReadUntil([](const Bytes& s) { return s.back() == '\r'; }, 100);
                       rest = pb.Drain(5);
                     }}));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, B("one\r"));
  EXPECT_EQ(rest, B("two"));
  EXPECT_EQ(w.ElapsedUs(), Ms(70) + Tenths(5));
}

TEST(SimKeyboard, KeysAppearAtTheirTimesAndWakeWatchers) {
  World w;
  ScriptedKeyboard k(w);
  k.PressEscapeAt(Seconds(5));
  k.PressAltHAt(Seconds(7));
  EXPECT_FALSE(k.KeyWaiting());
  // Escape at 5 s wakes a keyboard watcher. Alt-H then reads as 0 followed by kScanAltH.
  w.Idle(10000, {.keyboard = true});
  EXPECT_EQ(w.ElapsedUs(), Seconds(5));
  ASSERT_TRUE(k.KeyWaiting());
  EXPECT_EQ(k.ReadKey(), 27);
  EXPECT_FALSE(k.KeyWaiting());
  // A line watcher is not woken by the key at 7 s, so it idles its whole 10000 ticks, about 549 s.
  w.Idle(10000, {.lineInput = true});  // keys do not wake a line watcher
  EXPECT_GT(w.ElapsedUs(), Seconds(500));
  EXPECT_EQ(k.ReadKey(), 0);
  EXPECT_EQ(k.ReadKey(), kScanAltH);
}

TEST(SimOperator, AltHLowersDtrAndHangsUp) {
  World w;
  auto [a, b] = w.MakeLine();
  ScriptedKeyboard k(w);
  // Read through the operator, an extended key comes out as its scan code in one call. Alt-H also
  // lowers DTR on a, which takes the carrier from b.
  RecordingOperator op(&k, &a);
  k.PressAt(0, 'x');
  k.PressAltHAt(0);
  k.PressExtendedAt(0, 0x2D);
  ASSERT_TRUE(op.KeyWaiting());
  EXPECT_EQ(op.ReadConsoleKey(), 'x');
  EXPECT_TRUE(a.Carrier());
  EXPECT_EQ(op.ReadConsoleKey(), kScanAltH);
  EXPECT_TRUE(a.DtrLowered());
  EXPECT_FALSE(b.Carrier());
  EXPECT_EQ(op.ReadConsoleKey(), 0x2D);
  EXPECT_FALSE(op.KeyWaiting());
}

TEST(SimRig, BundlesOneProtocolSide) {
  World w;
  auto [a, b] = w.MakeLine();
  std::filesystem::path dir;
  {
    // The rig makes its own directory, which is gone once the rig leaves scope. Its admission
    // records each question, and its keyboard's Alt-H hangs up the line like the operator above.
    ProtocolRig rig(w, a, {.lineSpeed = 300});
    dir = rig.dir;
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(rig.io.LineSpeed(), 300);
    EXPECT_EQ(rig.DirSlash(), dir.string() + "/");
    rig.WriteFile("x.bin", B("data"));
    EXPECT_TRUE(rig.Exists("x.bin"));
    EXPECT_EQ(rig.ReadFile("x.bin"), B("data"));
    FoundFile found;
    ASSERT_TRUE(rig.env.files.FindFile(rig.Path("x.bin"), kFindAnyFile, found));
    EXPECT_EQ(found.size, 4);
    EXPECT_EQ(rig.admission.AdmitIncomingFile("p", 0, 4, 'Z').skip, false);
    ASSERT_EQ(rig.admission.questions.size(), 1u);
    rig.keys.PressAltHAt(Seconds(1));
    w.Idle(100, {.keyboard = true});
    ASSERT_TRUE(rig.env.op.KeyWaiting());
    EXPECT_EQ(rig.env.op.ReadConsoleKey(), kScanAltH);
    EXPECT_FALSE(b.Carrier());
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(SimOperator, RecordsWhatIsShown) {
  RecordingOperator op;
  EXPECT_FALSE(op.KeyWaiting());
  op.ShowMessage("Receiving file", "a.txt");
  op.ShowError("Bad CRC");
  op.ShowFileStart("A.txt", 100, 3, 0, 1024, 'Z');
  op.ShowProgress(50, 1024);
  EXPECT_TRUE(op.HasMessage("Receiving file"));
  EXPECT_TRUE(op.HasMessage("Receiving file", "a.txt"));
  EXPECT_FALSE(op.HasMessage("Bad CRC"));
  EXPECT_TRUE(op.HasError("Bad CRC"));
  // Messages are kept as "title|detail" and errors with a leading "!". File starts and progress
  // stay out of Lines and are read through FileStarts and LastProgress.
  EXPECT_EQ(op.Lines(), std::vector<std::string>({"Receiving file|a.txt", "!Bad CRC|"}));
  ASSERT_NE(op.LastProgress(), nullptr);
  EXPECT_EQ(op.LastProgress()->bytes, 50);
  ASSERT_EQ(op.FileStarts().size(), 1u);
  EXPECT_EQ(op.FileStarts()[0].letter, 'Z');
}

}  // namespace
}  // namespace vn::sim
