// Files as Unix users have them, by Zmodem to and from lrzsz: UTF-8 names
// (Latin, Greek, CJK, emoji) arrive as they were sent, dates arrive to the
// second as true Unix time with both sides in a zone away from UTC, and a
// download reaches rz with the file's own permission bits while an upload
// is stored 0666 less the umask whatever mode sz offers.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/require_peer.h"
#include "support/e2e_files.h"
#include "support/peer.h"

namespace vn {
namespace {

using test::EndToEndResult;
using test::EndToEndSetup;
using test::ExchangeLines;

bool Has(const char* program) { return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0; }

struct Name {
  std::string sent;
  std::string storedByUs;  // only ASCII letters take the shown case
  mode_t mode;             // of the source file
};

std::vector<Name> Names() {
  return {
      {"b\xC3\xA4r.txt", "B\xC3\xA4r.Txt", 0640},                                                 // bär
      {"\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1.txt", "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1.Txt", 0755},  // Αθήνα
      {"\xE6\x96\x87\xE4\xBB\xB6.txt", "\xE6\x96\x87\xE4\xBB\xB6.Txt", 0600},                     // 文件
      {"\xF0\x9F\x98\x80 Smile.DAT", "\xF0\x9F\x98\x80 Smile.Dat", 0644},                          // 😀
  };
}

// 2026-06-12 12:00:03 UTC, 14:00:03 in Berlin: odd seconds, summer time.
constexpr time_t kOddSecond = 1781265603;

mode_t CurrentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

struct Case {
  const char* what;
  bool upload;  // sz to vennick; otherwise vennick to rz
};

class ZmodemNamesDatesModes : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    VN_REQUIRE_PEER(Has(GetParam().upload ? "sz" : "rz"), "lrzsz is not installed");
    ASSERT_TRUE(test::MakeTempTree("vn-zfiles", root_, src_, up_));
  }
  void TearDown() override { test::RemoveTempTree(root_); }

  std::string root_, src_, up_;
};

TEST_P(ZmodemNamesDatesModes, ArriveAsSent) {
  const Case& c = GetParam();
  const std::vector<Name> names = Names();
  std::vector<std::string> paths, contents;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string path = src_ + "/" + names[i].sent;
    contents.push_back(test::PatternBytes(2000 + 700 * i, static_cast<uint32_t>(60 + i)));
    ASSERT_TRUE(test::WriteWholeFile(path, contents.back())) << path;
    const struct timespec times[2] = {{kOddSecond, 0}, {kOddSecond, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), names[i].mode), 0) << path;
    paths.push_back(path);
  }

  EndToEndSetup setup;
  if (c.upload) {
    setup.peer.argv = {"sz", "-q"};
    setup.peer.argv.insert(setup.peer.argv.end(), paths.begin(), paths.end());
    setup.exchangeFile = "115200\r\n1\r\nU\r\nZ\r\n" + up_ + "/\r\n";
  } else {
    setup.peer.argv = {"rz", "-q"};
    setup.exchangeFile = "115200\r\n1\r\nD\r\nZ\r\n";
    for (const std::string& p : paths) setup.exchangeFile += p + "\r\n";
  }
  setup.vennickEnv = {"TZ=Europe/Berlin"};
  setup.peer.env = {"TZ=Europe/Berlin"};
  setup.timeoutMs = 60000;
  setup.graceMs = 20000;
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();

  const std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].sent);
    const std::string got = c.upload ? up_ + "/" + names[i].storedByUs : r.peerDir + "/" + names[i].sent;
    bool ok = false;
    EXPECT_TRUE(test::ReadWholeFile(got, &ok) == contents[i]) << got;
    EXPECT_TRUE(ok) << got << "\n" << r.Describe();
    struct stat st {};
    if (stat(got.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mtime, kOddSecond) << got;
      // rz applies the mode offered; we create 0666 less the umask.
      EXPECT_EQ(st.st_mode & 07777, c.upload ? 0666u & ~CurrentUmask() : names[i].mode) << got;
    }
    const std::string line = (c.upload ? got : paths[i]) + "," + std::to_string(contents[i].size());
    EXPECT_TRUE(i < lines.size() && lines[i] == line) << r.exchangeFile;
  }
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, ZmodemNamesDatesModes,
                         testing::Values(Case{"ZmodemToRz", false}, Case{"SzToZmodem", true}),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.what); });

}  // namespace
}  // namespace vn
