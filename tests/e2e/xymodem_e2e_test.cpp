// Xmodem and Ymodem through the real vennick and its session driver against
// lrzsz (sx/rx/sb/rb) and against a second vennick, over a socketpair, a
// pty and the relay (speed limit, corrupted bytes, hang-up). Received files
// must be identical (Ymodem) or identical plus the last block's filler
// (Xmodem), dated where block 0 carried a date, and the exchange file must
// hold exactly the right result lines.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/require_peer.h"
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


bool HaveLrzsz() { return system("command -v sb >/dev/null 2>&1 && command -v rx >/dev/null 2>&1") == 0; }



std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// ProperCase of lower case, for plain ASCII names.
std::string Shown(const std::string& name) {
  std::string s = Lower(name);
  bool up = true;
  for (char& c : s) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    up = !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  }
  return s;
}

std::vector<Source> Batch() {
  return {
      {"empty.dat", ""},
      {"k1000.bin", test::PatternBytes(1000, 1)},
      {"k1024.bin", test::PatternBytes(1024, 2)},
      {"k1920.bin", test::PatternBytes(1024 + 896, 3)},
      {"big.bin", test::PatternBytes(3 * 1024 * 1024 + 17, 4)},
      {"a-long-file-name-" + std::string(70, 'n') + ".txt", test::PatternBytes(2000, 5)},
  };
}

std::vector<Source> SmallBatch() {
  return {{"one.txt", test::PatternBytes(5000, 7)}, {"two.bin", test::PatternBytes(20000, 8)}};
}

// lrzsz's receivers flush their input right after sending each ACK; on a
// pty, where bytes take no time at all, our next block can get there first
// and be flushed (lrzsz's own sb to rb over a bare pty stalls the same way).
// A real line always has that much latency; the relay (at full speed) adds
// it, so pty runs with lrzsz go through it.
void AddLatencyForLrzszOnPty(EndToEndSetup& setup) {
  if (setup.line != LineKind::kSocketPair) setup.useRelay = true;
}

class XYmodemE2E : public testing::Test {
 protected:
  void SetUp() override {
    VN_REQUIRE_PEER(HaveLrzsz(), "lrzsz is not installed");
    char tmpl[] = "/tmp/vn-xy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    src_ = tmpl;
  }
  void TearDown() override {
    if (!src_.empty() && !std::getenv("VENNICK_KEEP_TEMP")) fs::remove_all(src_);
  }

  std::string Write(const Source& s) { return test::WriteSource(src_, s); }

  // vennick sends `batch` with `letter`; the peer runs `peerArgv`.
  EndToEndSetup Download(char letter, const std::vector<Source>& batch, std::vector<std::string> peerArgv) {
    EndToEndSetup setup;
    setup.peer.argv = std::move(peerArgv);
    std::string xf = std::string("115200\r\n1\r\nD\r\n") + letter + "\r\n";
    for (size_t i = 0; i < batch.size(); ++i) {
      xf += Write(batch[i]);
      if (i + 1 < batch.size()) xf += "\r\n";
    }
    setup.exchangeFile = xf + "\r\n";
    setup.vennickEnv = {"TZ=UTC"};
    setup.peer.env = {"TZ=UTC"};
    setup.timeoutMs = 90000;
    setup.graceMs = 30000;
    return setup;
  }

  // The peer sends `batch` (created in its directory); vennick receives
  // into `target` with `letter`.
  EndToEndSetup Upload(char letter, const std::vector<Source>& batch, std::vector<std::string> peerArgv,
                      const std::string& target) {
    EndToEndSetup setup;
    setup.peer.argv = std::move(peerArgv);
    for (const Source& s : batch) {
      setup.peer.files.push_back({s.name, s.contents});
      setup.peer.argv.push_back(s.name);
    }
    setup.exchangeFile = std::string("115200\r\n1\r\nU\r\n") + letter + "\r\n" + target + "\r\n";
    setup.vennickFiles = {{"in/.keep", ""}};
    setup.vennickEnv = {"TZ=UTC"};
    setup.peer.env = {"TZ=UTC"};
    setup.timeoutMs = 90000;
    setup.graceMs = 30000;
    return setup;
  }

  void ExpectSendLines(const EndToEndResult& r, const std::vector<Source>& sent) {
    std::string want;
    for (const Source& s : sent) want += src_ + "/" + s.name + "," + std::to_string(s.contents.size()) + "\r\n";
    EXPECT_EQ(r.exchangeFile, want) << r.Describe();
  }

  // Ymodem: identical files under their lower-cased names with the source date.
  void ExpectBatchAt(const std::string& dir, const std::vector<Source>& batch, bool shown, bool dated) {
    for (const Source& s : batch) {
      std::string path = dir + "/" + (shown ? Shown(s.name) : Lower(s.name));
      bool ok = false;
      std::string got = test::ReadWholeFile(path, &ok);
      EXPECT_TRUE(ok) << path;
      EXPECT_TRUE(got == s.contents) << path << ": " << got.size() << " of " << s.contents.size();
      struct stat st {};
      if (dated && stat(path.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mtime, kSourceTime) << path;
      }
    }
  }

  static void ExpectXmodemCopy(const std::string& path, const std::string& original) {
    bool ok = false;
    std::string got = test::ReadWholeFile(path, &ok);
    ASSERT_TRUE(ok) << path;
    ASSERT_GE(got.size(), original.size()) << path;
    EXPECT_LT(got.size(), original.size() + 1024);
    EXPECT_EQ(got.size() % 128, 0u);
    EXPECT_TRUE(got.compare(0, original.size(), original) == 0) << path;
    EXPECT_EQ(got.find_first_not_of('\x1a', original.size()), std::string::npos) << "filler is Ctrl-Z";
  }

  std::string src_;
};

// ---------------------------------------------------------------- downloads

struct XDownCase {
  const char* name;
  char letter;
  std::vector<std::string> rx;
  LineKind line;
};

class XmodemDownload : public XYmodemE2E, public testing::WithParamInterface<XDownCase> {};

// The caller's program reads the line through a pipe and the caller stays
// on the line until the host ends it, as a terminal program that runs rx
// does. rx on a pty of its own flushes that pty as it exits, taking its
// ACK for our EOT with it; and on a pty closed the instant rx ends, the
// hang-up flushes that ACK on our side. Either way the caller left before
// acknowledging the end of the file, which rightly fails it.
std::vector<std::string> CallerKeepsTheLine(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"sh", "-c", "trap '' HUP; cat | \"$0\" \"$@\""});
  return argv;
}

TEST_P(XmodemDownload, ArrivesWithItsFiller) {
  const XDownCase& c = GetParam();
  Source s{"Data.BIN", test::PatternBytes(50000 + 77, 11)};
  std::vector<std::string> argv = c.rx;
  argv.push_back("got.bin");
  if (c.line != LineKind::kSocketPair) argv = CallerKeepsTheLine(argv);
  EndToEndSetup setup = Download(c.letter, {s, {"second.bin", "only the first is sent"}}, argv);
  setup.line = c.line;
  AddLatencyForLrzszOnPty(setup);
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
  ExpectXmodemCopy(r.peerDir + "/got.bin", s.contents);
  ExpectSendLines(r, {s});
}

INSTANTIATE_TEST_SUITE_P(
    Lrzsz, XmodemDownload,
    testing::Values(XDownCase{"XToRxChecksum", 'X', {"rx", "-q"}, LineKind::kSocketPair},
                    XDownCase{"XToRxCrc", 'X', {"rx", "-q", "-c"}, LineKind::kSocketPair},
                    XDownCase{"OneKToRxCrc", '1', {"rx", "-q", "-c"}, LineKind::kSocketPair},
                    XDownCase{"OneKToRxCrcOverPty", '1', {"rx", "-q", "-c"}, LineKind::kPtyPeerOnSlave},
                    XDownCase{"XToRxOverPtyVennickOnSlave", 'X', {"rx", "-q", "-c"}, LineKind::kPtyVennickOnSlave}),
    [](const testing::TestParamInfo<XDownCase>& i) { return std::string(i.param.name); });

class YmodemDownload : public XYmodemE2E, public testing::WithParamInterface<LineKind> {};

TEST_P(YmodemDownload, BatchToRbArrivesIdenticalAndDated) {
  std::vector<Source> batch = Batch();
  // Over a pty every race with rb's input flush (see above) costs rb a
  // timeout; the socketpair run carries the large file.
  if (GetParam() != LineKind::kSocketPair) batch.erase(batch.begin() + 4);
  EndToEndSetup setup = Download('Y', batch, {"rb", "-q"});
  setup.line = GetParam();
  AddLatencyForLrzszOnPty(setup);
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
  ExpectBatchAt(r.peerDir, batch, /*shown=*/false, /*dated=*/true);
  ExpectSendLines(r, batch);
}

INSTANTIATE_TEST_SUITE_P(Lines, YmodemDownload,
                         testing::Values(LineKind::kSocketPair, LineKind::kPtyPeerOnSlave));

TEST_F(XYmodemE2E, YmodemGDownloadToRbRunsAsYmodem) {
  // rb asks with C, so vennick's G letter sends acknowledged 1K blocks.
  std::vector<Source> batch = SmallBatch();
  EndToEndResult r = test::RunEndToEnd(Download('G', batch, {"rb", "-q"}));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  ExpectBatchAt(r.peerDir, batch, false, true);
  ExpectSendLines(r, batch);
}

// ---------------------------------------------------------------- uploads

TEST_F(XYmodemE2E, SxToLetterX) {
  Source s{"up.bin", test::PatternBytes(40000 + 5, 21)};
  EndToEndResult r = test::RunEndToEnd(Upload('X', {s}, {"sx", "-q"}, "in/Target.bin"));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
  ExpectXmodemCopy(r.vennickDir + "/in/Target.bin", s.contents);
  std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
  ASSERT_EQ(lines.size(), 2u) << r.exchangeFile;
  bool ok = false;
  size_t size = test::ReadWholeFile(r.vennickDir + "/in/Target.bin", &ok).size();
  EXPECT_EQ(lines[0], "in/Target.bin," + std::to_string(size));
  EXPECT_EQ(lines[1].rfind("TIME: ", 0), 0u);
}

// An empty file's end comes in place of the first block: sx answers the NAK
// for its first EOT with a second, and the file counts as received, empty.
TEST_F(XYmodemE2E, SxEmptyFileToLetterXArrivesEmpty) {
  Source s{"none.bin", ""};
  EndToEndResult r = test::RunEndToEnd(Upload('X', {s}, {"sx", "-q"}, "in/none.bin"));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
  bool ok = false;
  EXPECT_EQ(test::ReadWholeFile(r.vennickDir + "/in/none.bin", &ok), "");
  EXPECT_TRUE(ok) << r.Describe();
  std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
  ASSERT_EQ(lines.size(), 2u) << r.exchangeFile;
  EXPECT_EQ(lines[0], "in/none.bin,0");
}

TEST_F(XYmodemE2E, SxOneKToLetter1OverPty) {
  Source s{"up.bin", test::PatternBytes(100000 + 3, 22)};
  EndToEndSetup setup = Upload('1', {s}, {"sx", "-q", "-k"}, "in/one.bin");
  setup.line = LineKind::kPtyPeerOnSlave;
  AddLatencyForLrzszOnPty(setup);
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  // sx may still be lingering after the last ACK when vennick ends and the
  // line hangs up under it (SIGHUP): its exit status says nothing here.
  ExpectXmodemCopy(r.vennickDir + "/in/one.bin", s.contents);
  EXPECT_EQ(ExchangeLines(r.exchangeFile).size(), 2u) << r.exchangeFile;
}

class YmodemUpload : public XYmodemE2E, public testing::WithParamInterface<LineKind> {};

TEST_P(YmodemUpload, SbBatchArrivesIdenticalDatedAndListed) {
  std::vector<Source> batch = Batch();
  EndToEndSetup setup = Upload('Y', batch, {"sb", "-q"}, "in/");
  setup.line = GetParam();
  AddLatencyForLrzszOnPty(setup);
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
  ExpectBatchAt(r.vennickDir + "/in", batch, /*shown=*/true, /*dated=*/false);
  for (const Source& s : batch) {
    struct stat sent {}, got {};
    ASSERT_EQ(stat((r.peerDir + "/" + s.name).c_str(), &sent), 0);
    ASSERT_EQ(stat((r.vennickDir + "/in/" + Shown(s.name)).c_str(), &got), 0);
    EXPECT_LE(std::abs(static_cast<long>(got.st_mtime - sent.st_mtime)), 1) << s.name;
  }
  std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
  ASSERT_EQ(lines.size(), batch.size() + 1) << r.exchangeFile;
  for (size_t i = 0; i < batch.size(); ++i)
    EXPECT_EQ(lines[i], "in/" + Shown(batch[i].name) + "," + std::to_string(batch[i].contents.size()));
  EXPECT_EQ(lines.back().rfind("TIME: ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lines, YmodemUpload,
                         testing::Values(LineKind::kSocketPair, LineKind::kPtyVennickOnSlave));

TEST_F(XYmodemE2E, SbToLetterGStreams) {
  std::vector<Source> batch = SmallBatch();
  EndToEndResult r = test::RunEndToEnd(Upload('G', batch, {"sb", "-q"}, "in/"));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  ExpectBatchAt(r.vennickDir + "/in", batch, true, false);
  EXPECT_EQ(ExchangeLines(r.exchangeFile).size(), batch.size() + 1) << r.exchangeFile;
}

TEST_F(XYmodemE2E, QDownloadToRxRunsAcknowledged) {
  // rx asks with C: vennick's Q letter then sends acknowledged 1K blocks.
  Source s{"q.bin", test::PatternBytes(30000, 23)};
  EndToEndResult r = test::RunEndToEnd(Download('Q', {s}, {"rx", "-q", "-c", "q.bin"}));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  ExpectXmodemCopy(r.peerDir + "/q.bin", s.contents);
  ExpectSendLines(r, {s});
}

// (lrzsz's sx does not stream when asked with G, so letter Q is tested for
// uploads against a vennick sender only.)

// ---------------------------------------------------------------- names and dates

// UTF-8 names arrive as they were sent (only ASCII letters take the shown
// case on our side), and the date arrives to the second as true Unix time,
// with both sides in a zone away from UTC.
struct Utf8Name {
  std::string sent;
  std::string storedByUs;
};

std::vector<Utf8Name> Utf8Names() {
  return {
      {"b\xC3\xA4r.txt", "B\xC3\xA4r.Txt"},                                        // bär
      {"\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1.txt", "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1.Txt"},  // Αθήνα
      {"\xE6\x96\x87\xE4\xBB\xB6.txt", "\xE6\x96\x87\xE4\xBB\xB6.Txt"},                  // 文件
      {"\xF0\x9F\x98\x80 Smile.DAT", "\xF0\x9F\x98\x80 Smile.Dat"},                        // 😀
  };
}

constexpr time_t kOddSecond = 1781265603;  // 2026-06-12 12:00:03 UTC

mode_t CurrentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

struct NameDateCase {
  const char* what;
  bool upload;  // sb to vennick; otherwise vennick to rb
  char letter;
};

class Utf8NamesAndDates : public XYmodemE2E, public testing::WithParamInterface<NameDateCase> {};

TEST_P(Utf8NamesAndDates, ArriveAsSent) {
  const NameDateCase& c = GetParam();
  std::vector<Source> batch;
  int seed = 40;
  for (const Utf8Name& n : Utf8Names()) batch.push_back({n.sent, test::PatternBytes(3000 + seed, seed)});
  EndToEndSetup setup;
  if (c.upload) {
    // sb sends its files' own dates: give them the odd second first.
    setup = Upload(c.letter, batch,
                   {"sh", "-c", "touch -d @" + std::to_string(kOddSecond) + " \"$@\" && exec sb -q \"$@\"", "sb"},
                   "in/");
  } else {
    setup = Download(c.letter, batch, {"rb", "-q"});
    for (const Source& s : batch) {
      std::string path = src_ + "/" + s.name;
      struct timespec times[2] = {{kOddSecond, 0}, {kOddSecond, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
      ASSERT_EQ(chmod(path.c_str(), 0640), 0) << path;
    }
  }
  setup.vennickEnv = {"TZ=Europe/Berlin"};
  setup.peer.env = {"TZ=Europe/Berlin"};
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  std::vector<Utf8Name> names = Utf8Names();
  for (size_t i = 0; i < batch.size(); ++i) {
    std::string path = c.upload ? r.vennickDir + "/in/" + names[i].storedByUs : r.peerDir + "/" + names[i].sent;
    bool ok = false;
    std::string got = test::ReadWholeFile(path, &ok);
    EXPECT_TRUE(ok) << path << "\n" << r.Describe();
    EXPECT_TRUE(got == batch[i].contents) << path;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mtime, kOddSecond) << path;
      // rb applies the mode we send (without one it stores 0600); we make
      // files 0666 less the umask, whatever sb sends.
      EXPECT_EQ(st.st_mode & 07777, c.upload ? 0666u & ~CurrentUmask() : 0640u) << path;
    }
  }
  if (c.upload) {
    std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
    ASSERT_EQ(lines.size(), batch.size() + 1) << r.exchangeFile;
    for (size_t i = 0; i < batch.size(); ++i)
      EXPECT_EQ(lines[i], "in/" + names[i].storedByUs + "," + std::to_string(batch[i].contents.size()));
  } else {
    ExpectSendLines(r, batch);
  }
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, Utf8NamesAndDates,
                         testing::Values(NameDateCase{"YmodemToRb", false, 'Y'},
                                         NameDateCase{"SbToYmodem", true, 'Y'},
                                         NameDateCase{"SbToYmodemG", true, 'G'}),
                         [](const testing::TestParamInfo<NameDateCase>& i) { return std::string(i.param.what); });

// ---------------------------------------------------------------- vennick to vennick

struct PairCase {
  const char* name;
  char letter;
  LineKind line;
};

class VennickPair : public XYmodemE2E, public testing::WithParamInterface<PairCase> {};

TEST_P(VennickPair, EveryLetterBothWays) {
  // One vennick downloads, the other uploads: both directions of each letter.
  const PairCase& c = GetParam();
  bool batch = c.letter == 'Y' || c.letter == 'G';
  std::vector<Source> files = batch ? SmallBatch() : std::vector<Source>{SmallBatch()[1]};
  EndToEndSetup setup = Download(c.letter, files, {});
  std::string target = batch ? "in/" : "in/single.bin";
  setup.peer = test::VennickPeer(std::string("115200\r\n1\r\nU\r\n") + c.letter + "\r\n" + target + "\r\n",
                                {{"in/.keep", ""}});
  setup.peer.env = {"TZ=UTC"};
  setup.line = c.line;
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  ExpectSendLines(r, files);
  if (batch) {
    ExpectBatchAt(r.peerDir + "/in", files, true, true);
  } else {
    bool ok = false;
    std::string got = test::ReadWholeFile(r.peerDir + "/in/single.bin", &ok);
    ASSERT_TRUE(ok);
    if (c.letter == 'X')
      ExpectXmodemCopy(r.peerDir + "/in/single.bin", files[0].contents);
    else
      EXPECT_TRUE(got.compare(0, files[0].contents.size(), files[0].contents) == 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Letters, VennickPair,
                         testing::Values(PairCase{"X", 'X', LineKind::kSocketPair},
                                         PairCase{"OneK", '1', LineKind::kSocketPair},
                                         PairCase{"Q", 'Q', LineKind::kSocketPair},
                                         PairCase{"Y", 'Y', LineKind::kSocketPair},
                                         PairCase{"G", 'G', LineKind::kSocketPair},
                                         PairCase{"GOverPty", 'G', LineKind::kPtyPeerOnSlave}),
                         [](const testing::TestParamInfo<PairCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- faults

struct NoisyCase {
  const char* name;
  bool download;  // vennick sends
  char letter;
};

class NoisyRelay : public XYmodemE2E, public testing::WithParamInterface<NoisyCase> {};

TEST_P(NoisyRelay, CheckedLettersCompleteIntact) {
  const NoisyCase& c = GetParam();
  bool batch = c.letter == 'Y';
  std::vector<Source> files = {{"noisy.bin", test::PatternBytes(60000, 31)}};
  EndToEndSetup setup;
  if (c.download)
    setup = Download(c.letter, files, batch ? std::vector<std::string>{"rb", "-q"}
                                           : std::vector<std::string>{"rx", "-q", "-c", "noisy.bin"});
  else
    setup = Upload(c.letter, files, batch ? std::vector<std::string>{"sb", "-q"} : std::vector<std::string>{"sx", "-q", "-k"},
                  batch ? "in/" : "in/noisy.bin");
  setup.useRelay = true;
  // Seeds 41/42 put a damaged byte into a block header of the Y download
  // after which rb (whose input flush does nothing on a socket) never found
  // its way back; that case is left to the vennick-to-vennick run below.
  setup.toPeer = {115200, 10000, 0, 43};
  setup.toVennick = {115200, 10000, 0, 44};
  setup.timeoutMs = 120000;
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  std::string path = c.download ? r.peerDir + "/noisy.bin" : r.vennickDir + "/in/" + (batch ? "Noisy.Bin" : "noisy.bin");
  if (batch) {
    bool ok = false;
    EXPECT_TRUE(test::ReadWholeFile(path, &ok) == files[0].contents) << r.Describe();
  } else {
    ExpectXmodemCopy(path, files[0].contents);
  }
  EXPECT_EQ(ExchangeLines(r.exchangeFile).size(), c.download ? 1u : 2u) << r.exchangeFile;
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, NoisyRelay,
                         testing::Values(NoisyCase{"YDown", true, 'Y'}, NoisyCase{"YUp", false, 'Y'},
                                         NoisyCase{"OneKDown", true, '1'}, NoisyCase{"OneKUp", false, '1'}),
                         [](const testing::TestParamInfo<NoisyCase>& i) { return std::string(i.param.name); });

class NoisyVennickPair : public XYmodemE2E, public testing::WithParamInterface<char> {};

TEST_P(NoisyVennickPair, CompletesIntact) {
  // vennick sends and vennick receives, one corrupted byte in 10,000 each way.
  char letter = GetParam();
  bool batch = letter == 'Y';
  std::vector<Source> files = {{"noisy.bin", test::PatternBytes(80000, 33)}};
  EndToEndSetup setup = Download(letter, files, {});
  setup.peer = test::VennickPeer(std::string("115200\r\n1\r\nU\r\n") + letter + "\r\n" +
                                    (batch ? "in/" : "in/noisy.bin") + "\r\n",
                                {{"in/.keep", ""}});
  setup.peer.env = {"TZ=UTC"};
  setup.useRelay = true;
  setup.toPeer = {115200, 10000, 0, 41};
  setup.toVennick = {115200, 10000, 0, 42};
  setup.timeoutMs = 120000;
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  std::string path = r.peerDir + "/in/" + (batch ? "Noisy.Bin" : "noisy.bin");
  if (batch) {
    bool ok = false;
    EXPECT_TRUE(test::ReadWholeFile(path, &ok) == files[0].contents) << r.Describe();
  } else {
    ExpectXmodemCopy(path, files[0].contents);
  }
  ExpectSendLines(r, files);
}

INSTANTIATE_TEST_SUITE_P(Letters, NoisyVennickPair, testing::Values('Y', '1'),
                         [](const testing::TestParamInfo<char>& i) { return std::string(i.param == '1' ? "OneK" : "Y"); });

TEST_F(XYmodemE2E, StreamingFailsCleanlyOnTheFirstDamagedBlock) {
  // vennick G receiving from a vennick G sender over a line that damages
  // one byte in 3,000: the first bad block ends the transfer.
  std::vector<Source> files = {{"stream.bin", test::PatternBytes(200000, 51)}};
  EndToEndSetup setup = Download('G', files, {});
  setup.peer = test::VennickPeer("115200\r\n1\r\nU\r\nG\r\nin/\r\n", {{"in/.keep", ""}});
  setup.peer.env = {"TZ=UTC"};
  setup.useRelay = true;
  setup.toPeer = {115200, 3000, 0, 61};
  setup.toVennick = {115200, 0, 0, 62};
  setup.timeoutMs = 120000;
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_GT(r.relay.corrupted, 0u);
  EXPECT_EQ(test::ListDirectory(r.peerDir + "/in"), std::vector<std::string>{".keep"});
  EXPECT_EQ(r.exchangeFile, "") << "the sender lists nothing";
  bool ok = false;
  std::string peerXf = test::ReadWholeFile(r.peerDir + "/QRVNFILE.$$$", &ok);
  std::vector<std::string> lines = ExchangeLines(peerXf);
  ASSERT_EQ(lines.size(), 1u) << peerXf;
  EXPECT_EQ(lines[0].rfind("TIME: ", 0), 0u);
}

TEST_F(XYmodemE2E, HangUpMidFileLeavesNoPartialFile) {
  // sb sends a large file at 115200 bps through the relay; the relay is cut
  // by killing sb partway (its line closes: carrier lost for vennick).
  std::vector<Source> files = {{"first.bin", test::PatternBytes(3000, 71)},
                               {"cut.bin", test::PatternBytes(400000, 72)}};
  EndToEndSetup setup = Upload('Y', files, {"timeout", "-s", "KILL", "8", "sb", "-q"}, "in/");
  setup.useRelay = true;
  setup.toPeer = {115200, 0, 0, 81};
  setup.toVennick = {115200, 0, 0, 82};
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_EQ(test::ListDirectory(r.vennickDir + "/in"), (std::vector<std::string>{".keep", "First.Bin"}));
  std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
  ASSERT_EQ(lines.size(), 2u) << r.exchangeFile;
  EXPECT_EQ(lines[0], "in/First.Bin,3000");
  EXPECT_EQ(lines[1].rfind("TIME: ", 0), 0u);
}

}  // namespace
}  // namespace vn

namespace vn {
namespace {

// An upload named REPORT.DOC cut short removed the Report.Doc already in
// the upload directory: now the file already there stays as it was, and no
// piece of the failed one is left.
TEST_F(XYmodemE2E, SbCutShortLeavesTheExistingFileOfTheSameName) {
  std::vector<Source> files = {{"REPORT.DOC", test::PatternBytes(400000, 91)}};
  EndToEndSetup setup = Upload('Y', files, {"timeout", "-s", "KILL", "6", "sb", "-q"}, "in/");
  setup.vennickFiles.push_back({"in/Report.Doc", "the sysop's own copy"});
  setup.useRelay = true;
  setup.toPeer = {115200, 0, 0, 93};
  setup.toVennick = {115200, 0, 0, 94};
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_EQ(test::ListDirectory(r.vennickDir + "/in"), (std::vector<std::string>{".keep", "Report.Doc"}));
  EXPECT_EQ(test::ReadWholeFile(r.vennickDir + "/in/Report.Doc"), "the sysop's own copy");
  std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
  ASSERT_EQ(lines.size(), 1u) << r.exchangeFile;
  EXPECT_EQ(lines[0].rfind("TIME: ", 0), 0u);
}

// A complete upload takes the place of the file of the same name; names of
// one batch that are stored under one path give one line, for the file
// that is there.
TEST_F(XYmodemE2E, SbBatchReplacesAndListsEachStoredPathOnce) {
  std::vector<Source> files = {{"a.txt", test::PatternBytes(3000, 95)}, {"A.TXT", test::PatternBytes(5000, 96)}};
  EndToEndSetup setup = Upload('Y', files, {"sb", "-q"}, "in/");
  setup.vennickFiles.push_back({"in/A.Txt", "older"});
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
  EXPECT_EQ(test::ListDirectory(r.vennickDir + "/in"), (std::vector<std::string>{".keep", "A.Txt"}));
  EXPECT_TRUE(test::ReadWholeFile(r.vennickDir + "/in/A.Txt") == files[1].contents);
  std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
  ASSERT_EQ(lines.size(), 2u) << r.exchangeFile;
  EXPECT_EQ(lines[0], "in/A.Txt,5000");
}

// A streaming download whose caller read part of it and went away before
// acknowledging the EOT (it had read 150,000 of 200,000 bytes and the
// result line said 200000): the file is not listed as sent.
struct GoneE2ECase {
  const char* name;
  char letter;
  const char* script;  // the caller: asks to stream, reads some, hangs up
};

void PrintTo(const GoneE2ECase& c, std::ostream* os) { *os << c.name; }

class StreamingCallerGone : public XYmodemE2E, public testing::WithParamInterface<GoneE2ECase> {};

TEST_P(StreamingCallerGone, FileIsNotListedAsSent) {
  const GoneE2ECase& c = GetParam();
  std::vector<Source> files = {{"stream.bin", test::PatternBytes(60000, 97)}};
  EndToEndSetup setup = Download(c.letter, files, {"sh", "-c", c.script});
  setup.useRelay = true;
  setup.toPeer = {115200, 0, 0, 98};
  setup.toVennick = {115200, 0, 0, 99};
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.exchangeFile, "") << r.Describe();
}

// 60,000 bytes go out as 58 blocks of 1K and 5 of 128: 60,347 bytes.
INSTANTIATE_TEST_SUITE_P(
    Callers, StreamingCallerGone,
    testing::Values(GoneE2ECase{"OneKGMidFile", 'Q', "printf G; head -c 40000 >/dev/null"},
                    GoneE2ECase{"OneKGAtTheEot", 'Q', "printf G; head -c 60347 >/dev/null"},
                    GoneE2ECase{"YmodemGMidFile", 'G', "printf G; head -c 133 >/dev/null; printf G; head -c 40000 >/dev/null"}),
    [](const testing::TestParamInfo<GoneE2ECase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vn
