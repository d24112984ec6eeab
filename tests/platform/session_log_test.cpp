// The session log's file form: appended lines with a time stamp, control
// bytes from a peer's names made harmless, a log that cannot be opened
// reported, and a log that cannot take lines (a FIFO nobody reads) never
// holding the caller.
#include "platform/session_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace vn {
namespace {

class SessionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vn_log_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SessionLogTest, AppendsStampedCleanLines) {
  const std::string path = dir_ + "/vennick.log";
  { std::ofstream(path) << "an earlier line\n"; }
  std::string error;
  {
    std::unique_ptr<LogSink> log = OpenSessionLog(path.c_str(), error);
    ASSERT_NE(log, nullptr) << error;
    log->Line("Received Bad\x1b[2JName.Txt");
    log->Line("second");
  }
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(std::regex_match(
      text, std::regex("an earlier line\n"
                       "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} vennick\\[[0-9]+\\]: "
                       "Received Bad\\?\\[2JName\\.Txt\n"
                       "[-0-9: ]+ vennick\\[[0-9]+\\]: second\n")))
      << text;
}

TEST_F(SessionLogTest, UnsetMeansNoLogAndAnUnopenableOneSaysWhy) {
  std::string error;
  EXPECT_EQ(OpenSessionLog(nullptr, error), nullptr);
  EXPECT_EQ(OpenSessionLog("", error), nullptr);
  EXPECT_EQ(error, "");
  const std::string bad = dir_ + "/no/such/dir/vennick.log";
  EXPECT_EQ(OpenSessionLog(bad.c_str(), error), nullptr);
  EXPECT_EQ(error, bad + ": No such file or directory");
}

TEST_F(SessionLogTest, AFifoNobodyEmptiesNeverHoldsTheWriter) {
  const std::string fifo = dir_ + "/log.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader that never reads, so the FIFO opens and then fills up.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string error;
  std::unique_ptr<LogSink> log = OpenSessionLog(fifo.c_str(), error);
  ASSERT_NE(log, nullptr) << error;
  const std::string line(1000, 'x');
  for (int i = 0; i < 1000; ++i) log->Line(line);  // ~1 MB into a 64 KiB pipe
  // The program ignores SIGPIPE (a closed line is a hang-up), so a log whose
  // reader went away gives EPIPE and loses only the line.
  void (*before)(int) = signal(SIGPIPE, SIG_IGN);
  close(reader);
  log->Line("after the reader left");
  signal(SIGPIPE, before);
}

TEST(OsFailure, GivenOnceThenForgotten) {
  EXPECT_EQ(TakeOsFailure(), "");
  NoteOsFailure(ENOSPC);
  EXPECT_EQ(TakeOsFailure(), "No space left on device");
  EXPECT_EQ(TakeOsFailure(), "");
}

}  // namespace
}  // namespace vn
