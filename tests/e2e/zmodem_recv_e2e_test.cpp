// Uploads into the real vennick from lrzsz's sz, over a socketpair, a pty and
// the relay: the batch arrives identical and dated, the exchange file lists
// each file with its announced size and the time, files already present are
// skipped, and an upload cut off by a hang-up resumes where it stopped.
//
// The source files and the upload directory live in a directory of this
// test (not the per-run ones of RunEndToEnd), so that a second run sees the
// partial file and the sender offers a file with the same date again.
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
using test::kSourceTime;
using test::EndToEndResult;
using test::EndToEndSetup;
using test::LineKind;

// Even seconds: a DOS date keeps two-second steps, and only an unchanged

bool HasSz() { return access("/usr/bin/sz", X_OK) == 0 || system("command -v sz >/dev/null 2>&1") == 0; }

class ZmodemUpload : public testing::Test {
 protected:
  void SetUp() override {
    VN_REQUIRE_PEER(HasSz(), "lrzsz's sz is not installed");
    ASSERT_TRUE(test::MakeTempTree("vn-zrecv", root_, src_, up_));
  }
  void TearDown() override { test::RemoveTempTree(root_); }

  static void SetTime(const std::string& path, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  static time_t TimeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtime;
  }

  // A source file for sz, dated kSourceTime; returns its path.
  std::string Source(const std::string& name, const std::string& contents) {
    std::string path = src_ + "/" + name;
    EXPECT_TRUE(test::WriteWholeFile(path, contents));
    SetTime(path, kSourceTime);
    return path;
  }
  std::string UpPath(const std::string& offered) const { return up_ + "/" + ShownName(offered); }

  EndToEndSetup Setup(std::vector<std::string> szArgs) const {
    EndToEndSetup setup;
    setup.peer.argv = std::move(szArgs);
    setup.exchangeFile = "115200\r\n1\r\nU\r\nZ\r\n" + up_ + "/\r\n";
    // Dates on the wire are UTC seconds; the zone only fixes what is shown.
    setup.vennickEnv = {"TZ=UTC"};
    setup.timeoutMs = 60000;
    setup.graceMs = 20000;
    return setup;
  }

  // The exchange file's lines without their CR LF.

  struct Offered {
    std::string name;
    std::string contents;
  };

  // Runs sz with `options` on the batch and checks every file and line.
  void UploadBatch(const std::vector<Offered>& batch, std::vector<std::string> options,
                   LineKind line) {
    std::vector<std::string> argv = {"sz", "-q"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const Offered& f : batch) argv.push_back(Source(f.name, f.contents));
    EndToEndSetup setup = Setup(argv);
    setup.line = line;
    EndToEndResult r = test::RunEndToEnd(setup);
    ASSERT_FALSE(r.timedOut) << r.Describe();
    EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();

    std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
    ASSERT_EQ(lines.size(), batch.size() + 1) << r.exchangeFile << r.Describe();
    for (size_t i = 0; i < batch.size(); ++i) {
      std::string path = UpPath(batch[i].name);
      EXPECT_EQ(lines[i], path + "," + std::to_string(batch[i].contents.size()));
      bool ok = false;
      EXPECT_EQ(test::ReadWholeFile(path, &ok) == batch[i].contents, true) << path;
      EXPECT_TRUE(ok) << path;
      EXPECT_EQ(TimeOf(path), kSourceTime) << path;
    }
    EXPECT_EQ(lines.back().rfind("TIME: ", 0), 0u) << lines.back();
    EXPECT_EQ(test::ListDirectory(up_).size(), batch.size());
  }

  static std::vector<Offered> Batch() {
    return {{"empty.bin", ""},
            {"one.bin", "x"},
            {"k1.bin", test::PatternBytes(1024, 2)},
            {"k8.bin", test::PatternBytes(8192, 3)},
            {"big.bin", test::PatternBytes(3 * 1024 * 1024 + 77, 4)},
            {"a-rather-long-file-name-that-no-dos-program-would-ever-have-accepted-"
             "as-it-is-far-past-eight-dot-three.data",
             test::PatternBytes(5000, 5)}};
  }

  std::string root_, src_, up_;
};

TEST_F(ZmodemUpload, BatchWithCrc32OverASocketpair) {
  UploadBatch(Batch(), {}, LineKind::kSocketPair);
}

TEST_F(ZmodemUpload, BatchWithCrc16OverASocketpair) {
  UploadBatch(Batch(), {"-o"}, LineKind::kSocketPair);
}

TEST_F(ZmodemUpload, BatchOverAPtyWithVennickOnTheSlave) {
  UploadBatch({{"one.txt", "hello\r\n\x18\x11\x13*"}, {"big.bin", test::PatternBytes(300000, 6)}}, {},
              LineKind::kPtyVennickOnSlave);
}

TEST_F(ZmodemUpload, BatchOverAPtyWithSzOnTheSlave) {
  UploadBatch({{"one.txt", "hello"}, {"big.bin", test::PatternBytes(300000, 7)}}, {"-o"},
              LineKind::kPtyPeerOnSlave);
}

TEST_F(ZmodemUpload, FilesAlreadyPresentAreSkippedWithoutAResultLine) {
  std::string same = test::PatternBytes(4000, 8);
  std::string other = test::PatternBytes(4000, 9);
  std::string fresh = test::PatternBytes(100, 10);
  // Same date and size: identical. Same size, another date: left alone too.
  ASSERT_TRUE(test::WriteWholeFile(UpPath("same.bin"), same));
  SetTime(UpPath("same.bin"), kSourceTime);
  std::string older = test::PatternBytes(4000, 11);
  ASSERT_TRUE(test::WriteWholeFile(UpPath("other.bin"), older));
  SetTime(UpPath("other.bin"), kSourceTime - 3600);

  EndToEndSetup setup = Setup({"sz", "-q", Source("same.bin", same), Source("other.bin", other),
                            Source("fresh.bin", fresh)});
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();

  std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
  ASSERT_EQ(lines.size(), 2u) << r.exchangeFile << r.Describe();
  EXPECT_EQ(lines[0], UpPath("fresh.bin") + ",100");
  EXPECT_EQ(lines[1].rfind("TIME: ", 0), 0u);
  EXPECT_EQ(test::ReadWholeFile(UpPath("same.bin")), same);
  EXPECT_EQ(test::ReadWholeFile(UpPath("other.bin")), older);
  EXPECT_EQ(TimeOf(UpPath("other.bin")), kSourceTime - 3600);
  EXPECT_EQ(test::ReadWholeFile(UpPath("fresh.bin")), fresh);
}

// sz offers its next file the moment it reads a ZSKIP: a batch that is
// mostly here already goes through offer by offer, and the files between
// the skipped ones arrive.
TEST_F(ZmodemUpload, BatchMostlyPresentSkipsEachAndTakesTheRest) {
  struct Item {
    const char* name;
    bool present;
  };
  const Item items[] = {{"p1.bin", true}, {"n1.bin", false}, {"p2.bin", true},
                        {"p3.bin", true}, {"n2.bin", false}, {"p4.bin", true}};
  std::vector<std::string> argv = {"sz", "-q"};
  std::vector<std::string> contents;
  for (size_t i = 0; i < std::size(items); ++i) {
    contents.push_back(test::PatternBytes(3000 + 100 * i, static_cast<int>(20 + i)));
    if (items[i].present) {
      ASSERT_TRUE(test::WriteWholeFile(UpPath(items[i].name), contents[i]));
      SetTime(UpPath(items[i].name), kSourceTime);
    }
    argv.push_back(Source(items[i].name, contents[i]));
  }
  EndToEndResult r = test::RunEndToEnd(Setup(argv));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.peer.exitCode, 0) << r.Describe();

  std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
  ASSERT_EQ(lines.size(), 3u) << r.exchangeFile << r.Describe();
  EXPECT_EQ(lines[0], UpPath("n1.bin") + "," + std::to_string(contents[1].size()));
  EXPECT_EQ(lines[1], UpPath("n2.bin") + "," + std::to_string(contents[4].size()));
  EXPECT_EQ(lines[2].rfind("TIME: ", 0), 0u);
  for (size_t i = 0; i < std::size(items); ++i) {
    EXPECT_EQ(test::ReadWholeFile(UpPath(items[i].name)), contents[i]) << items[i].name;
    EXPECT_EQ(TimeOf(UpPath(items[i].name)), kSourceTime) << items[i].name;
  }
  EXPECT_EQ(test::ListDirectory(up_).size(), std::size(items));
}

TEST_F(ZmodemUpload, FileThatCannotBeCreatedGetsNoResultLine) {
  fs::create_directory(UpPath("blocked.bin"));  // a directory of that name
  EndToEndSetup setup =
      Setup({"sz", "-q", Source("ok.bin", "fine"), Source("blocked.bin", "never written")});
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
  ASSERT_EQ(lines.size(), 2u) << r.Describe();
  EXPECT_EQ(lines[0], UpPath("ok.bin") + ",4");
  EXPECT_EQ(lines[1].rfind("TIME: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(UpPath("blocked.bin")));
}

TEST_F(ZmodemUpload, HangUpLeavesADatedPartialFileThatALaterOfferResumes) {
  std::string contents = test::PatternBytes(160 * 1024, 12);
  std::string source = Source("resume.bin", contents);
  std::string target = UpPath("resume.bin");

  // First run: about 11 KB/s through the relay; sz is killed after three
  // seconds, and the relay passes the hang-up on to vennick.
  EndToEndSetup first = Setup(
      {"sh", "-c", "(sleep 3; kill -KILL $$) </dev/null >/dev/null 2>&1 & exec sz -q \"$0\"", source});
  first.useRelay = true;
  first.toVennick.bitsPerSecond = 115200;
  first.toPeer.bitsPerSecond = 115200;
  EndToEndResult r1 = test::RunEndToEnd(first);
  ASSERT_FALSE(r1.timedOut) << r1.Describe();
  EXPECT_EQ(r1.vennick.exitCode, 0) << r1.Describe();
  std::vector<std::string> lines1 = ExchangeLines(r1.exchangeFile);
  ASSERT_EQ(lines1.size(), 1u) << r1.exchangeFile;  // the failed file is not listed
  EXPECT_EQ(lines1[0].rfind("TIME: ", 0), 0u);

  std::string partial = test::ReadWholeFile(target);
  ASSERT_GT(partial.size(), 0u) << r1.Describe();
  ASSERT_LT(partial.size(), contents.size()) << r1.Describe();
  EXPECT_EQ(partial, contents.substr(0, partial.size()));
  EXPECT_EQ(TimeOf(target), kSourceTime);

  // Second run: the same file again, through the relay at full speed to
  // count what crosses.
  EndToEndSetup second = Setup({"sz", "-q", source});
  second.useRelay = true;
  EndToEndResult r2 = test::RunEndToEnd(second);
  ASSERT_FALSE(r2.timedOut) << r2.Describe();
  EXPECT_EQ(r2.vennick.exitCode, 0) << r2.Describe();
  EXPECT_EQ(r2.peer.exitCode, 0) << r2.Describe();
  std::vector<std::string> lines2 = ExchangeLines(r2.exchangeFile);
  ASSERT_EQ(lines2.size(), 2u) << r2.exchangeFile << r2.Describe();
  EXPECT_EQ(lines2[0], target + "," + std::to_string(contents.size()));
  EXPECT_TRUE(test::ReadWholeFile(target) == contents);
  EXPECT_EQ(TimeOf(target), kSourceTime);
  // Only the missing part crossed the line the second time.
  EXPECT_GT(partial.size(), 8192u);
  EXPECT_LT(r2.relay.bToA, (contents.size() - partial.size()) * 11 / 10 + 4096) << r2.Describe();
}


TEST_F(ZmodemUpload, NoisyLineRecoversAndTheFilesArriveWhole) {
  std::vector<Offered> batch = {{"n1.bin", test::PatternBytes(60000, 13)},
                                {"n2.bin", test::PatternBytes(40000, 14)}};
  std::vector<std::string> argv = {"sz", "-q"};
  for (const Offered& f : batch) argv.push_back(Source(f.name, f.contents));
  EndToEndSetup setup = Setup(argv);
  setup.useRelay = true;
  setup.toVennick.bitsPerSecond = setup.toPeer.bitsPerSecond = 115200;
  setup.toVennick.corruptOneIn = 10000;
  setup.toVennick.seed = 5;
  setup.toPeer.corruptOneIn = 10000;
  setup.toPeer.seed = 6;
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_GE(r.relay.corrupted, 5u) << r.Describe();
  std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
  ASSERT_EQ(lines.size(), 3u) << r.Describe();
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(lines[i], UpPath(batch[i].name) + "," + std::to_string(batch[i].contents.size()));
    EXPECT_TRUE(test::ReadWholeFile(UpPath(batch[i].name)) == batch[i].contents) << batch[i].name;
  }
}

TEST_F(ZmodemUpload, HopelessLineListsNoFileThatDidNotArriveWhole) {
  std::string contents = test::PatternBytes(200000, 15);
  EndToEndSetup setup = Setup({"sz", "-q", Source("h.bin", contents)});
  setup.useRelay = true;
  setup.toVennick.corruptOneIn = 100;
  setup.toVennick.seed = 7;
  setup.timeoutMs = 120000;
  EndToEndResult r = test::RunEndToEnd(setup);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.vennick.exitCode, 0) << r.Describe();
  std::vector<std::string> lines = ExchangeLines(r.exchangeFile);
  // Either it got through whole, or it is not listed.
  if (lines.size() == 2) {
    EXPECT_TRUE(test::ReadWholeFile(UpPath("h.bin")) == contents);
  } else {
    ASSERT_EQ(lines.size(), 1u) << r.Describe();
    EXPECT_EQ(lines[0].rfind("TIME: ", 0), 0u);
    std::string partial = test::ReadWholeFile(UpPath("h.bin"));
    EXPECT_LT(partial.size(), contents.size());
    EXPECT_EQ(partial, contents.substr(0, partial.size()));
  }
}

}  // namespace
}  // namespace vn
