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
  EndToEndSetup setup;
  setup.vennickBinary = "rz";  // receives into its directory
  const std::string data = PatternBytes(20000, 7);
  setup.peer.argv = {"sz", "-q", "sample.bin"};
  setup.peer.files = {{"sample.bin", data}};
  setup.line = c.line;
  setup.useRelay = c.relay;
  setup.toPeer.bitsPerSecond = c.bps;
  setup.toVennick.bitsPerSecond = c.bps;
  setup.timeoutMs = 20000;
  EndToEndResult r = RunEndToEnd(setup);
  EXPECT_FALSE(r.timedOut) << r.Describe();
  // sz on a pty slave may be hung up as it tidies up after a complete
  // transfer, when the other end closes the master.
  const bool peerOnSlave = c.line == LineKind::kPtyPeerOnSlave;
  EXPECT_TRUE(r.peer.exitCode == 0 || (peerOnSlave && r.peer.exitCode == 128 + SIGHUP)) << r.Describe();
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
  EndToEndSetup setup;
  setup.peer.argv = {"sleep", "30"};
  setup.vennickBinary = "cat";    // waits on the line forever
  setup.timeoutMs = 300;
  EndToEndResult r = RunEndToEnd(setup);
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.peer.killed);
  EXPECT_TRUE(r.vennick.killed);
}

TEST(PeerSupportLimits, ProgramThatCannotStartReports127) {
  EndToEndSetup setup;
  setup.vennickBinary = "/nonexistent/vennick";
  setup.peer.argv = {"true"};
  setup.timeoutMs = 5000;
  EndToEndResult r = RunEndToEnd(setup);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.vennick.exitCode, 127);
  EXPECT_EQ(r.peer.exitCode, 0);
}

TEST(PeerSupportLimits, ExchangeFileAndFilesAreWrittenAndReadBack) {
  EndToEndSetup setup;
  setup.vennickBinary = "sh";  // sh reads its commands from the line: none come, EOF ends it
  setup.exchangeFile = "9600\r\n1\r\nU\r\nZ\r\n";
  setup.vennickFiles = {{"in/keep.txt", "kept"}};
  setup.peer.argv = {"true"};
  setup.timeoutMs = 5000;
  EndToEndResult r = RunEndToEnd(setup);
  EXPECT_EQ(r.exchangeFile, setup.exchangeFile);
  EXPECT_EQ(ReadWholeFile(r.vennickDir + "/in/keep.txt"), "kept");
  EXPECT_EQ(ListDirectory(r.vennickDir), (std::vector<std::string>{"QRVNFILE.$$$", "in"}));
}

}  // namespace
}  // namespace vn::test
