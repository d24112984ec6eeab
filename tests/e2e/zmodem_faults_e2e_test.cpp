// vennick and lrzsz on a bad line (the relay at 115200 bit/s, corrupting
// bytes from a fixed seed) and under SIGTERM, in both directions.
//
//  - One corrupted byte in 10,000: both sides recover (ZRPOS, shorter
//    blocks) and every file arrives identical.
//  - One in 100: the session gives up, and whatever the exchange file
//    lists arrived whole; the file being transferred is not listed. The
//    sender's own message is read back from its screen (vennick runs on a
//    terminal made by script(1); the line is handed down as descriptor 3).
//  - A hang-up between two files of an upload: the file that arrived keeps
//    its line.
//  - SIGTERM to vennick mid-file: the transfer is cancelled the way Escape
//    cancels it, the peer sees the cancel and fails, vennick ends with 0
//    and the exchange file holds exactly what was finished before.
//
// Where a run goes depends on timing (when a ZRPOS overtakes the data), so
// the checks hold for every way the run can go, not for one byte trace.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/require_peer.h"
#include "files/text.h"
#include "support/e2e_files.h"
#include "support/peer.h"

namespace vn {
namespace {

namespace fs = std::filesystem;
using test::ExchangeLines;
using test::Source;
using test::kSourceTime;
using test::EndToEndResult;
using test::EndToEndSetup;
using test::LineKind;

constexpr uint32_t kBps = 115200;

bool HaveLrzsz() { return system("command -v sz >/dev/null 2>&1 && command -v rz >/dev/null 2>&1") == 0; }

bool HaveScript() { return system("command -v script >/dev/null 2>&1") == 0; }



// The text rows of vennick's status window, replayed from what it drew on
// its terminal (cursor moves, clears and UTF-8 text; colours and modes are
// skipped, other glyphs kept as '#'). Collects every row as it stood when
// the cursor left it, so a message that later scrolled away is still seen.
class ScreenReplay {
 public:
  explicit ScreenReplay(const std::string& drawn) {
    size_t i = 0;
    while (i < drawn.size()) {
      const unsigned char c = static_cast<unsigned char>(drawn[i]);
      if (c == 0x1B && i + 1 < drawn.size() && drawn[i + 1] == '[') {
        size_t j = i + 2;
        while (j < drawn.size() && !std::isalpha(static_cast<unsigned char>(drawn[j]))) ++j;
        if (j >= drawn.size()) break;
        Csi(drawn.substr(i + 2, j - i - 2), drawn[j]);
        i = j + 1;
      } else if (c < 0x20) {
        ++i;
      } else {
        // One glyph: an ASCII byte, or a whole UTF-8 sequence.
        size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        Put(c < 0x80 ? static_cast<char>(c) : '#');
        i += n;
      }
    }
    for (const std::string& row : rows_) seen_.push_back(row);
  }

  bool Showed(const std::string& text) const {
    for (const std::string& row : seen_)
      if (row.find(text) != std::string::npos) return true;
    return false;
  }
  std::string LastScreen() const {
    std::string out;
    for (const std::string& row : rows_) out += row + "\n";
    return out;
  }

 private:
  void Csi(const std::string& params, char final) {
    if (final == 'H') {
      seen_.push_back(rows_[row_]);
      int r = 1;
      int c = 1;
      std::sscanf(params.c_str(), "%d;%d", &r, &c);
      row_ = std::clamp(r, 1, 25) - 1;
      col_ = std::clamp(c, 1, 80) - 1;
    } else if (final == 'J') {
      for (std::string& row : rows_) {
        seen_.push_back(row);
        row.assign(80, ' ');
      }
    }
  }
  void Put(char c) {
    if (col_ < 80) rows_[row_][col_] = c;
    ++col_;
  }

  std::vector<std::string> rows_ = std::vector<std::string>(25, std::string(80, ' '));
  std::vector<std::string> seen_;
  int row_ = 0;
  int col_ = 0;
};

class ZmodemFaults : public testing::Test {
 protected:
  void SetUp() override {
    VN_REQUIRE_PEER(HaveLrzsz(), "lrzsz (sz, rz) is not installed");
    ASSERT_TRUE(test::MakeTempTree("vn-zfaults", root_, src_, up_));
  }
  void TearDown() override { test::RemoveTempTree(root_); }

  std::string Write(const Source& s) { return test::WriteSource(src_, s); }

  // vennick behind a shell that sends it SIGTERM after `seconds`; the
  // shell execs vennick, so the signal goes to vennick itself.
  std::string TerminatedVennick(const char* seconds) {
    const std::string path = root_ + "/vennick-term.sh";
    EXPECT_TRUE(test::WriteWholeFile(path, std::string("#!/bin/sh\n(sleep ") + seconds +
                                               "; kill -TERM $$) </dev/null >/dev/null 2>&1 &\n"
                                               "exec '" + test::DefaultVennickBinary() + "'\n"));
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }

  // vennick with a terminal of its own (80 x 25, under script(1)) whose
  // drawing is kept in screen.log; the line is passed down as descriptor 3.
  std::string VennickOnATerminal() {
    const std::string path = root_ + "/vennick-screen.sh";
    EXPECT_TRUE(test::WriteWholeFile(
        path, "#!/bin/sh\nexec 3<&0\nVENNICK_COM1=fd:3 TERM=xterm exec script -qfec \"stty rows 25 cols 80; exec '" +
                  test::DefaultVennickBinary() + "'\" '" + root_ + "/screen.log' </dev/null >/dev/null 2>&1\n"));
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }
  ScreenReplay Screen() const { return ScreenReplay(test::ReadWholeFile(root_ + "/screen.log")); }

  static EndToEndSetup LineSpec(uint32_t corruptOneIn) {
    EndToEndSetup setup;
    setup.vennickEnv = {"TZ=UTC"};
    setup.peer.env = {"TZ=UTC"};
    setup.useRelay = true;
    setup.toPeer = {kBps, corruptOneIn, 0, 11};
    setup.toVennick = {kBps, corruptOneIn, 0, 12};
    setup.timeoutMs = 90000;
    setup.graceMs = 20000;
    return setup;
  }

  // vennick sends `batch` to rz.
  EndToEndSetup DownloadSpec(const std::vector<Source>& batch, uint32_t corruptOneIn) {
    EndToEndSetup setup = LineSpec(corruptOneIn);
    setup.peer.argv = {"rz", "-q"};
    setup.exchangeFile = "115200\r\n1\r\nD\r\nZ\r\n";
    for (const Source& s : batch) setup.exchangeFile += Write(s) + "\r\n";
    return setup;
  }

  // sz sends `batch` to vennick.
  EndToEndSetup UploadSpec(const std::vector<Source>& batch, uint32_t corruptOneIn) {
    EndToEndSetup setup = LineSpec(corruptOneIn);
    setup.peer.argv = {"sz", "-q"};
    for (const Source& s : batch) setup.peer.argv.push_back(Write(s));
    setup.exchangeFile = "115200\r\n1\r\nU\r\nZ\r\n" + up_ + "/\r\n";
    return setup;
  }

  // Runs one session; VENNICK_E2E_VERBOSE=1 shows how it went even when
  // it passes (how many bytes were corrupted, what the peer said).
  static EndToEndResult Run(const EndToEndSetup& setup) {
    EndToEndResult r = test::RunEndToEnd(setup);
    if (std::getenv("VENNICK_E2E_VERBOSE")) std::cerr << r.Describe();
    return r;
  }

  std::string Uploaded(const Source& s) const { return up_ + "/" + ShownName(s.name); }
  static std::string Downloaded(const EndToEndResult& r, const Source& s) { return r.peerDir + "/" + s.name; }

  // The exchange file of a send session: one line per file, in order, and
  // each listed file is at the receiver whole. Returns how many are listed.
  size_t CheckSentLines(const EndToEndResult& r, const std::vector<Source>& batch) {
    const std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
    EXPECT_LE(lines.size(), batch.size()) << r.Describe();
    for (size_t i = 0; i < lines.size() && i < batch.size(); ++i) {
      EXPECT_EQ(lines[i], src_ + "/" + batch[i].name + "," + std::to_string(batch[i].contents.size()));
      EXPECT_TRUE(test::ReadWholeFile(Downloaded(r, batch[i])) == batch[i].contents)
          << batch[i].name << " is listed as sent but did not arrive whole\n"
          << r.Describe();
    }
    return lines.size();
  }

  // The exchange file of a receive session: lines for files in batch
  // order (a prefix of it), each of them here whole, then "TIME: ".
  size_t CheckReceivedLines(const EndToEndResult& r, const std::vector<Source>& batch) {
    std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
    EXPECT_FALSE(lines.empty()) << r.Describe();
    if (lines.empty()) return 0;
    EXPECT_EQ(lines.back().rfind("TIME: ", 0), 0u) << r.Describe();
    lines.pop_back();
    EXPECT_LE(lines.size(), batch.size()) << r.Describe();
    for (size_t i = 0; i < lines.size() && i < batch.size(); ++i) {
      EXPECT_EQ(lines[i], Uploaded(batch[i]) + "," + std::to_string(batch[i].contents.size()));
      EXPECT_TRUE(test::ReadWholeFile(Uploaded(batch[i])) == batch[i].contents)
          << batch[i].name << " is listed as received but is not whole\n"
          << r.Describe();
    }
    return lines.size();
  }

  std::string root_, src_, up_;
};

// --- One corrupted byte in 10,000: everything arrives -----------------------

TEST_F(ZmodemFaults, DownloadRecoversFromOneCorruptByteInTenThousand) {
  const std::vector<Source> batch = {{"first.bin", test::PatternBytes(120000, 31)},
                                     {"second.bin", test::PatternBytes(10000, 32)}};
  EndToEndResult r = Run(DownloadSpec(batch, 10000));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
  EXPECT_GT(r.relay.corrupted, 5u) << r.Describe();
  EXPECT_EQ(CheckSentLines(r, batch), batch.size()) << r.Describe();
}

TEST_F(ZmodemFaults, UploadRecoversFromOneCorruptByteInTenThousand) {
  const std::vector<Source> batch = {{"first.bin", test::PatternBytes(120000, 33)},
                                     {"second.bin", test::PatternBytes(10000, 34)}};
  EndToEndResult r = Run(UploadSpec(batch, 10000));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
  EXPECT_GT(r.relay.corrupted, 5u) << r.Describe();
  EXPECT_EQ(CheckReceivedLines(r, batch), batch.size()) << r.Describe();
}

// --- A caller far away: delay each way, no noise ----------------------------

// With 50 ms each way a download to rz failed every time: rz's two ZRINITs
// (its own and its answer to our ZRQINIT) brought two offers, the second
// ZRPOS 0 restarted the stream in the middle of a subpacket, and rz gave
// up on the garbage that followed. Uploads from sz are tried the same way.
TEST_F(ZmodemFaults, DelayedLinesCarryEveryFileWholeBothWays) {
  const std::vector<Source> batch = {{"far.bin", test::PatternBytes(1'000'000, 35)},
                                     {"near.bin", test::PatternBytes(5000, 36)}};
  for (uint32_t delayMs : {50u, 300u}) {
    SCOPED_TRACE("delay " + std::to_string(delayMs) + " ms each way");
    for (bool download : {true, false}) {
      EndToEndSetup setup = download ? DownloadSpec(batch, 0) : UploadSpec(batch, 0);
      for (test::RelayFaults* way : {&setup.toPeer, &setup.toVennick}) {
        way->bitsPerSecond = 0;
        way->delayMs = delayMs;
      }
      EndToEndResult r = Run(setup);
      ASSERT_FALSE(r.timedOut) << r.Describe();
      EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
      EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
      if (download) {
        EXPECT_EQ(CheckSentLines(r, batch), batch.size()) << r.Describe();
      } else {
        EXPECT_EQ(CheckReceivedLines(r, batch), batch.size()) << r.Describe();
        test::RemoveTempTree(up_);
        ASSERT_EQ(mkdir(up_.c_str(), 0755), 0);
      }
    }
  }
}

// --- One in 100: the session gives up, listing only whole files ------------

// Only the data is corrupted here: rz's answers come through, so every
// 1024-byte subpacket fails at the same position and vennick gives up on
// the repeated ZRPOS with its own message (with the answers corrupted too,
// a garbled one is read as noise and the file ends on the error limits).
TEST_F(ZmodemFaults, DownloadGivesUpOnOneCorruptByteInAHundred) {
  const std::vector<Source> batch = {{"tiny.txt", "a few bytes"}, {"big.bin", test::PatternBytes(300000, 35)}};
  EndToEndSetup setup = DownloadSpec(batch, 100);
  setup.toVennick.corruptOneIn = 0;
  const bool screen = HaveScript();
  if (screen) setup.vennickBinary = VennickOnATerminal();
  EndToEndResult r = Run(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_NE(r.peer.exitCode, 0) << r.Describe();
  EXPECT_LT(CheckSentLines(r, batch), batch.size()) << r.Describe();
  if (screen) {
    const ScreenReplay replay = Screen();
    EXPECT_TRUE(replay.Showed("Transfer aborted due to too many errors.")) << replay.LastScreen() << r.Describe();
  }
}

TEST_F(ZmodemFaults, UploadGivesUpOnOneCorruptByteInAHundred) {
  const std::vector<Source> batch = {{"tiny.txt", "a few bytes"}, {"big.bin", test::PatternBytes(300000, 36)}};
  EndToEndResult r = Run(UploadSpec(batch, 100));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_NE(r.peer.exitCode, 0) << r.Describe();
  EXPECT_LT(CheckReceivedLines(r, batch), batch.size()) << r.Describe();
  // A partial copy may stay for a later resume, but never a wrong byte.
  const std::string partial = test::ReadWholeFile(Uploaded(batch[1]));
  EXPECT_LT(partial.size(), batch[1].contents.size());
  EXPECT_TRUE(partial == batch[1].contents.substr(0, partial.size())) << r.Describe();
}

// --- A hang-up between two files ---------------------------------------------

// sz finishes the first file, then blocks opening the second (a FIFO with no
// writer) and is killed: the line hangs up while vennick waits for the next
// offer. The first file arrived whole and keeps its line; nothing was being
// received when the session failed.
TEST_F(ZmodemFaults, HangUpBetweenFilesKeepsTheLineOfTheFileThatArrived) {
  const Source first{"first.bin", test::PatternBytes(5000, 41)};
  const std::string fifo = src_ + "/never.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EndToEndSetup setup = UploadSpec({first}, 0);
  setup.peer.argv = {"sh", "-c", "(sleep 2; kill -KILL $$) </dev/null >/dev/null 2>&1 & exec sz -q \"$0\" \"$1\"",
                    src_ + "/first.bin", fifo};
  EndToEndResult r = Run(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_TRUE(test::ReadWholeFile(Uploaded(first)) == first.contents) << r.Describe();
  const std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
  ASSERT_EQ(lines.size(), 2u) << r.Describe();
  EXPECT_EQ(lines[0], Uploaded(first) + ",5000") << r.Describe();
  EXPECT_EQ(lines[1].rfind("TIME: ", 0), 0u) << lines[1];
}

// --- SIGTERM mid-file --------------------------------------------------------

// The small file goes first and takes well under a second; the big one
// would take a minute and a half, so the signal finds it half-way.
std::vector<Source> TermBatch(uint32_t seed) {
  return {{"small.bin", test::PatternBytes(3000, seed)}, {"big.bin", test::PatternBytes(1024 * 1024, seed + 1)}};
}

TEST_F(ZmodemFaults, SigtermCancelsADownload) {
  const std::vector<Source> batch = TermBatch(37);
  EndToEndSetup setup = DownloadSpec(batch, 0);
  setup.peer.argv = {"rz"};  // not quiet: it says what ended the transfer
  setup.vennickBinary = TerminatedVennick("2");
  EndToEndResult r = Run(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_FALSE(r.vennick.killed) << r.Describe();
  EXPECT_NE(r.peer.exitCode, 0) << "rz must see the cancel\n" << r.Describe();
  EXPECT_FALSE(r.peer.killed) << "rz must see the cancel\n" << r.Describe();
  // rz names the cancel: "Sender Canceled" inside data, "Got ZCAN" where it
  // waited for a header.
  const std::string& said = r.peer.stderrText;
  EXPECT_TRUE(said.find("Sender Canceled") != std::string::npos || said.find("Got ZCAN") != std::string::npos)
      << "rz must see the cancel\n" << said.substr(said.size() > 300 ? said.size() - 300 : 0);
  EXPECT_EQ(r.exchangeFile, src_ + "/small.bin,3000\r\n") << r.Describe();
  EXPECT_TRUE(test::ReadWholeFile(Downloaded(r, batch[0])) == batch[0].contents);
}

TEST_F(ZmodemFaults, SigtermCancelsAnUpload) {
  const std::vector<Source> batch = TermBatch(39);
  EndToEndSetup setup = UploadSpec(batch, 0);
  setup.vennickBinary = TerminatedVennick("2");
  EndToEndResult r = Run(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_FALSE(r.vennick.killed) << r.Describe();
  EXPECT_NE(r.peer.exitCode, 0) << "sz must see the cancel\n" << r.Describe();
  EXPECT_FALSE(r.peer.killed) << "sz must see the cancel\n" << r.Describe();
  const std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
  ASSERT_EQ(lines.size(), 2u) << r.Describe();
  EXPECT_EQ(lines[0], Uploaded(batch[0]) + ",3000");
  EXPECT_EQ(lines[1].rfind("TIME: ", 0), 0u) << lines[1];
  EXPECT_TRUE(test::ReadWholeFile(Uploaded(batch[0])) == batch[0].contents);
  // The big file was cut off: a partial copy with the sender's bytes.
  const std::string partial = test::ReadWholeFile(Uploaded(batch[1]));
  EXPECT_GT(partial.size(), 0u) << r.Describe();
  EXPECT_LT(partial.size(), batch[1].contents.size());
  EXPECT_TRUE(partial == batch[1].contents.substr(0, partial.size()));
}

}  // namespace
}  // namespace vn
