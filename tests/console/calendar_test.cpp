// Calendar conversion, the stopwatch across midnight and date changes, and
// the efficiency line, all against a settable clock.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "console/calendar.h"
#include "console/efficiency.h"
#include "console/stopwatch.h"

namespace vn {
namespace {

// A clock that shows whatever date and time the test sets; ticks follow the
// time of day the way the BIOS count does.
struct FakeClock : Clock {
  DosClockReading now;
  uint32_t ticks = 0;

  uint32_t Ticks() override { return ticks; }
  DosClockReading Now() override { return now; }
  void Idle(uint32_t, WaitSet) override {}

  void Set(uint16_t year, uint8_t month, uint8_t day, uint8_t weekday, uint8_t hour,
           uint8_t minute, uint8_t second) {
    now = DosClockReading{year, month, day, weekday, hour, minute, second, 0};
    ticks = static_cast<uint32_t>(std::lround((hour * 3600 + minute * 60 + second) * kTicksPerSecond));
  }
};

uint32_t Dos(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<uint32_t>(((year - 1980) << 9 | month << 5 | day) << 16 |
                               (hour << 11 | minute << 5 | second / 2));
}

constexpr UnixTime kDay = 86400;
constexpr UnixTime k1980 = (10 * 365 + 2) * kDay;

TEST(Calendar, UnixFromDosKnownValues) {
  EXPECT_EQ(UnixFromDos(Dos(1980, 1, 1, 0, 0, 0)), k1980);
  EXPECT_EQ(UnixFromDos(Dos(1980, 3, 1, 0, 0, 0)), k1980 + 60 * kDay);
  EXPECT_EQ(UnixFromDos(Dos(1980, 2, 29, 12, 0, 0)), k1980 + 59 * kDay + 12 * 3600);
  EXPECT_EQ(UnixFromDos(Dos(1981, 1, 1, 0, 0, 0)), k1980 + 366 * kDay);
  // 2000-01-01 00:00:00 local is 946684800 in the usual Unix count.
  EXPECT_EQ(UnixFromDos(Dos(2000, 1, 1, 0, 0, 0)), 946684800);
  EXPECT_EQ(UnixFromDos(Dos(2024, 12, 31, 23, 59, 58)), 1735689598);
}

TEST(Calendar, DosFromUnixInvertsKnownValues) {
  for (uint32_t packed : {Dos(1980, 1, 1, 0, 0, 0), Dos(1980, 3, 1, 0, 0, 0),
                          Dos(1980, 2, 29, 12, 0, 0), Dos(1999, 12, 31, 23, 59, 58),
                          Dos(2000, 2, 29, 0, 0, 2), Dos(2037, 12, 31, 23, 59, 58)})
    EXPECT_EQ(DosFromUnix(UnixFromDos(packed)), packed) << std::hex << packed;
}

TEST(Calendar, DosFromUnixEdges) {
  UnixTime march1 = k1980 + 60 * kDay;
  EXPECT_EQ(DosFromUnix(march1 - 1), Dos(1980, 2, 29, 23, 59, 58));  // odd second rounds down
  EXPECT_EQ(DosFromUnix(march1), Dos(1980, 3, 1, 0, 0, 0));         // not hour 24 of Feb 29
  EXPECT_EQ(DosFromUnix(k1980 + 366 * kDay - 1), Dos(1980, 12, 31, 23, 59, 58));
  // Before 1980 there is no DOS date: the first one stands in.
  EXPECT_EQ(DosFromUnix(k1980 - 1), Dos(1980, 1, 1, 0, 0, 0));
  EXPECT_EQ(DosFromUnix(0), Dos(1980, 1, 1, 0, 0, 0));
  EXPECT_EQ(DosFromUnix(-5), Dos(1980, 1, 1, 0, 0, 0));
}

TEST(Calendar, RoundTripEveryDayFrom1980) {
  int checked = 0;
  for (int64_t t = k1980; t < INT32_MAX - kDay; t += kDay + 7203, ++checked) {
    UnixTime even = static_cast<UnixTime>(t - (t % 2));
    EXPECT_EQ(UnixFromDos(DosFromUnix(static_cast<UnixTime>(t))), even) << t;
  }
  EXPECT_GT(checked, 19000);  // 1980 to 2038
}

TEST(Calendar, PackDosRoundsSecondsDownAndClampsRange) {
  DosClockReading r{1996, 3, 7, 4, 13, 45, 59, 99};
  EXPECT_EQ(PackDos(r), Dos(1996, 3, 7, 13, 45, 58));
  r.year = 1975;
  EXPECT_EQ(PackDos(r), Dos(1980, 1, 1, 0, 0, 0));
}

TEST(Calendar, DaysBetween) {
  struct Case {
    const char* later;
    const char* earlier;
    int32_t want;
  } cases[] = {
      {"02-01-96", "01-31-96", 1},
      {"01-01-96", "12-31-95", 1},
      {"03-01-96", "02-28-96", 2},  // February 29 counts
      {"03-01-95", "02-28-95", 1},
      {"01-01-00", "12-31-99", 1},  // the century turns forward
      {"03-07-96", "03-07-96", 0},
      {"xx-01-96", "xx-01-96", 0},  // a part that is no number is 0
  };
  for (const auto& c : cases) EXPECT_EQ(DaysBetween(c.later, c.earlier), c.want) << c.later;
}

TEST(Stopwatch, SecondsSinceMidnightRounds) {
  EXPECT_EQ(SecondsSinceMidnight(0), 0);
  EXPECT_EQ(SecondsSinceMidnight(9), 0);    // 0.49 s
  EXPECT_EQ(SecondsSinceMidnight(10), 1);   // 0.55 s
  EXPECT_EQ(SecondsSinceMidnight(182065), 10000);
  EXPECT_EQ(SecondsSinceMidnight(kTicksWrap), 86400);
}

TEST(Stopwatch, SameDay) {
  FakeClock clock;
  Stopwatch w(clock);
  clock.Set(1996, 3, 7, 4, 10, 0, 0);
  w.StopwatchStart();
  EXPECT_EQ(w.StopwatchSeconds(), 0);
  clock.Set(1996, 3, 7, 4, 10, 1, 40);
  EXPECT_EQ(w.StopwatchSeconds(), 100);
}

TEST(Stopwatch, AcrossDateChanges) {
  struct Case {
    DosClockReading start, end;
    int32_t want;
  } cases[] = {
      {{1996, 3, 7, 4, 23, 59, 50, 0}, {1996, 3, 8, 5, 0, 0, 10, 0}, 20},
      {{1996, 1, 31, 3, 23, 0, 0, 0}, {1996, 2, 1, 4, 1, 0, 0, 0}, 7200},
      {{1995, 12, 31, 0, 23, 0, 0, 0}, {1996, 1, 1, 1, 1, 0, 0, 0}, 7200},
      {{1996, 2, 28, 3, 23, 0, 0, 0}, {1996, 3, 1, 5, 1, 0, 0, 0}, 26 * 3600},
      {{1999, 12, 31, 5, 23, 59, 0, 0}, {2000, 1, 1, 6, 0, 1, 0, 0}, 120},
      {{1996, 3, 7, 4, 12, 0, 0, 0}, {1996, 3, 14, 4, 12, 0, 0, 0}, 0},  // same weekday: unseen
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Stopwatch w(clock);
    const auto& s = c.start;
    clock.Set(s.year, s.month, s.day, s.dayOfWeek, s.hour, s.minute, s.second);
    w.StopwatchStart();
    const auto& e = c.end;
    clock.Set(e.year, e.month, e.day, e.dayOfWeek, e.hour, e.minute, e.second);
    EXPECT_EQ(w.StopwatchSeconds(), c.want) << int(s.month) << "-" << int(s.day);
  }
}

TEST(Stopwatch, KeepsDayOffsetOnLaterReadings) {
  FakeClock clock;
  Stopwatch w(clock);
  clock.Set(1996, 3, 7, 4, 23, 59, 50);
  w.StopwatchStart();
  clock.Set(1996, 3, 8, 5, 0, 0, 10);
  EXPECT_EQ(w.StopwatchSeconds(), 20);
  clock.Set(1996, 3, 8, 5, 0, 1, 10);
  EXPECT_EQ(w.StopwatchSeconds(), 80);
  clock.Set(1996, 3, 9, 6, 0, 0, 10);
  EXPECT_EQ(w.StopwatchSeconds(), 86420);
}

// Midnight falls between the stopwatch's reading of the date and of the
// tick count: the elapsed time once came out as about minus one day.
TEST(Stopwatch, MidnightBetweenItsTwoReadings) {
  struct SteppingClock : FakeClock {
    int nowCalls = 0;
    DosClockReading after;
    uint32_t ticksAfter = 0;
    bool armed = false;
    DosClockReading Now() override {
      DosClockReading r = now;
      // The midnight step happens right after this reading of the date.
      if (armed && nowCalls++ == 0) {
        now = after;
        ticks = ticksAfter;
      }
      return r;
    }
  } clock;
  Stopwatch w(clock);
  clock.Set(1996, 3, 7, 4, 23, 59, 50);
  w.StopwatchStart();
  clock.Set(1996, 3, 7, 4, 23, 59, 59);
  clock.after = DosClockReading{1996, 3, 8, 5, 0, 0, 0, 5};
  clock.ticksAfter = 1;
  clock.armed = true;
  EXPECT_EQ(w.StopwatchSeconds(), 10);
}

class EfficiencyTest : public ::testing::Test {
 protected:
  FakeClock clock;
  void At(uint8_t minute, uint8_t second) { clock.Set(1996, 3, 7, 4, 12, minute, second); }
};

TEST_F(EfficiencyTest, ReportLine) {
  Efficiency e(clock, 300);
  At(0, 0);
  EXPECT_EQ(e.FormatEfficiency(0, 0), "");
  At(5, 0);
  EXPECT_EQ(e.FormatEfficiency(1, 8192), "Efficiency 90% (8192 bytes), 27 Cps.");
  // The start is not cleared by a report.
  At(5, 0);
  EXPECT_EQ(e.FormatEfficiency(1, 8192), "Efficiency 90% (8192 bytes), 27 Cps.");
}

TEST_F(EfficiencyTest, SmallFilesAndNoElapsedTimeGiveNothing) {
  Efficiency e(clock, 2400);
  At(0, 0);
  e.FormatEfficiency(0, 0);
  At(0, 2);
  EXPECT_EQ(e.FormatEfficiency(1, 3072), "");
  EXPECT_EQ(e.FormatEfficiency(1, 3073), "Efficiency 640% (3073 bytes), 1536 Cps.");
  e.FormatEfficiency(0, 0);  // the same instant as the start
  EXPECT_EQ(e.FormatEfficiency(1, 100000), "");
}

TEST_F(EfficiencyTest, BeforeAnyStartIsEmpty) {
  Efficiency e(clock, 2400);
  At(30, 0);
  EXPECT_EQ(e.FormatEfficiency(1, 100000), "");
}

TEST_F(EfficiencyTest, RatesBeyondSixteenBitsAreWhole) {
  Efficiency e(clock, 9600);
  At(0, 0);
  e.FormatEfficiency(0, 0);
  At(0, 2);
  // 200000 bytes in 2 s: 100000 Cps (it was kept to 16 bits as 34464).
  EXPECT_EQ(e.FormatEfficiency(1, 200000), "Efficiency 10416% (200000 bytes), 100000 Cps.");
}

// An unknown speed gives no percentage (it was reckoned as 65535 bit/s),
// and never divides by zero.
TEST_F(EfficiencyTest, UnknownLineSpeedGivesNoPercentage) {
  Efficiency e(clock, 0);
  At(0, 0);
  e.FormatEfficiency(0, 0);
  At(0, 10);
  EXPECT_EQ(e.FormatEfficiency(1, 65535 * 10), "Transferred 655350 bytes, 65535 Cps.");
}

TEST(NumberToText, PlainDecimal) {
  EXPECT_EQ(NumberToText(0), "0");
  EXPECT_EQ(NumberToText(65535), "65535");
  EXPECT_EQ(NumberToText(-32768), "-32768");
  EXPECT_EQ(NumberToText(2147483647), "2147483647");
}

}  // namespace
}  // namespace vn
