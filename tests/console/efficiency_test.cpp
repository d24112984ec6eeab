// The efficiency line of a file against the virtual clock: characters per
// second from the time the transfer really took (to the hundredth of a
// second, across midnight and over years), the percentage of the declared
// line speed, and no percentage at all when the speed is unknown. Sizes and
// rates go far beyond 16 and 32 bits; nothing is moved, the clock is set.
#include "console/efficiency.h"

#include <gtest/gtest.h>

#include <string>

#include "support/sim.h"

namespace vn {
namespace {

using sim::World;
using sim::WorldLimits;

// Thursday 1996-03-07 10:00:00.10: a start that the old two-second DOS
// reading rounded down.
DosClockReading Start() {
  DosClockReading r = World::DefaultStart();
  r.hundredths = 10;
  return r;
}

WorldLimits Unlimited() {
  WorldLimits limits;
  limits.maxVirtualUs = int64_t{1} << 62;
  return limits;
}

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kDay = 86'400 * kSecond;

struct FigureCase {
  const char* what;
  uint32_t lineSpeed;
  int64_t bytes;
  int64_t durationUs;
  const char* line;
};

void PrintTo(const FigureCase& c, std::ostream* os) { *os << c.what; }

class EfficiencyFigures : public testing::TestWithParam<FigureCase> {};

TEST_P(EfficiencyFigures, LineForTheTimeTheTransferTook) {
  const FigureCase& c = GetParam();
  World world(Start(), Unlimited());
  Efficiency e(world, c.lineSpeed);
  EXPECT_EQ(e.FormatEfficiency(0, 0), "");
  world.SleepUs(c.durationUs);
  EXPECT_EQ(e.FormatEfficiency(1, c.bytes), c.line);
  ASSERT_FALSE(world.stuck());
}

INSTANTIATE_TEST_SUITE_P(
    Table, EfficiencyFigures,
    testing::Values(
        // Measured over a socketpair: "Efficiency 881% (30000000 bytes),
        // 57792 Cps." (the rate kept to 16 bits, an unknown speed taken
        // as 65535).
        FigureCase{"SocketpairUnknownSpeed", 0, 30'000'000, 2 * kSecond,
                   "Transferred 30000000 bytes, 15000000 Cps."},
        // A real 115200 bit/s line at 97% of its rate. The two-second
        // reading made 93.62 s into 92 and the line into 11397 Cps.
        FigureCase{"Line115200", 115'200, 1'048'576, 93'620'000,
                   "Efficiency 97% (1048576 bytes), 11200 Cps."},
        // A gibibyte over a fast link: its rate wrapped to 0 in 16 bits.
        FigureCase{"GibibyteUnknownSpeed", 0, int64_t{1} << 30, 16 * kSecond,
                   "Transferred 1073741824 bytes, 67108864 Cps."},
        // A short file: 2.7 s measured as 2 s gave 130%.
        FigureCase{"ShortFileAt38400", 38'400, 10'000, 2'700'000,
                   "Efficiency 96% (10000 bytes), 3703 Cps."},
        FigureCase{"UnderASecond", 0, 100'000, 250'000,
                   "Transferred 100000 bytes, 400000 Cps."},
        // Three gigabytes at every speed a host may write.
        FigureCase{"ThreeGbSpeed0", 0, 3'000'000'000, 2 * kSecond,
                   "Transferred 3000000000 bytes, 1500000000 Cps."},
        FigureCase{"ThreeGbSpeed1", 1, 3'000'000'000, 3000 * kSecond,
                   "Efficiency 1000000000% (3000000000 bytes), 1000000 Cps."},
        // Three years and more at 300 bit/s.
        FigureCase{"ThreeGbSpeed300", 300, 3'000'000'000, 120'000'000 * kSecond,
                   "Efficiency 83% (3000000000 bytes), 25 Cps."},
        FigureCase{"ThreeGbSpeed115200", 115'200, 3'000'000'000, 300'000 * kSecond,
                   "Efficiency 86% (3000000000 bytes), 10000 Cps."},
        FigureCase{"ThreeGbSpeed4000000", 4'000'000, 3'000'000'000, 8'000 * kSecond,
                   "Efficiency 93% (3000000000 bytes), 375000 Cps."},
        FigureCase{"ThreeGbSpeed4000000000", 4'000'000'000u, 3'000'000'000, 7'500'000,
                   "Efficiency 100% (3000000000 bytes), 400000000 Cps."},
        // Nothing left for a line: the rules for tiny files and no time.
        FigureCase{"TinyFileAfterAnHour", 2400, 3072, 3600 * kSecond, ""},
        FigureCase{"SmallestFileWithALine", 2400, 3073, kSecond,
                   "Efficiency 1280% (3073 bytes), 3073 Cps."},
        FigureCase{"NoTimeAtAll", 0, 1'000'000, 0, ""},
        FigureCase{"UnderAHundredth", 115'200, 1'000'000, 9'999, ""}),
    [](const testing::TestParamInfo<FigureCase>& i) { return std::string(i.param.what); });

// Midnight and the change of date between the two ends count as the time
// they are.
TEST(Efficiency, AcrossMidnight) {
  DosClockReading start = Start();
  start.hour = 23;
  start.minute = 59;
  start.second = 59;
  start.hundredths = 50;
  World world(start, Unlimited());
  Efficiency e(world, 115'200);
  e.FormatEfficiency(0, 0);
  world.SleepUs(2 * kSecond);
  EXPECT_EQ(e.FormatEfficiency(1, 20'000), "Efficiency 86% (20000 bytes), 10000 Cps.");
  world.SleepUs(2 * kDay - 2 * kSecond);
  EXPECT_EQ(e.FormatEfficiency(1, 1'728'000'000), "Efficiency 86% (1728000000 bytes), 10000 Cps.");
}

// Each file's line counts from its own start; a report leaves the start.
TEST(Efficiency, EachStartBeginsANewMeasurement) {
  World world(Start(), Unlimited());
  Efficiency e(world, 9600);
  EXPECT_EQ(e.FormatEfficiency(1, 100'000), "") << "no start yet";
  e.FormatEfficiency(0, 0);
  world.SleepUs(10 * kSecond);
  EXPECT_EQ(e.FormatEfficiency(1, 9'000), "Efficiency 93% (9000 bytes), 900 Cps.");
  world.SleepUs(10 * kSecond);
  EXPECT_EQ(e.FormatEfficiency(1, 18'000), "Efficiency 93% (18000 bytes), 900 Cps.");
  e.FormatEfficiency(0, 0);
  world.SleepUs(4 * kSecond);
  EXPECT_EQ(e.FormatEfficiency(1, 3'600), "Efficiency 93% (3600 bytes), 900 Cps.");
}

}  // namespace
}  // namespace vn
