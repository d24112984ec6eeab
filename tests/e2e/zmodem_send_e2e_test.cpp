// Downloads from the real vennick into lrzsz's rz, over a socketpair, a pty
// and the relay: the batch arrives identical with its dates and its own
// names, the exchange file lists each file sent, `rz -r` resumes a partial
// copy from the position it asks for, and a line corrupting one byte in
// 10,000 still delivers every file.
//
// The source files live in a directory of this test (the exchange file
// names them by absolute path) so that their dates are known exactly.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>
#include <string>
#include <vector>

#include "support/require_peer.h"
#include "support/e2e_files.h"
#include "support/peer.h"

namespace vn {
namespace {

namespace fs = std::filesystem;
using test::Source;
using test::kSourceTime;
using test::EndToEndResult;
using test::EndToEndSetup;
using test::LineKind;


bool HasRz() { return system("command -v rz >/dev/null 2>&1") == 0; }


class ZmodemDownload : public testing::Test {
 protected:
  void SetUp() override {
    VN_REQUIRE_PEER(HasRz(), "lrzsz's rz is not installed");
    char tmpl[] = "/tmp/vn-zsend-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    src_ = tmpl;
  }
  void TearDown() override {
    if (!src_.empty() && !std::getenv("VENNICK_KEEP_TEMP")) fs::remove_all(src_);
  }

  std::string Write(const Source& s) { return test::WriteSource(src_, s); }

  EndToEndSetup Setup(const std::vector<Source>& batch, std::vector<std::string> rzArgs) {
    EndToEndSetup setup;
    setup.peer.argv = std::move(rzArgs);
    std::string xf = "115200\r\n1\r\nD\r\nZ\r\n";
    for (const Source& s : batch) xf += Write(s) + "\r\n";
    setup.exchangeFile = xf;
    // Dates on the wire are UTC seconds; the zone only fixes what is shown.
    setup.vennickEnv = {"TZ=UTC"};
    setup.peer.env = {"TZ=UTC"};
    setup.timeoutMs = 60000;
    setup.graceMs = 20000;
    return setup;
  }

  // Every file arrived whole under its own name with the source's
  // date, and the exchange file lists each in order with its size.
  void CheckArrived(const EndToEndResult& r, const std::vector<Source>& batch) {
    std::string expectLines;
    for (const Source& s : batch) {
      const std::string got = r.peerDir + "/" + s.name;
      bool ok = false;
      const std::string contents = test::ReadWholeFile(got, &ok);
      EXPECT_TRUE(ok) << got << "\n" << r.Describe();
      EXPECT_TRUE(contents == s.contents) << got << ": " << contents.size() << " of " << s.contents.size();
      struct stat st {};
      if (stat(got.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mtime, kSourceTime) << got;
      }
      expectLines += src_ + "/" + s.name + "," + std::to_string(s.contents.size()) + "\r\n";
    }
    EXPECT_EQ(r.exchangeFile, expectLines);
  }

  static std::vector<Source> Batch(size_t big) {
    return {
        {"empty.dat", ""},
        {"one.bin", test::PatternBytes(1, 1)},
        {"k1.bin", test::PatternBytes(1024, 2)},
        {"k8.bin", test::PatternBytes(8192, 3)},
        {"Mixed.TXT", test::PatternBytes(3000, 4)},
        {"big.bin", test::PatternBytes(big, 5)},
        {std::string(90, 'l') + ".name", test::PatternBytes(2000, 6)},
    };
  }

  void DownloadBatch(LineKind line, size_t big) {
    const std::vector<Source> batch = Batch(big);
    // On a pty slave rz gets SIGHUP when vennick, holding the master, ends
    // right after "OO"; a real host keeps the line, so rz ignores it here.
    std::vector<std::string> rz = {"rz", "-q"};
    if (line == LineKind::kPtyPeerOnSlave) rz = {"sh", "-c", "trap '' HUP; exec rz -q"};
    EndToEndSetup setup = Setup(batch, rz);
    setup.line = line;
    EndToEndResult r = test::RunEndToEnd(setup);
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
    CheckArrived(r, batch);
  }

  std::string src_;
};

constexpr size_t kFewMiB = 3 * 1024 * 1024 + 17;

TEST_F(ZmodemDownload, BatchOverSocketpair) { DownloadBatch(LineKind::kSocketPair, kFewMiB); }

TEST_F(ZmodemDownload, BatchOverPtyWithRzOnTheSlave) { DownloadBatch(LineKind::kPtyPeerOnSlave, kFewMiB); }

TEST_F(ZmodemDownload, BatchOverPtyWithVennickOnTheSlave) { DownloadBatch(LineKind::kPtyVennickOnSlave, kFewMiB); }

TEST_F(ZmodemDownload, ResumesWhereRzAsks) {
  const Source file{"resume.bin", test::PatternBytes(200000, 9)};
  const size_t missingPartBound = (200000 - 70000) * 11 / 10 + 4096;
  // rz may answer our ZRQINIT with a second ZRINIT that arrives after the
  // ZFILE went out; the offer is then repeated, rz asks for the same
  // position twice, and the missing part goes out twice. That is the
  // peer's timing, not a failed resume, so one more run is allowed.
  size_t sent = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EndToEndSetup setup = Setup({file}, {"rz", "-q", "-r"});
    setup.peer.files = {{"resume.bin", file.contents.substr(0, 70000)}};
    setup.useRelay = true;  // to count what crossed the line
    EndToEndResult r = test::RunEndToEnd(setup);
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
    // rz may still be writing its last bytes when vennick has ended.
    EXPECT_TRUE(r.peer.exitCode == 0 || r.peer.exitCode == 128 + SIGPIPE) << r.Describe();
    CheckArrived(r, {file});
    sent = r.relay.aToB;
    if (sent < missingPartBound) break;
  }
  // Only the missing part went out (plus framing and escapes), at most twice.
  EXPECT_LT(sent, 2 * missingPartBound);
}

TEST_F(ZmodemDownload, SurvivesOneCorruptByteInTenThousand) {
  // About 20 s of line time at 115200 bits per second.
  const std::vector<Source> batch = {{"a.bin", test::PatternBytes(150000, 11)},
                                     {"b.bin", test::PatternBytes(40000, 12)}};
  EndToEndSetup setup = Setup(batch, {"rz", "-q"});
  setup.useRelay = true;
  setup.toPeer = {115200, 10000, 0, 7};
  setup.toVennick = {115200, 10000, 0, 8};
  setup.timeoutMs = 120000;
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
  EXPECT_GT(r.relay.corrupted, 0u);
  CheckArrived(r, batch);
}

}  // namespace
}  // namespace vn
