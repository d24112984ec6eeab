// vennick on the caller's raw telnet connection (VENNICK_COM1=telnet:stdio):
// every protocol letter both ways against lrzsz, zmodem.js for Zmodem, and
// a second vennick where lrzsz has no matching mode, through a relay that
// plays the caller's telnet client (FFh doubled towards vennick and
// undoubled from it, NOPs, AYTs, negotiations and subnegotiations mixed in
// while data flows and while the line is quiet, from a fixed seed). Files
// made only of FFh and random files arrive identical. Without the telnet
// form the same relay damages the data, and vennick must then never list a
// file that did not arrive intact.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
using test::EndToEndResult;
using test::EndToEndSetup;

const std::string kZmodemJsDir = std::string(VENNICK_SOURCE_DIR) + "/tests/peers/zmodemjs";

bool HaveLrzsz() { return system("command -v sz >/dev/null 2>&1 && command -v rb >/dev/null 2>&1") == 0; }
bool HaveZmodemJs() {
  return system("command -v node >/dev/null 2>&1") == 0 && fs::exists(kZmodemJsDir + "/node_modules/zmodem.js");
}


std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The files of a run: one made only of FFh and one random. A letter that
// sends one file gets them joined.
std::vector<Source> Files(bool batch) {
  std::vector<Source> files = {{"ffh.bin", std::string(20000, '\xFF')},
                               {"random.bin", test::PatternBytes(30000 + 7, 91)}};
  if (batch) return files;
  return {{"single.bin", files[0].contents + files[1].contents + files[0].contents.substr(0, 300)}};
}

enum class Peer { kLrzsz, kVennick, kZmodemJs };

struct Case {
  const char* name;
  bool download;  // vennick sends
  char letter;
  Peer peer;
  std::vector<std::string> argv;  // lrzsz: the program and its options
};

bool Batch(char letter) { return letter == 'Y' || letter == 'G' || letter == 'Z'; }
// Xmodem pads the last block; every other letter keeps the length.
bool Padded(char letter) { return letter == 'X' || letter == '1' || letter == 'Q'; }

class TelnetE2E : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    if (c.peer == Peer::kLrzsz) VN_REQUIRE_PEER(HaveLrzsz(), "lrzsz is not installed");
    if (c.peer == Peer::kZmodemJs) VN_REQUIRE_PEER(HaveZmodemJs(), "node or zmodem.js is not installed");
    char tmpl[] = "/tmp/vn-telnet-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    src_ = tmpl;
  }
  void TearDown() override {
    if (!src_.empty() && !std::getenv("VENNICK_KEEP_TEMP")) fs::remove_all(src_);
  }

  // The run for this case; `telnet` sets vennick's line to the telnet form.
  EndToEndSetup Setup(bool telnet, const std::vector<Source>& files) {
    const Case& c = GetParam();
    EndToEndSetup setup;
    setup.useRelay = true;
    setup.toVennick.telnet = test::TelnetFraming::kEncode;
    setup.toVennick.commandOneIn = 40;
    setup.toVennick.idleCommandMs = 5;
    setup.toVennick.seed = 17;
    setup.toPeer.telnet = test::TelnetFraming::kDecode;
    setup.vennickEnv = {"TZ=UTC"};
    if (telnet) setup.vennickEnv.push_back("VENNICK_COM1=telnet:stdio");
    // Without the telnet form a run may retry until it is stopped; what
    // vennick listed by then is all that is checked.
    setup.timeoutMs = telnet ? 60000 : 5000;
    setup.graceMs = telnet ? 20000 : 1500;
    const std::string letter(1, c.letter);
    const bool single = !Batch(c.letter);
    if (c.download) {
      std::string xf = "115200\r\n1\r\nD\r\n" + letter + "\r\n";
      for (const Source& s : files) {
        const std::string path = src_ + "/" + s.name;
        EXPECT_TRUE(test::WriteWholeFile(path, s.contents));
        xf += path + "\r\n";
      }
      setup.exchangeFile = xf;
      switch (c.peer) {
        case Peer::kLrzsz:
          setup.peer.argv = c.argv;
          if (single) setup.peer.argv.push_back(files[0].name);
          break;
        case Peer::kZmodemJs:
          setup.peer.argv = {"node", kZmodemJsDir + "/peer.js", "receive", "."};
          break;
        case Peer::kVennick:
          setup.peer = test::VennickPeer("115200\r\n1\r\nU\r\n" + letter + "\r\n" +
                                            (single ? "in/" + files[0].name : std::string("in/")) + "\r\n",
                                        {{"in/.keep", ""}});
          break;
      }
    } else {
      setup.exchangeFile = "115200\r\n1\r\nU\r\n" + letter + "\r\n" +
                          (single ? "in/" + files[0].name : std::string("in/")) + "\r\n";
      setup.vennickFiles = {{"in/.keep", ""}};
      switch (c.peer) {
        case Peer::kLrzsz:
          setup.peer.argv = c.argv;
          for (const Source& s : files) {
            setup.peer.files.push_back({s.name, s.contents});
            setup.peer.argv.push_back(s.name);
          }
          break;
        case Peer::kZmodemJs:
          setup.peer.argv = {"node", kZmodemJsDir + "/peer.js", "send", "--escctl"};
          for (const Source& s : files) {
            setup.peer.files.push_back({s.name, s.contents});
            setup.peer.argv.push_back(s.name);
          }
          break;
        case Peer::kVennick: {
          std::string xf = "115200\r\n1\r\nD\r\n" + letter + "\r\n";
          test::FileList sources;
          for (const Source& s : files) {
            sources.push_back({s.name, s.contents});
            xf += s.name + "\r\n";
          }
          setup.peer = test::VennickPeer(xf, sources);
          break;
        }
      }
    }
    if (c.peer == Peer::kZmodemJs) {
      setup.peer.env = {"TZ=UTC", "NODE_PATH=" + kZmodemJsDir + "/node_modules"};
    } else if (c.peer == Peer::kLrzsz) {
      setup.peer.env = {"TZ=UTC"};
    } else {
      setup.peer.env.push_back("TZ=UTC");
    }
    return setup;
  }

  // Where the receiving side keeps its copy of `name` (names are matched
  // without case: vennick stores them in their shown form).
  static std::string Received(const EndToEndResult& r, bool download, Peer peer, const std::string& name) {
    std::string dir = download ? r.peerDir : r.vennickDir + "/in";
    if (download && peer == Peer::kVennick) dir += "/in";
    for (const std::string& n : test::ListDirectory(dir)) {
      if (Lower(n) == name) return dir + "/" + n;
    }
    return dir + "/" + name;
  }

  // The whole data; Xmodem letters add at most the filler of the last block.
  static bool Intact(const std::string& got, const std::string& sent, char letter) {
    if (!Padded(letter)) return got == sent;
    return got.size() >= sent.size() && got.size() % 128 == 0 && got.size() < sent.size() + 1024 &&
           got.compare(0, sent.size(), sent) == 0;
  }

  // The name a result line of vennick's exchange file gives a file, or "".
  static std::string ListedName(const std::string& line) {
    size_t comma = line.rfind(',');
    if (comma == std::string::npos || line.rfind("TIME: ", 0) == 0) return "";
    std::string path = line.substr(0, comma);
    return Lower(path.substr(path.rfind('/') + 1));
  }


  std::string src_;
};

TEST_P(TelnetE2E, ArrivesIdenticalThroughTheTelnetClient) {
  const Case& c = GetParam();
  const std::vector<Source> files = Files(Batch(c.letter));
  EndToEndResult r = test::RunEndToEnd(Setup(true, files));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_GT(r.relay.commands, 0u);
  for (const Source& s : files) {
    bool ok = false;
    const std::string got = test::ReadWholeFile(Received(r, c.download, c.peer, s.name), &ok);
    EXPECT_TRUE(ok) << s.name << " missing\n" << r.Describe();
    EXPECT_TRUE(Intact(got, s.contents, c.letter)) << s.name << ": " << got.size() << " bytes of "
                                                    << s.contents.size() << "\n" << r.Describe();
  }
  // vennick lists every file, each once.
  size_t listed = 0;
  for (const std::string& line : ExchangeLines(r.exchangeFile)) listed += !ListedName(line).empty();
  EXPECT_EQ(listed, files.size()) << r.Describe();
}

TEST_P(TelnetE2E, WithoutTheTelnetFormNothingDamagedIsListed) {
  // The same relay with vennick's line left plain: the doubled FFh and the
  // injected commands reach vennick as data, and what vennick sends loses
  // bytes to the client's decoding. Whatever happens (retries, failure,
  // the time limit), a file vennick lists must be intact.
  //
  // That holds for Xmodem's end of file too: a command whose option or
  // subnegotiation byte is 04h looks like an EOT, and vennick ends a file
  // only when the EOT comes again after its NAK.
  const Case& c = GetParam();
  const std::vector<Source> files = Files(Batch(c.letter));
  EndToEndResult r = test::RunEndToEnd(Setup(false, files));
  for (const std::string& line : ExchangeLines(r.exchangeFile)) {
    const std::string name = ListedName(line);
    if (name.empty()) continue;
    const Source* sent = nullptr;
    for (const Source& s : files)
      if (s.name == name) sent = &s;
    ASSERT_NE(sent, nullptr) << line << "\n" << r.Describe();
    bool ok = false;
    const std::string got = test::ReadWholeFile(Received(r, c.download, c.peer, name), &ok);
    EXPECT_TRUE(ok && Intact(got, sent->contents, c.letter))
        << "listed but damaged: " << line << " (" << got.size() << " bytes)\n" << r.Describe();
  }
}

const Case kCases[] = {
    // vennick sends
    {"XDownToRx", true, 'X', Peer::kLrzsz, {"rx", "-q", "-c"}},
    {"OneKDownToRx", true, '1', Peer::kLrzsz, {"rx", "-q", "-c"}},
    {"QDownToRx", true, 'Q', Peer::kLrzsz, {"rx", "-q", "-c"}},
    {"YDownToRb", true, 'Y', Peer::kLrzsz, {"rb", "-q"}},
    {"GDownToRb", true, 'G', Peer::kLrzsz, {"rb", "-q"}},
    {"ZDownToRz", true, 'Z', Peer::kLrzsz, {"rz", "-q"}},
    {"ZDownToZmodemJs", true, 'Z', Peer::kZmodemJs, {}},
    // vennick receives
    {"XUpFromSx", false, 'X', Peer::kLrzsz, {"sx", "-q"}},
    {"OneKUpFromSx", false, '1', Peer::kLrzsz, {"sx", "-q", "-k"}},
    // (sx does not stream when asked with G: a second vennick sends Q)
    {"QUpFromVennick", false, 'Q', Peer::kVennick, {}},
    {"YUpFromSb", false, 'Y', Peer::kLrzsz, {"sb", "-q"}},
    {"GUpFromSb", false, 'G', Peer::kLrzsz, {"sb", "-q"}},
    {"ZUpFromSz", false, 'Z', Peer::kLrzsz, {"sz", "-q"}},
    {"ZUpFromZmodemJs", false, 'Z', Peer::kZmodemJs, {}},
};

INSTANTIATE_TEST_SUITE_P(Letters, TelnetE2E, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vn
