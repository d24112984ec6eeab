// Our sender against our receiver on the simulated line: clean batches,
// resume, and lines that corrupt bytes. Each side has its own rig, files and
// status window; the virtual clock keeps every timeout cheap.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files/text.h"
#include "support/sim.h"
#include "zmodem/zconst.h"
#include "zmodem/zreceiver.h"
#include "zmodem/zsender.h"
#include "zmodem/zsession.h"
#include "zloop.h"

namespace vn {
namespace {

using sim::Bytes;
using ztest::Loop;

uint32_t DosDate(sim::ProtocolRig& rig, const std::string& name) {
  FoundFile f;
  EXPECT_TRUE(rig.files.FindFile(rig.Path(name), kFindAnyFile, f)) << name;
  return f.dosDateTime;
}

TEST(ZmodemLoopback, CleanBatchArrivesIdenticalWithDates) {
  Loop l;
  struct File {
    std::string name;
    Bytes content;
  };
  const std::vector<File> files = {
      {"empty.dat", {}},
      {"one.bin", sim::RandomBytes(1, 1)},
      {"k1.bin", sim::RandomBytes(1024, 2)},
      {"k8.bin", sim::RandomBytes(8192, 3)},
      {"big.bin", sim::RandomBytes(300000, 4)},
      {std::string(150, 'n') + ".long-name.txt", sim::RandomBytes(5000, 5)},
      {"Mixed Case.TXT", sim::RandomBytes(777, 6)},
  };
  std::vector<std::string> names;
  for (const File& f : files) {
    l.tx.WriteFile(f.name, f.content);
    names.push_back(f.name);
  }
  const Loop::Outcome o = l.Run(names);
  EXPECT_EQ(o.sent, std::vector<bool>(files.size(), true));
  EXPECT_EQ(o.skipped, std::vector<bool>(files.size(), false));
  EXPECT_TRUE(o.closed);
  EXPECT_EQ(o.received, 0) << l.rx.op.Transcript();
  for (const File& f : files) {
    // Names from the peer are stored in their shown form.
    const std::string stored = ShownName(f.name);
    EXPECT_EQ(l.rx.ReadFile(stored), f.content) << stored;
    EXPECT_EQ(DosDate(l.rx, stored), DosDate(l.tx, f.name)) << stored;
  }
  EXPECT_EQ(l.tx.op.CountMessages("Sent "), static_cast<int>(files.size()));
}

TEST(ZmodemLoopback, ResumesAPartialCopy) {
  Loop l;
  const Bytes content = sim::RandomBytes(50000, 9);
  l.tx.WriteFile("part.bin", content);
  l.rx.WriteFile(ShownName("part.bin"), Bytes(content.begin(), content.begin() + 20000));
  l.rx.admission.answer = [](const sim::RecordingAdmission::Question&) {
    AdmitResult r;
    r.resume = true;
    return r;
  };
  const Loop::Outcome o = l.Run({"part.bin"});
  EXPECT_EQ(o.sent, std::vector<bool>{true});
  EXPECT_EQ(o.received, 0);
  EXPECT_EQ(l.rx.ReadFile(ShownName("part.bin")), content);
  EXPECT_TRUE(l.tx.op.HasMessage("Resuming from ", "20000")) << l.tx.op.Transcript();
}

TEST(ZmodemLoopback, SkippedFileAndTheRestOfTheBatch) {
  Loop l;
  l.tx.WriteFile("keep.bin", sim::RandomBytes(100, 1));
  l.tx.WriteFile("skip.bin", sim::RandomBytes(100, 2));
  l.rx.admission.answer = [](const sim::RecordingAdmission::Question& q) {
    AdmitResult r;
    r.skip = q.path.find(ShownName("skip.bin")) != std::string::npos;
    return r;
  };
  const Loop::Outcome o = l.Run({"skip.bin", "keep.bin"});
  EXPECT_EQ(o.sent, (std::vector<bool>{true, true}));
  EXPECT_EQ(o.skipped, (std::vector<bool>{true, false}));
  EXPECT_EQ(o.received, 0);
  EXPECT_FALSE(l.rx.Exists(ShownName("skip.bin")));
  EXPECT_EQ(l.rx.ReadFile(ShownName("keep.bin")), sim::RandomBytes(100, 1));
}

// 115200 bits per second with a driver buffer of a few tenths of a second.
sim::LineOptions Fast(uint32_t corruptOneIn, uint32_t seed) {
  sim::LineOptions o;
  o.bytesPerSecond = 11520;
  o.outputCapacity = 4096;
  if (corruptOneIn) {
    o.faultAtoB = sim::CorruptOneIn(corruptOneIn, seed);
    o.faultBtoA = sim::CorruptOneIn(corruptOneIn, seed + 100);
  }
  return o;
}

TEST(ZmodemLoopback, RecoversFromOneCorruptByteInTenThousand) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Loop l(Fast(10000, seed), 65535);
    const Bytes a = sim::RandomBytes(200000, seed);
    const Bytes b = sim::RandomBytes(30000, seed + 7);
    l.tx.WriteFile("a.bin", a);
    l.tx.WriteFile("b.bin", b);
    const Loop::Outcome o = l.Run({"a.bin", "b.bin"});
    EXPECT_EQ(o.sent, (std::vector<bool>{true, true})) << "seed " << seed << "\n" << l.tx.op.Transcript();
    EXPECT_EQ(o.received, 0) << "seed " << seed << "\n" << l.rx.op.Transcript();
    EXPECT_EQ(l.rx.ReadFile(ShownName("a.bin")), a) << "seed " << seed;
    EXPECT_EQ(l.rx.ReadFile(ShownName("b.bin")), b) << "seed " << seed;
  }
}

// The Linux line of a fast host holds up to 128 KB before the kernel; the
// relay in front of the caller runs at 115200 bits per second.
TEST(ZmodemLoopback, LargeDriverBufferAndRareErrors) {
  for (uint32_t seed : {7u}) {
    sim::LineOptions o = Fast(100000, seed);
    o.outputCapacity = 128 * 1024;
    Loop l(o, 65535);
    const Bytes a = sim::RandomBytes(1 << 20, seed);
    l.tx.WriteFile("a.bin", a);
    const Loop::Outcome o2 = l.Run({"a.bin"});
    EXPECT_EQ(o2.sent, std::vector<bool>{true}) << "seed " << seed << "\n" << l.tx.op.Transcript();
    EXPECT_EQ(o2.received, 0) << "seed " << seed << "\n" << l.rx.op.Transcript();
    EXPECT_EQ(l.rx.ReadFile(ShownName("a.bin")), a) << "seed " << seed;
  }
}

TEST(ZmodemLoopback, OneCorruptByteInAHundredEndsCleanly) {
  for (uint32_t seed : {1u, 2u}) {
    Loop l(Fast(100, seed), 65535);
    const Bytes a = sim::RandomBytes(100000, seed);
    l.tx.WriteFile("a.bin", a);
    const Loop::Outcome o = l.Run({"a.bin"});
    // Either side may give up first; what matters is that both end and that
    // a file reported as sent arrived whole.
    const bool sent = !o.sent.empty() && o.sent[0] && !o.skipped[0];
    if (sent) {
      EXPECT_EQ(l.rx.ReadFile(ShownName("a.bin")), a) << "seed " << seed;
    }
    EXPECT_TRUE(o.closed);
  }
}

}  // namespace
}  // namespace vn
