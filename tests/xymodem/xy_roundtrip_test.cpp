// Our sender against our receiver in one World: every letter, a clean line
// and a noisy one. Ymodem files arrive identical and dated; Xmodem files
// arrive with their last block's filler.
#include <filesystem>

#include "files/text.h"
#include "xy_test_util.h"

namespace vn::xytest {
namespace {

// Bundles one simulated World with a line and a rig at each end. Members are built in declaration
// order, so world must stay first for MakeLine to use it, and line must come before the two rigs
// that take its ends a and b.
struct Pair {
  explicit Pair(sim::LineOptions options = {})
      : line(world.MakeLine(std::move(options))), sender(world, line.a), receiver(world, line.b) {}
  sim::World world;
  sim::LinePair line;
  sim::ProtocolRig sender;
  sim::ProtocolRig receiver;
};

// B and G are the batch letters. Their files travel with a header block, and the receiver names
// them itself inside a directory instead of writing to a given path.
bool Batch(char letter) { return letter == 'B' || letter == 'G'; }

struct RoundCase {
  char letter;
  // One size per file to send; only the batch letters and Q go past the first entry.
  std::vector<size_t> sizes;
};

class RoundTrip : public testing::TestWithParam<RoundCase> {};

TEST_P(RoundTrip, FilesArriveWhole) {
  const RoundCase& c = GetParam();
  Pair p;
  std::vector<std::string> names;
  std::vector<Bytes> contents;
  // Each file gets its own seed (i + 11), so no two files in a case share content.
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    names.push_back("file" + std::to_string(i) + ".dat");
    contents.push_back(sim::RandomBytes(c.sizes[i], static_cast<uint32_t>(i + 11)));
    p.sender.WriteFile(names.back(), contents.back());
  }
  std::vector<bool> sent;
  bool received = false;
  // Batch receivers get a directory and take each name from the header. The others write straight
  // to single.dat.
  std::string target = Batch(c.letter) ? p.receiver.DirSlash() : p.receiver.Path("single.dat");
  // The first lambda drives the sender and the second the receiver. The test stops unless Run
  // reports that both ran through.
  ASSERT_TRUE(p.world.Run({[&] {
                             for (const auto& n : names) {
                               sent.push_back(XYSend(p.sender.env, p.sender.Path(n), c.letter));
                               // Only batch letters and Q go on to the next file; X and 1 stop
                               // after the first. A failed send also ends the loop.
                               if (!sent.back() || !(Batch(c.letter) || c.letter == 'Q')) break;
                             }
                             // An empty name ends the session. Without it, a batch or Q receiver
                             // would keep waiting for another file.
                             if (Batch(c.letter) || c.letter == 'Q') XYSend(p.sender.env, "", c.letter);
                           },
                           [&] { received = XYReceive(p.receiver.env, target, c.letter); }}));
  EXPECT_TRUE(received) << p.receiver.op.Transcript();
  for (bool s : sent) EXPECT_TRUE(s) << p.sender.op.Transcript();
  // Batch files must match byte for byte under the receiver's shown name and keep the sender's
  // modification time. This covers the empty file, exactly one 1K block and 1024 + 896 bytes.
  if (Batch(c.letter)) {
    for (size_t i = 0; i < names.size(); ++i) {
      std::string shown = ShownName(names[i]);
      EXPECT_EQ(p.receiver.ReadFile(shown), contents[i]) << shown;
      FoundFile from, to;
      ASSERT_TRUE(p.sender.files.FindFile(p.sender.Path(names[i]), kFindAnyFile, from));
      ASSERT_TRUE(p.receiver.files.FindFile(p.receiver.Path(shown), kFindAnyFile, to));
      EXPECT_EQ(from.unixTime, to.unixTime);
    }
  } else {
    Bytes got = p.receiver.ReadFile("single.dat");
    ASSERT_GE(got.size(), contents[0].size());
    EXPECT_LT(got.size(), contents[0].size() + 1024);
    EXPECT_TRUE(std::equal(contents[0].begin(), contents[0].end(), got.begin()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Letters, RoundTrip,
    testing::Values(RoundCase{'X', {3000}}, RoundCase{'1', {70000}}, RoundCase{'Q', {70000}},
                    RoundCase{'B', {0, 1000, 1024, 1024 + 896, 100000}},
                    RoundCase{'G', {0, 1000, 1024, 1024 + 896, 100000}}),
    [](const testing::TestParamInfo<RoundCase>& i) { return std::string(1, i.param.letter == '1' ? 'K' : i.param.letter); });

class NoisyLine : public testing::TestWithParam<char> {};

// The line runs at 11520 bytes a second, corrupting one byte in 3000 towards the receiver and one
// in 15 on the way back. The checked letters B and 1 must still finish by resending.
TEST_P(NoisyLine, CheckedLettersCompleteIntact) {
  char letter = GetParam();
  sim::LineOptions options;
  options.bytesPerSecond = 11520;
  options.faultAtoB = sim::CorruptOneIn(3000, 5);
  options.faultBtoA = sim::CorruptOneIn(15, 6);  // lost ACKs and NAKs too
  Pair p(options);
  Bytes content = sim::RandomBytes(60000, 4);
  p.sender.WriteFile("noisy.bin", content);
  bool sent = false, received = false;
  std::string target = Batch(letter) ? p.receiver.DirSlash() : p.receiver.Path("noisy.bin");
  ASSERT_TRUE(p.world.Run({[&] {
                             sent = XYSend(p.sender.env, p.sender.Path("noisy.bin"), letter);
                             if (Batch(letter)) XYSend(p.sender.env, "", letter);
                           },
                           [&] { received = XYReceive(p.receiver.env, target, letter); }}));
  EXPECT_TRUE(sent) << p.sender.op.Transcript();
  EXPECT_TRUE(received) << p.receiver.op.Transcript() << "\nsender:\n" << p.sender.op.Transcript();
  // The batch receiver stores the file under its shown name, Noisy.Bin; Xmodem-1K writes to the
  // path it was given.
  Bytes got = p.receiver.ReadFile(Batch(letter) ? "Noisy.Bin" : "noisy.bin");
  ASSERT_GE(got.size(), content.size());
  EXPECT_TRUE(std::equal(content.begin(), content.end(), got.begin()));
  // Only the batch header carries the length, so only that copy is cut back to exactly 60000
  // bytes.
  if (Batch(letter)) {
    EXPECT_EQ(got.size(), content.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Letters, NoisyLine, testing::Values('B', '1'),
                         [](const testing::TestParamInfo<char>& i) { return std::string(1, i.param == '1' ? 'K' : i.param); });

class NoisyStreaming : public testing::TestWithParam<char> {};

// G and Q stream with no way to ask for a block again. So one corrupted byte at offset 5000 of a
// 20000-byte file must make both ends fail.
TEST_P(NoisyStreaming, FailsCleanlyOnTheFirstBadBlock) {
  char letter = GetParam();
  sim::LineOptions options;
  options.bytesPerSecond = 11520;
  options.faultAtoB = sim::CorruptAt({5000});
  Pair p(options);
  p.sender.WriteFile("s.bin", sim::RandomBytes(20000, 4));
  // Both flags start true, so the EXPECT_FALSE checks below pass only if each side itself reports
  // failure.
  bool sent = true, received = true;
  std::string target = Batch(letter) ? p.receiver.DirSlash() : p.receiver.Path("s.bin");
  ASSERT_TRUE(p.world.Run({[&] {
                             sent = XYSend(p.sender.env, p.sender.Path("s.bin"), letter);
                             // The end-of-session send runs even after a failed file.
                             XYSend(p.sender.env, "", letter);
                           },
                           [&] { received = XYReceive(p.receiver.env, target, letter); }}));
  EXPECT_FALSE(sent);
  EXPECT_FALSE(received);
  // No partial file may be left behind, under the shown name for G or the given name for Q.
  EXPECT_FALSE(p.receiver.Exists(Batch(letter) ? "S.Bin" : "s.bin"));
  // The receiver's CAN reached the sender (which may already have handed the
  // whole file to the line, and so see only the first one).
  EXPECT_NE(std::find(p.line.a.ReadSoFar().begin(), p.line.a.ReadSoFar().end(), CAN),
            p.line.a.ReadSoFar().end());
}

INSTANTIATE_TEST_SUITE_P(Letters, NoisyStreaming, testing::Values('G', 'Q'));

}  // namespace
}  // namespace vn::xytest
