// The session log as the console writes it: every message passes through to
// the status window unchanged and lands in the log, and each file ends in
// one summary line with its bytes, whether it arrived, its speed and the
// errors counted, also for a file that never finished.
#include "console/logging_operator.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/sim.h"

namespace vn {
namespace {

using vn::sim::RecordingOperator;
using vn::sim::World;

class Lines : public LogSink {
 public:
  void Line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

TEST(LoggingOperator, MessagesPassThroughAndEachFileEndsInASummary) {
  World world;
  RecordingOperator window;
  Lines log;
  std::string reason = "No space left on device";
  {
    LoggingOperator op(window, log, world, [&reason] { return std::exchange(reason, ""); });
    op.ShowMessage("Receiving file", "");
    op.ShowFileStart("Report.Doc", 36414, 3, 0, 1024, 'Z');
    op.ShowProgress(18207, 1024);
    world.SleepUs(1'000'000);
    op.ShowError("Disk write error", "");
    reason = "No such file or directory";  // left over from a probe that failed
    op.ShowError("Data CRC error", "");
    op.ShowError("Unable to create ", "X");
    op.ShowProgress(36414, 1024);
    op.ShowMessage("Received ", "Report.Doc");
    op.ShowFileStart("Second.Bin", -1, 0, 512, 1024, 'Y');  // resumed, size unknown
    op.ShowProgress(1024, 128);
  }  // the second file never finished: its summary comes at the end

  // The window saw every call.
  ASSERT_EQ(window.records().size(), 10u);
  EXPECT_TRUE(window.HasMessage("Received "));

  // Speeds come from ticks of 1/18.2 s, so they are matched by pattern.
  const std::vector<std::string> expected = {
      "Receiving file",
      "file Report\\.Doc: start, 36414 bytes",
      "error: Disk write error \\(No space left on device\\)",
      "error: Data CRC error",
      "error: Unable to create X",
      "Received Report\\.Doc",
      "file Report\\.Doc: complete, 36414 bytes of 36414, 3[0-9]{4} cps, 3 errors",
      "file Second\\.Bin: start, from 512",
      "file Second\\.Bin: not complete, 1024 bytes, [0-9]+ cps, 0 errors",
  };
  ASSERT_EQ(log.lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(std::regex_match(log.lines[i], std::regex(expected[i]))) << log.lines[i];
  }
}

TEST(LoggingOperator, CharactersPerSecondNeverDividesByZeroOrWraps) {
  EXPECT_EQ(CharactersPerSecond(0, 0), 0);
  EXPECT_EQ(CharactersPerSecond(-5, 10), 0);
  EXPECT_GT(CharactersPerSecond(1000, 0), 0);
  // 3 GB in an hour (65,544 ticks): about 833,000 cps.
  EXPECT_NEAR(static_cast<double>(CharactersPerSecond(3'000'000'000, 65'544)), 833'333, 500);
}

}  // namespace
}  // namespace vn
