// The end-to-end helpers themselves, with lrzsz on both sides (rz standing
// in for vennick), so that they can be trusted before vennick runs on them:
// each kind of line, the relay with a speed limit, and the hard timeout.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/peer.h"

namespace vn::test {
namespace {

struct LineCase {
  const char* name;
  LineKind line;
  bool relay;
  uint32_t bps;
};

class PeerSupport : public ::testing::TestWithParam<LineCase> {};

TEST_P(PeerSupport, LrzszTransferArrivesWhole) {
  const LineCase& c = GetParam();
  EndToEndSpec spec;
  spec.vennickBinary = "rz";  // receives into its directory
  const std::string data = PatternBytes(20000, 7);
  spec.peer.argv = {"sz", "-q", "sample.bin"};
  spec.peer.files = {{"sample.bin", data}};
  spec.line = c.line;
  spec.useRelay = c.relay;
  spec.toPeer.bitsPerSecond = c.bps;
  spec.toVennick.bitsPerSecond = c.bps;
  spec.timeoutMs = 20000;
  EndToEndResult r = RunEndToEnd(spec);
  EXPECT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
  // rz (standing in for vennick) may still write its last bytes after sz
  // ended and the line dropped: SIGPIPE, or SIGHUP when the line is its
  // controlling terminal. Vennick itself ignores SIGPIPE and takes SIGHUP as
  // carrier loss; rz does not.
  const int code = r.vennick.exitCode;
  EXPECT_TRUE(code == 0 || code == 128 + SIGPIPE || code == 128 + SIGHUP) << r.Describe();
  EXPECT_EQ(ReadWholeFile(r.vennickDir + "/sample.bin"), data) << r.Describe();
  if (c.relay) {
    EXPECT_GE(r.relay.bToA, data.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, PeerSupport,
                         ::testing::Values(LineCase{"socketpair", LineKind::kSocketPair, false, 0},
                                           LineCase{"pty_peer_on_slave", LineKind::kPtyPeerOnSlave, false, 0},
                                           LineCase{"pty_receiver_on_slave", LineKind::kPtyVennickOnSlave, false, 0},
                                           LineCase{"pipes", LineKind::kPipes, false, 0},
                                           LineCase{"relay", LineKind::kSocketPair, true, 0},
                                           LineCase{"relay_at_460800", LineKind::kSocketPair, true, 460800},
                                           LineCase{"relay_to_pty", LineKind::kPtyPeerOnSlave, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeerSupportLimits, HardTimeoutKillsBoth) {
  EndToEndSpec spec;
  spec.peer.argv = {"sleep", "30"};
  spec.vennickBinary = "cat";    // waits on the line forever
  spec.timeoutMs = 300;
  EndToEndResult r = RunEndToEnd(spec);
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.peer.killed);
  EXPECT_TRUE(r.vennick.killed);
}

TEST(PeerSupportLimits, ProgramThatCannotStartReports127) {
  EndToEndSpec spec;
  spec.vennickBinary = "/nonexistent/vennick";
  spec.peer.argv = {"true"};
  spec.timeoutMs = 5000;
  EndToEndResult r = RunEndToEnd(spec);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.vennick.exitCode, 127);
  EXPECT_EQ(r.peer.exitCode, 0);
}

TEST(PeerSupportLimits, ExchangeFileAndFilesAreWrittenAndReadBack) {
  EndToEndSpec spec;
  spec.vennickBinary = "sh";  // sh reads its commands from the line: none come, EOF ends it
  spec.exchangeFile = "9600\r\n1\r\nU\r\nZ\r\n";
  spec.vennickFiles = {{"in/keep.txt", "kept"}};
  spec.peer.argv = {"true"};
  spec.timeoutMs = 5000;
  EndToEndResult r = RunEndToEnd(spec);
  EXPECT_EQ(r.exchangeFile, spec.exchangeFile);
  EXPECT_EQ(ReadWholeFile(r.vennickDir + "/in/keep.txt"), "kept");
  EXPECT_EQ(ListDirectory(r.vennickDir), (std::vector<std::string>{"QRVNFILE.$$$", "in"}));
}

}  // namespace
}  // namespace vn::test
