// vennick against a second, independent Zmodem: zmodem.js (run by node
// through the wrapper in tests/peers/zmodemjs) receiving a batch from
// vennick and sending one to it. Every file must arrive byte for byte,
// including the awkward ones (empty, one byte, exact subpacket multiples,
// a few MiB, and a file made only of bytes that Zmodem escapes), and the
// exchange file must list exactly what arrived.
//
// zmodem.js is a clean-line peer only (it does no error recovery), so
// these runs use a socketpair or a pty and no relay faults. On the pty,
// vennick has the slave: node on a slave loses the last bytes of the
// session when vennick ends and the master closes (a hang-up flushes the
// slave's input), and then aborts restoring a terminal that is gone.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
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


const std::string kPeerDir = std::string(VENNICK_SOURCE_DIR) + "/tests/peers/zmodemjs";

bool HaveNodePeer(std::string* why) {
  if (system("command -v node >/dev/null 2>&1") != 0) {
    *why = "node is not installed";
    return false;
  }
  if (!fs::exists(kPeerDir + "/node_modules/zmodem.js")) {
    *why = "zmodem.js is not installed (run npm ci in " + kPeerDir + ")";
    return false;
  }
  return true;
}


// Bytes that Zmodem must escape or that a line may eat: ZDLE (18h), XON and
// XOFF with and without the high bit, CR (alone and after "@"), DEL with
// the high bit and FFh, in an irregular order so that every pair occurs.
std::string EscapedBytes(size_t length) {
  static const unsigned char kSet[] = {0xFF, 0x18, 0x11, 0x13, 0x0D, 0x91, 0x93, 0x8D, 0x40, 0x10, 0x90, 0x98};
  std::string s(length, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    // Mostly the five named bytes, now and then the rest of the set.
    unsigned pick = (x >> 16) % 16;
    s[i] = static_cast<char>(pick < 10 ? kSet[pick % 5] : kSet[pick - 10 + 5]);
  }
  return s;
}

std::vector<Source> Batch() {
  return {
      {"empty.dat", ""},
      {"one.bin", std::string(1, '\x18')},
      {"k1.bin", test::PatternBytes(1024, 21)},
      {"k8.bin", test::PatternBytes(8192, 22)},
      {"big.bin", test::PatternBytes(2 * 1024 * 1024 + 333, 23)},
      {"escaped.bin", EscapedBytes(40000)},
  };
}

// The exchange file's lines without their CR LF.

time_t TimeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

class ZmodemJs : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    VN_REQUIRE_PEER(HaveNodePeer(&why), why);
    ASSERT_TRUE(test::MakeTempTree("vn-zmodemjs", root_, src_, up_));
  }
  void TearDown() override { test::RemoveTempTree(root_); }

  std::string Write(const Source& s) { return test::WriteSource(src_, s); }

  EndToEndSetup BaseSpec(LineKind line) const {
    EndToEndSetup setup;
    setup.line = line;
    // Dates on the wire are UTC seconds; the zone only fixes what is shown.
    setup.vennickEnv = {zone_};
    setup.peer.env = {zone_, "NODE_PATH=" + kPeerDir + "/node_modules"};
    setup.timeoutMs = 60000;
    setup.graceMs = 15000;
    return setup;
  }

  // vennick sends the batch; zmodem.js receives it into its directory.
  void Download(const std::vector<Source>& batch, LineKind line) {
    EndToEndSetup setup = BaseSpec(line);
    setup.peer.argv = {"node", kPeerDir + "/peer.js", "receive", "."};
    std::string xf = "115200\r\n1\r\nD\r\nZ\r\n";
    std::string expect;
    for (const Source& s : batch) {
      const std::string path = Write(s);
      xf += path + "\r\n";
      expect += path + "," + std::to_string(s.contents.size()) + "\r\n";
    }
    setup.exchangeFile = xf;
    EndToEndResult r = test::RunEndToEnd(setup);
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
    for (const Source& s : batch) {
      const std::string got = r.peerDir + "/" + s.name;
      bool ok = false;
      const std::string contents = test::ReadWholeFile(got, &ok);
      EXPECT_TRUE(ok) << got << " missing\n" << r.Describe();
      EXPECT_TRUE(contents == s.contents) << got << ": " << contents.size() << " bytes of " << s.contents.size();
      if (ok) {
        EXPECT_EQ(TimeOf(got), kSourceTime) << got;
      }
    }
    EXPECT_EQ(r.exchangeFile, expect) << r.Describe();
  }

  // zmodem.js sends the batch; vennick receives it into up_, under the
  // shown form of each name. With `escctl` the wrapper has zmodem.js skip
  // the ZSINIT it otherwise opens with (see peer.js).
  void Upload(const std::vector<Source>& batch, LineKind line, bool escctl = true, int timeoutMs = 60000) {
    EndToEndSetup setup = BaseSpec(line);
    setup.timeoutMs = timeoutMs;
    setup.peer.argv = {"node", kPeerDir + "/peer.js", "send"};
    if (escctl) setup.peer.argv.push_back("--escctl");
    for (const Source& s : batch) setup.peer.argv.push_back(Write(s));
    setup.exchangeFile = "115200\r\n1\r\nU\r\nZ\r\n" + up_ + "/\r\n";
    EndToEndResult r = test::RunEndToEnd(setup);
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
    const std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
    ASSERT_EQ(lines.size(), batch.size() + 1) << r.Describe();
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string got = up_ + "/" + ShownName(batch[i].name);
      EXPECT_EQ(lines[i], got + "," + std::to_string(batch[i].contents.size()));
      bool ok = false;
      const std::string contents = test::ReadWholeFile(got, &ok);
      EXPECT_TRUE(ok) << got << " missing\n" << r.Describe();
      EXPECT_TRUE(contents == batch[i].contents)
          << got << ": " << contents.size() << " bytes of " << batch[i].contents.size();
      if (ok) {
        EXPECT_EQ(TimeOf(got), kSourceTime) << got;
      }
    }
    EXPECT_EQ(lines.back().rfind("TIME: ", 0), 0u) << lines.back();
    EXPECT_EQ(test::ListDirectory(up_).size(), batch.size());
  }

  std::string root_, src_, up_;
  std::string zone_ = "TZ=UTC";
};

TEST_F(ZmodemJs, ReceivesABatchFromVennickOverASocketpair) { Download(Batch(), LineKind::kSocketPair); }

TEST_F(ZmodemJs, SendsABatchToVennickOverASocketpair) { Upload(Batch(), LineKind::kSocketPair); }

// zmodem.js opens its batch with a ZSINIT (asking for escaped control
// bytes) sent as a hex header, whose trailing XON comes before the
// subpacket; lrzsz's rz takes it. The receiver must acknowledge it and go
// on to the offer.
TEST_F(ZmodemJs, SendsToVennickOpeningWithAHexZsinit) {
  // Done in well under a second; a receiver stuck on the ZSINIT would only
  // give up after a minute without an offer.
  Upload({{"zsinit.txt", "after a ZSINIT\r\n"}}, LineKind::kSocketPair, /*escctl=*/false, /*timeoutMs=*/6000);
}

// UTF-8 names (Latin, Greek, CJK, emoji) arrive as sent and dates stay
// true Unix time with both sides an hour or two away from UTC.
std::vector<Source> Utf8Batch() {
  return {
      {"b\xC3\xA4r.txt", "b\xC3\xA4r"},
      {"\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1.txt", test::PatternBytes(3000, 26)},
      {"\xE6\x96\x87\xE4\xBB\xB6.txt", test::PatternBytes(5000, 27)},
      {"\xF0\x9F\x98\x80 Smile.DAT", test::PatternBytes(7000, 28)},
  };
}

TEST_F(ZmodemJs, Utf8NamesAndDatesFromVennickInBerlin) {
  zone_ = "TZ=Europe/Berlin";
  Download(Utf8Batch(), LineKind::kSocketPair);
}

TEST_F(ZmodemJs, Utf8NamesAndDatesToVennickInBerlin) {
  zone_ = "TZ=Europe/Berlin";
  Upload(Utf8Batch(), LineKind::kSocketPair);
}

TEST_F(ZmodemJs, ReceivesFromVennickOnAPtySlave) {
  Download({{"one.txt", "hello\r\n"}, {"escaped.bin", EscapedBytes(20000)}, {"mid.bin", test::PatternBytes(120000, 24)}},
           LineKind::kPtyVennickOnSlave);
}

TEST_F(ZmodemJs, SendsToVennickOnAPtySlave) {
  Upload({{"one.txt", "hello\r\n"}, {"escaped.bin", EscapedBytes(20000)}, {"mid.bin", test::PatternBytes(300000, 25)}},
         LineKind::kPtyVennickOnSlave);
}

}  // namespace
}  // namespace vn
