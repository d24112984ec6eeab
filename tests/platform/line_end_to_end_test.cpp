// Vennick itself on each kind of line a host can hand it, against lrzsz:
// a socketpair, a pty with vennick on either side, and a pipe pair; and a
// line that cannot be opened. What the line layer must get right shows
// here as whole files and complete result lines.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/peer.h"

namespace vn::test {
namespace {

struct KindCase {
  const char* name;
  LineKind line;
};

const KindCase kKinds[] = {
    {"socketpair", LineKind::kSocketPair},
    {"pty_vennick_on_slave", LineKind::kPtyVennickOnSlave},
    {"pty_vennick_on_master", LineKind::kPtyPeerOnSlave},
    {"pipes", LineKind::kPipes},
};

class VennickOnLine : public ::testing::TestWithParam<KindCase> {};

TEST_P(VennickOnLine, ReceivesFromSz) {
  EndToEndSetup setup;
  const std::string data = PatternBytes(300000, 11);
  setup.peer.argv = {"sz", "-q", "upload.bin"};
  setup.peer.files = {{"upload.bin", data}};
  setup.exchangeFile = "65535\r\n1\r\nU\r\nZ\r\nin/\r\n";
  setup.vennickFiles = {{"in/.keep", ""}};
  setup.line = GetParam().line;
  setup.ptyStartsRaw = false;  // vennick must make its terminal raw itself
  setup.timeoutMs = 30000;
  EndToEndResult r = RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  // sz on a pty slave (its controlling terminal) may be hung up as it
  // tidies its terminal after the session, once vennick has closed the
  // master: what a caller's hang-up does.
  const bool hangupAllowed = GetParam().line == LineKind::kPtyPeerOnSlave;
  EXPECT_TRUE(r.peer.exitCode == 0 || (hangupAllowed && r.peer.exitCode == 128 + SIGHUP)) << r.Describe();
  EXPECT_EQ(ReadWholeFile(r.vennickDir + "/in/Upload.Bin"), data) << r.Describe();
  EXPECT_NE(r.exchangeFile.find(",300000\r\n"), std::string::npos) << r.Describe();
  EXPECT_NE(r.exchangeFile.find("TIME: "), std::string::npos) << r.Describe();
}

TEST_P(VennickOnLine, SendsToRz) {
  EndToEndSetup setup;
  const std::string data = PatternBytes(300000, 12);
  setup.peer.argv = {"rz", "-q", "-y"};
  setup.vennickFiles = {{"download.bin", data}};
  setup.exchangeFile = "65535\r\n1\r\nD\r\nZ\r\ndownload.bin\r\n";
  setup.line = GetParam().line;
  setup.ptyStartsRaw = false;
  setup.timeoutMs = 30000;
  EndToEndResult r = RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadWholeFile(r.peerDir + "/download.bin"), data) << r.Describe();
  EXPECT_EQ(r.exchangeFile, "download.bin,300000\r\n") << r.Describe();
}

INSTANTIATE_TEST_SUITE_P(Kinds, VennickOnLine, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VennickLineSetting, LineThatCannotBeOpenedEndsAsCarrierLost) {
  EndToEndSetup setup;
  setup.peer.argv = {"true"};
  setup.exchangeFile = "65535\r\n2\r\nU\r\nZ\r\nin/\r\n";
  setup.vennickFiles = {{"in/.keep", ""}};
  setup.vennickEnv = {"VENNICK_COM2=/nonexistent/ttyS1"};
  setup.timeoutMs = 30000;
  EndToEndResult r = RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_NE(r.vennick.stderrText.find("VENNICK_COM2=/nonexistent/ttyS1"), std::string::npos) << r.Describe();
  EXPECT_EQ(r.exchangeFile.rfind("TIME: ", 0), 0u) << r.Describe();
}

}  // namespace
}  // namespace vn::test
