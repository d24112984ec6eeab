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

  // Speeds are matched by pattern: the clock moves on its own.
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
  // 3 GB in an hour: 833,333 cps.
  EXPECT_EQ(CharactersPerSecond(3'000'000'000, 360'000), 833'333);
  // 30 MB in 0.2 s over a socketpair: timed to the hundredth, not to a
  // 55 ms tick (which made it 182,065,000).
  EXPECT_EQ(CharactersPerSecond(30'000'000, 20), 150'000'000);
}

// A file received whole by the block protocols is "Transfer completed"; a
// file they sent ended acknowledged when nothing followed the wait for its
// end of file (a small file has no efficiency line) or when the efficiency
// line did. Each once read "not complete".
TEST(LoggingOperator, BlockProtocolFilesThatArrivedAreComplete) {
  struct Case {
    std::vector<std::string> messages;  // after the file start; "!" marks an error
    bool complete;
  };
  const Case cases[] = {
      {{"Transfer completed"}, true},
      {{"Sending file data", std::string(kBlockEndOfFileWait)}, true},
      {{std::string(kBlockEndOfFileWait), "Efficiency 90% (8192 bytes), 27 Cps."}, true},
      {{std::string(kBlockEndOfFileWait), "Transferred 8192 bytes, 27 Cps."}, true},
      {{std::string(kBlockEndOfFileWait), "End of file not acknowledged"}, false},
      {{std::string(kBlockEndOfFileWait), "!Carrier lost"}, false},
      {{std::string(kBlockEndOfFileWait), "Transfer cancelled from console"}, false},
      {{"Sending file data"}, false},
  };
  for (const Case& c : cases) {
    World world;
    RecordingOperator window;
    Lines log;
    {
      LoggingOperator op(window, log, world, {});
      op.ShowFileStart("A.Bin", 8192, 3, 0, 1024, 'Y');
      op.ShowProgress(8192, 1024);
      for (const std::string& m : c.messages) {
        if (m[0] == '!') {
          op.ShowError(m.substr(1), "");
        } else {
          op.ShowMessage(m, "");
        }
      }
    }
    const std::string want = c.complete ? "file A.Bin: complete," : "file A.Bin: not complete,";
    bool found = false;
    for (const std::string& line : log.lines) found |= line.rfind(want, 0) == 0;
    EXPECT_TRUE(found) << c.messages.back();
  }
}

}  // namespace
}  // namespace vn
