// The Zmodem receiver against a scripted sender on the simulated line. The
// sender's frames are built by hand (zreceiver_peer.h) and every header the
// receiver sends is compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "console/calendar.h"
#include "support/sim.h"
#include "zmodem/zconst.h"
#include "zmodem/zreceiver.h"
#include "zmodem/zsession.h"
#include "zreceiver_peer.h"

namespace vn {
namespace {

using sim::Bytes;
using sim::PeerScript;
using namespace ztest;

// An even number of seconds after 1980: survives the DOS date unchanged.
constexpr uint32_t kDate = 800000000;

int Count(const Bytes& hay, const Bytes& needle) {
  int n = 0;
  for (auto it = hay.begin();; ++it) {
    it = std::search(it, hay.end(), needle.begin(), needle.end());
    if (it == hay.end()) return n;
    ++n;
  }
}
bool EndsWith(const Bytes& hay, const Bytes& tail) {
  return hay.size() >= tail.size() && std::equal(tail.begin(), tail.end(), hay.end() - tail.size());
}

class ZReceiver : public testing::Test {
 protected:
  void Make(sim::LineOptions options = {}, uint32_t lineSpeed = 19200) {
    peer.reset();
    session.reset();
    rig.reset();
    line_ = std::make_unique<sim::LinePair>(world.MakeLine(std::move(options)));
    sim::RigOptions ro;
    ro.lineSpeed = lineSpeed;
    rig = std::make_unique<sim::ProtocolRig>(world, line_->a, ro);
    session = std::make_unique<ZmodemSession>(rig->env);
    peer = std::make_unique<PeerScript>(world, line_->b, "sender");
  }
  void SetUp() override { Make(); }

  // Runs the receiver into the rig's directory against `script`.
  bool Run(const std::function<void(PeerScript&)>& script, std::string dir = {}) {
    if (dir.empty()) dir = rig->DirSlash();
    return world.Run({[this, dir] {
                        try {
                          result = RunZmodemReceive(*session, dir);
                        } catch (const sim::Stuck&) {
                        }
                      },
                      [this, script] {
                        try {
                          script(*peer);
                        } catch (const sim::ScriptFailure&) {
                        } catch (const sim::Stuck&) {
                        }
                      }});
  }

  // ZFILE with its ZFileInfo.
  static void Offer(PeerScript& p, const Bytes& info, bool crc32 = true) {
    p.Send(sim::Cat({BinPos(ZFILE, 0, crc32), Subpacket(info, ZCRCW, crc32)}));
  }
  // One ZDATA frame of `data` at `pos`, in subpackets of `block` bytes,
  // the last one ended by ZCRCE.
  static void Data(PeerScript& p, uint32_t pos, const Bytes& data, bool crc32 = true,
                   size_t block = 1024) {
    p.Send(BinPos(ZDATA, pos, crc32));
    size_t at = 0;
    do {
      size_t n = std::min(block, data.size() - at);
      Bytes part(data.begin() + at, data.begin() + at + n);
      at += n;
      p.Send(Subpacket(part, at == data.size() ? ZCRCE : ZCRCG, crc32));
    } while (at < data.size());
  }
  // The end of a good session: ZRINIT for the next offer, ZFIN both ways, OO.
  static void Finish(PeerScript& p, bool crc32 = true) {
    p.Expect(Zrinit());
    p.Send(BinPos(ZFIN, 0, crc32));
    p.Expect(HexPos(ZFIN, 0));
    p.Send("OO");
  }
  // A whole file: offer, ZRPOS 0, data, ZEOF.
  static void Upload(PeerScript& p, const std::string& name, const Bytes& data, bool crc32 = true) {
    Offer(p, FileInfo(name, std::to_string(data.size()), kDate), crc32);
    p.Expect(HexPos(ZRPOS, 0));
    Data(p, 0, data, crc32);
    p.Send(BinPos(ZEOF, static_cast<uint32_t>(data.size()), crc32));
  }

  uint32_t DosDateOf(const std::string& name) {
    FoundFile found;
    EXPECT_TRUE(rig->files.FindFile(rig->Path(name), kFindAnyFile, found)) << name;
    return found.dosDateTime;
  }
  std::string Transcript() { return rig->op.Transcript(); }

  sim::World world;
  std::unique_ptr<sim::LinePair> line_;
  std::unique_ptr<sim::ProtocolRig> rig;
  std::unique_ptr<ZmodemSession> session;
  std::unique_ptr<PeerScript> peer;
  int result = -99;
};

TEST_F(ZReceiver, ZfinAtTheStartCompletes) {
  ASSERT_TRUE(Run([](PeerScript& p) {
    p.Expect(Zrinit());
    p.Send(HexPos(ZFIN, 0));
    p.Expect(HexPos(ZFIN, 0));
    p.Send("OO");
  }));
  EXPECT_EQ(result, 0) << Transcript();
  EXPECT_TRUE(rig->op.HasMessage("Synchronizing with sender"));
  EXPECT_TRUE(rig->op.HasMessage("Session completed"));
  EXPECT_TRUE(session->wire.IsReceiver);
}

TEST_F(ZReceiver, ZfinIsRepeatedUntilOoAtMostFourTimes) {
  ASSERT_TRUE(Run([](PeerScript& p) {
    p.Expect(Zrinit());
    p.Send(HexPos(ZFIN, 0));
    for (int i = 0; i < 4; ++i) {
      p.Expect(HexPos(ZFIN, 0));
      p.Send("x");  // anything but "O" asks for another ZFIN
    }
    EXPECT_TRUE(p.ReadAny(1, 50).empty());
  }));
  EXPECT_EQ(result, 0) << Transcript();
}

struct UploadCase {
  const char* what;
  bool crc32;
  size_t size;
};

class ZReceiverUpload : public ZReceiver, public testing::WithParamInterface<UploadCase> {};

TEST_P(ZReceiverUpload, FileArrivesWholeAndDated) {
  const UploadCase& c = GetParam();
  Bytes content = sim::RandomBytes(c.size, 7);
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Upload(p, "Data.BIN", content, c.crc32);
    Finish(p, c.crc32);
  }));
  EXPECT_EQ(result, 0) << Transcript();
  EXPECT_EQ(rig->ReadFile("Data.Bin"), content);
  EXPECT_EQ(DosDateOf("Data.Bin"), DosFromUnix(kDate));
  EXPECT_TRUE(rig->op.HasMessage("Received ", rig->DirSlash() + "Data.Bin")) << Transcript();
  ASSERT_EQ(rig->admission.questions.size(), 1u);
  EXPECT_EQ(rig->admission.questions[0].path, rig->DirSlash() + "Data.Bin");
  EXPECT_EQ(rig->admission.questions[0].size, static_cast<int32_t>(c.size));
  EXPECT_EQ(rig->admission.questions[0].unixDate, static_cast<int32_t>(kDate));
  EXPECT_EQ(rig->admission.questions[0].letter, 'Z');
  auto starts = rig->op.FileStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].letter, c.crc32 ? '3' : 'Z');
  EXPECT_EQ(starts[0].expectedBytes, static_cast<int32_t>(c.size));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZReceiverUpload,
                         testing::Values(UploadCase{"empty crc32", true, 0},
                                         UploadCase{"one byte crc16", false, 1},
                                         UploadCase{"8192 crc32", true, 8192},
                                         UploadCase{"odd size crc16", false, 5000}),
                         [](const testing::TestParamInfo<UploadCase>& i) {
                           return "case" + std::to_string(i.index);
                         });

TEST_F(ZReceiver, ZcrcqAndZcrcwAreAcknowledgedWithThePosition) {
  Bytes a = sim::RandomBytes(300, 1), b = sim::RandomBytes(200, 2), c = sim::RandomBytes(100, 3);
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("q.txt", "600", kDate));
    p.Expect(HexPos(ZRPOS, 0));
    p.Send(sim::Cat({BinPos(ZDATA, 0, true), Subpacket(a, ZCRCQ, true)}));
    p.Expect(HexPos(ZACK, 300));
    p.Send(Subpacket(b, ZCRCW, true));
    p.Expect(HexPos(ZACK, 500));
    Data(p, 500, c);
    p.Send(BinPos(ZEOF, 600, true));
    Finish(p);
  }));
  EXPECT_EQ(result, 0) << Transcript();
  EXPECT_EQ(rig->ReadFile("Q.Txt"), sim::Cat({a, b, c}));
}

TEST_F(ZReceiver, ZsinitIsAcknowledgedAndItsAttentionPrecedesARetry) {
  Bytes content = sim::RandomBytes(2000, 3);
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    p.Send(sim::Cat({BinPos(ZSINIT, 0, true), Subpacket(sim::B("!?\0"), ZCRCW, true)}));
    p.Expect(HexPos(ZACK, 1));
    Offer(p, FileInfo("a.bin", "2000", kDate));
    p.Expect(HexPos(ZRPOS, 0));
    p.Send(BinPos(ZDATA, 5, true));  // the wrong position
    p.Expect(sim::Cat({sim::B("!?"), HexPos(ZRPOS, 0)}));
    Data(p, 0, content);
    p.Send(BinPos(ZEOF, 2000, true));
    Finish(p);
  }));
  EXPECT_EQ(result, 0) << Transcript();
  EXPECT_TRUE(rig->op.HasError("Bad pos: ", "0/5")) << Transcript();
  EXPECT_EQ(rig->ReadFile("A.Bin"), content);
}

TEST_F(ZReceiver, DamagedZsinitIsRefusedAndLeavesNoAttention) {
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Bytes bad = Subpacket(sim::B("AB\0"), ZCRCW, true);
    bad[0] ^= 0x04;  // 'A' becomes 'E': the CRC no longer matches
    p.Send(sim::Cat({BinPos(ZSINIT, 0, true), bad}));
    p.Expect(HexHeader(ZNAK, {0, 0, 0, 0x23}));
    Offer(p, FileInfo("a.bin", "3", kDate));
    p.Expect(HexPos(ZRPOS, 0));
    p.Send(BinPos(ZDATA, 9, true));
    p.Expect(HexPos(ZRPOS, 0));  // no attention bytes before it
    Data(p, 0, sim::B("abc"));
    p.Send(BinPos(ZEOF, 3, true));
    Finish(p);
  }));
  EXPECT_EQ(result, 0) << Transcript();
}

TEST_F(ZReceiver, DamagedZfileInfoIsRefusedWithZnakAndTheRepeatIsTaken) {
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Bytes info = FileInfo("n.txt", "2", kDate);
    Bytes bad = Subpacket(info, ZCRCW, true);
    bad[1] ^= 0x01;
    p.Send(sim::Cat({BinPos(ZFILE, 0, true), bad}));
    p.Expect(HexHeader(ZNAK, {0, 0, 0, 0x23}));
    Offer(p, info);
    p.Expect(HexPos(ZRPOS, 0));
    Data(p, 0, sim::B("hi"));
    p.Send(BinPos(ZEOF, 2, true));
    Finish(p);
  }));
  EXPECT_EQ(result, 0) << Transcript();
  EXPECT_EQ(rig->ReadFile("N.Txt"), sim::B("hi"));
}

TEST_F(ZReceiver, ZrqinitBringsAnotherZrinitAtOnce) {
  ASSERT_TRUE(Run([](PeerScript& p) {
    p.Expect(Zrinit());
    p.Send(HexPos(ZRQINIT, 0));
    p.Expect(Zrinit(), 1);
    p.Send(HexPos(ZFIN, 0));
    p.Expect(HexPos(ZFIN, 0));
    p.Send("OO");
  }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(rig->op.CountMessages("Synchronizing with sender"), 2);
}

TEST_F(ZReceiver, SilentSenderGetsZrinitAgainAndTheSessionFailsAfterAMinute) {
  ASSERT_TRUE(Run([](PeerScript& p) {
    Bytes got = p.Drain(800);
    // ReadTimeout 50: a header read gives up after 9 s.
    EXPECT_GE(Count(got, Zrinit()), 6);
    EXPECT_LE(Count(got, Zrinit()), 8);
    EXPECT_TRUE(EndsWith(got, CancelSequence())) << sim::Hex(got, got.size() - 40);
  }));
  EXPECT_EQ(result, 1);
  EXPECT_GE(world.ElapsedUs(), sim::Seconds(60));
  EXPECT_LE(world.ElapsedUs(), sim::Seconds(60 + 10 + 80 + 5));
}

TEST_F(ZReceiver, ZeofShortOfTheSizeIsNonsenseThenATimeoutAsksAgain) {
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("s.bin", "10", kDate));
    p.Expect(HexPos(ZRPOS, 0));
    Data(p, 0, sim::B("12345"));
    p.Send(BinPos(ZEOF, 5, true));  // short of the announced 10
    p.Expect(HexPos(ZRPOS, 5), 200);  // only after a timeout
    Data(p, 5, sim::B("67890"));
    p.Send(BinPos(ZEOF, 9, true));  // not the file position
    p.Send(BinPos(ZEOF, 10, true));
    Finish(p);
  }));
  EXPECT_EQ(result, 0) << Transcript();
  EXPECT_EQ(rig->op.CountErrors("Nonsense end of file received, ignored."), 2);
  EXPECT_TRUE(rig->op.HasError("Timeout", "1"));
  EXPECT_EQ(rig->ReadFile("S.Bin"), sim::B("1234567890"));
}

TEST_F(ZReceiver, TenTimeoutsContinueTheEleventhEndsWithAClosedDatedFile) {
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("t.bin", "100", kDate));
    p.Expect(HexPos(ZRPOS, 0));
    Data(p, 0, sim::B("part"));
    Bytes got = p.Drain(300);
    EXPECT_EQ(Count(got, HexPos(ZRPOS, 4)), 10);
    EXPECT_TRUE(EndsWith(got, CancelSequence()));
  }));
  EXPECT_EQ(result, 1);
  std::vector<std::string> timeouts;
  for (const auto& r : rig->op.records())
    if (r.kind == sim::RecordingOperator::Record::Kind::Error && r.label == "Timeout")
      timeouts.push_back(r.detail);
  EXPECT_EQ(timeouts, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                                 "11"}));
  EXPECT_EQ(rig->ReadFile("T.Bin"), sim::B("part"));
  EXPECT_EQ(DosDateOf("T.Bin"), DosFromUnix(kDate));
}

TEST_F(ZReceiver, GoodSubpacketResetsTheRetryCounter) {
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("g.bin", "2", kDate));
    p.Expect(HexPos(ZRPOS, 0));
    for (int i = 0; i < 10; ++i) {
      p.Send(HexPos(ZNAK, 0));  // counts like a timeout
      p.Expect(HexPos(ZRPOS, 0));
    }
    Data(p, 0, sim::B("a"));
    for (int i = 0; i < 10; ++i) {
      p.Send(HexPos(ZNAK, 0));
      p.Expect(HexPos(ZRPOS, 1));
    }
    Data(p, 1, sim::B("b"));
    p.Send(BinPos(ZEOF, 2, true));
    Finish(p);
  }));
  EXPECT_EQ(result, 0) << Transcript();
  EXPECT_EQ(rig->op.CountErrors("Timeout"), 20);
}

TEST_F(ZReceiver, DataCrcErrorSendsAttentionAndAsksAgain) {
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    p.Send(sim::Cat({BinPos(ZSINIT, 0, false), Subpacket(sim::B("#\0"), ZCRCW, false)}));
    p.Expect(HexPos(ZACK, 1));
    Offer(p, FileInfo("c.bin", "6", kDate), false);
    p.Expect(HexPos(ZRPOS, 0));
    p.Send(BinPos(ZDATA, 0, false));
    p.Send(Subpacket(sim::B("abc"), ZCRCG, false));
    Bytes bad = Subpacket(sim::B("def"), ZCRCE, false);
    bad[0] = 'x';
    p.Send(bad);
    p.Expect(sim::Cat({sim::B("#"), HexPos(ZRPOS, 3)}));
    Data(p, 3, sim::B("def"), false);
    p.Send(BinPos(ZEOF, 6, false));
    Finish(p, false);
  }));
  EXPECT_EQ(result, 0) << Transcript();
  EXPECT_TRUE(rig->op.HasError("Data CRC error")) << Transcript();
  EXPECT_EQ(rig->ReadFile("C.Bin"), sim::B("abcdef"));
}

TEST_F(ZReceiver, RepeatedZfileDuringDataIsAnsweredUnlessItCrossedTheZrpos) {
  // A sender that took two ZRINITs for two invitations offers twice; the
  // second offer crosses our ZRPOS and must not bring a second one, which
  // would restart the stream in the middle of a subpacket. An offer repeated
  // after the sender's own timeout (our ZRPOS was lost) is answered.
  for (uint32_t pauseTenths : {0u, 50u}) {
    Make();
    ASSERT_TRUE(Run([&](PeerScript& p) {
      p.Expect(Zrinit());
      Bytes info = FileInfo("r.bin", "3", kDate);
      Offer(p, info);
      p.Expect(HexPos(ZRPOS, 0));
      p.Sleep(pauseTenths);
      Offer(p, info);
      if (pauseTenths > 0) p.Expect(HexPos(ZRPOS, 0));
      Data(p, 0, sim::B("xyz"));
      p.Send(BinPos(ZEOF, 3, true));
      Finish(p);
    })) << pauseTenths;
    EXPECT_EQ(result, 0) << Transcript();
    EXPECT_EQ(Count(line_->a.Written(), HexPos(ZRPOS, 0)), pauseTenths > 0 ? 2 : 1) << pauseTenths;
    EXPECT_EQ(rig->admission.questions.size(), 1u);
  }
}

// What the sender sent before it heard our ZRPOS is still arriving: the
// rest of the damaged frame, its end of file, an older restart's ZDATA
// behind the position, damaged headers, 98h 6Bh in the data. None of it asks
// again or counts as a failure; the ZDATA at the position is taken.
TEST_F(ZReceiver, StaleTrafficAfterZrposIsPassedOver) {
  const Bytes content = sim::RandomBytes(6000, 11);
  auto part = [&](size_t from, size_t to) { return Bytes(content.begin() + from, content.begin() + to); };
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("s.bin", "6000", kDate));
    p.Expect(HexPos(ZRPOS, 0));
    p.Send(BinPos(ZDATA, 0, true));
    p.Send(Subpacket(part(0, 1000), ZCRCG, true));
    Bytes bad = Subpacket(part(1000, 2000), ZCRCG, true);
    bad[10] ^= 0x20;
    p.Send(bad);
    // Stale: the rest of the frame and its end of file ...
    p.Send(Subpacket(part(2000, 3000), ZCRCG, true));
    p.Send(Subpacket(sim::Cat({{0x98, 0x6B}, part(3002, 4000)}), ZCRCE, true));
    p.Send(BinPos(ZEOF, 4000, true));
    // ... a restart at an older position, a damaged header ...
    p.Send(BinPos(ZDATA, 500, true));
    p.Send(Subpacket(part(500, 1500), ZCRCE, true));
    Bytes damaged = HexPos(ZRPOS, 7);
    damaged[8] = 'x';
    p.Send(damaged);
    // ... and then the answer.
    p.Expect(HexPos(ZRPOS, 1000));
    Data(p, 1000, part(1000, 6000), true);
    p.Send(BinPos(ZEOF, 6000, true));
    Finish(p);
  }));
  EXPECT_EQ(result, 0) << Transcript();
  EXPECT_EQ(Count(line_->a.Written(), HexPos(ZRPOS, 1000)), 1);
  EXPECT_EQ(rig->op.CountErrors("Bad pos: "), 0) << Transcript();
  EXPECT_EQ(rig->ReadFile("S.Bin"), content);
}

// Stale traffic is passed over for a while only: a sender that goes on
// sending frames behind the position is asked again once that time is up,
// and one that never stops ends the file within the usual ten retries.
TEST_F(ZReceiver, TrafficBehindThePositionAsksAgainOnceTheRoundTripIsOver) {
  Make(sim::LineOptions{.bytesPerSecond = 1000});
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("b.bin", "9000", kDate));
    p.Expect(HexPos(ZRPOS, 0));
    Data(p, 0, sim::B("0123456789"));
    for (int i = 0; i < 200 && p.end().Carrier(); ++i) {
      Data(p, 0, sim::B("0123456789"));
      p.Sleep(5);
    }
  }));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(rig->op.CountErrors("Bad pos: "), 11) << Transcript();
  EXPECT_EQ(Count(line_->a.Written(), HexPos(ZRPOS, 10)), 10);
  EXPECT_EQ(rig->ReadFile("B.Bin"), sim::B("0123456789"));
}

TEST_F(ZReceiver, FrameThatDoesNotBelongInTheDataPhaseEndsTheSession) {
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("f.bin", "30", kDate));
    p.Expect(HexPos(ZRPOS, 0));
    Data(p, 0, sim::B("0123456789"));
    p.Send(BinPos(ZFIN, 0, true));
    Bytes got = p.Drain(50);
    EXPECT_TRUE(EndsWith(got, CancelSequence()));
  }));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(rig->ReadFile("F.Bin"), sim::B("0123456789"));
  EXPECT_EQ(DosDateOf("F.Bin"), DosFromUnix(kDate));
}

TEST_F(ZReceiver, ResumeAsksForTheExistingLengthAndAppends) {
  Bytes whole = sim::RandomBytes(3000, 9);
  rig->WriteFile("Big.Dat", Bytes(whole.begin(), whole.begin() + 1234));
  rig->admission.answer = [](const sim::RecordingAdmission::Question&) {
    AdmitResult r;
    r.resume = true;
    return r;
  };
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("big.dat", "3000", kDate));
    p.Expect(HexPos(ZRPOS, 1234));
    Data(p, 1234, Bytes(whole.begin() + 1234, whole.end()));
    p.Send(BinPos(ZEOF, 3000, true));
    Finish(p);
  }));
  EXPECT_EQ(result, 0) << Transcript();
  EXPECT_TRUE(rig->op.HasMessage("Resumed file transfer."));
  EXPECT_EQ(rig->ReadFile("Big.Dat"), whole);
  auto starts = rig->op.FileStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].bytes, 1234);
}

TEST_F(ZReceiver, SkippedFileGetsZskipAndTheBatchGoesOn) {
  rig->WriteFile("Old.Txt", sim::B("keep"));
  rig->admission.answer = [](const sim::RecordingAdmission::Question& q) {
    AdmitResult r;
    r.skip = q.path.ends_with("Old.Txt");
    return r;
  };
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("old.txt", "4", kDate));
    p.Expect(HexPos(ZSKIP, 0));
    p.Expect(Zrinit());
    Upload(p, "new.txt", sim::B("new!"));
    Finish(p);
  }));
  EXPECT_EQ(result, 0) << Transcript();
  EXPECT_TRUE(rig->op.HasMessage("Identical file, skipped ", "(Old.Txt)")) << Transcript();
  EXPECT_EQ(rig->ReadFile("Old.Txt"), sim::B("keep"));
  EXPECT_EQ(rig->ReadFile("New.Txt"), sim::B("new!"));
}

// A sender such as sz sends its next header the moment it reads our ZSKIP,
// without waiting for a ZRINIT, and sends it again only after a timeout of
// its own (ten seconds here). The skip must cost a round trip, not that
// timeout: the header after the ZSKIP is answered.
struct AfterSkipCase {
  const char* what;
  bool nextIsOffer;  // the next file's ZFILE; otherwise ZFIN
  int64_t latencyUs;
};

class ZReceiverAfterSkip : public ZReceiver, public testing::WithParamInterface<AfterSkipCase> {};

TEST_P(ZReceiverAfterSkip, NextHeaderRightAfterZskipIsAnswered) {
  const AfterSkipCase& c = GetParam();
  sim::LineOptions lo;
  lo.latencyUs = c.latencyUs;
  Make(lo);
  rig->WriteFile("Old.Txt", sim::B("keep"));
  rig->admission.answer = [](const sim::RecordingAdmission::Question& q) {
    AdmitResult r;
    r.skip = q.path.ends_with("Old.Txt");
    return r;
  };
  int64_t answeredAt = -1;
  // Sends `header` and waits up to ten seconds for a reply ending in
  // `reply`, sending the header again after each wait, as sz does.
  auto sendUntil = [&](PeerScript& p, const Bytes& header, const Bytes& reply) {
    for (int tries = 0; tries < 3; ++tries) {
      p.Send(header);
      if (p.ReadUntil([&](const Bytes& b) { return EndsWith(b, reply); }, 100)) return;
    }
    p.Fail("no answer to the header after ZSKIP");
  };
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("old.txt", "4", kDate));
    p.Expect(HexPos(ZSKIP, 0));
    const int64_t skippedAt = world.ElapsedUs();
    if (c.nextIsOffer) {
      sendUntil(p, sim::Cat({BinPos(ZFILE, 0, true), Subpacket(FileInfo("new.txt", "4", kDate), ZCRCW, true)}),
                HexPos(ZRPOS, 0));
      answeredAt = world.ElapsedUs() - skippedAt;
      Data(p, 0, sim::B("new!"));
      p.Send(BinPos(ZEOF, 4, true));
      p.ReadUntil([&](const Bytes& b) { return EndsWith(b, Zrinit()); }, 100);
      sendUntil(p, BinPos(ZFIN, 0, true), HexPos(ZFIN, 0));
    } else {
      sendUntil(p, BinPos(ZFIN, 0, true), HexPos(ZFIN, 0));
      answeredAt = world.ElapsedUs() - skippedAt;
    }
    p.Send("OO");
  }));
  EXPECT_EQ(result, 0) << Transcript();
  // About a round trip and the half-second pass over stale input; a lost
  // header would cost the sender's ten seconds.
  EXPECT_GE(answeredAt, 0);
  EXPECT_LT(answeredAt, sim::Seconds(1) + 2 * c.latencyUs) << Transcript();
  EXPECT_EQ(rig->ReadFile("Old.Txt"), sim::B("keep"));
  if (c.nextIsOffer) {
    EXPECT_EQ(rig->ReadFile("New.Txt"), sim::B("new!"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZReceiverAfterSkip,
                         testing::Values(AfterSkipCase{"NextOffer", true, 0},
                                         AfterSkipCase{"NextOfferDelayed", true, sim::Ms(150)},
                                         AfterSkipCase{"Zfin", false, 0},
                                         AfterSkipCase{"ZfinDelayed", false, sim::Ms(150)}),
                         [](const testing::TestParamInfo<AfterSkipCase>& i) { return std::string(i.param.what); });

// A sender that did not hear our ZRINIT after its ZEOF says ZEOF again (or
// ZNAK, as ours does for a damaged answer): the ZRINIT is repeated at once,
// not after our own wait for an offer.
TEST_F(ZReceiver, RepeatedZeofOrZnakAfterAFileIsAnsweredAtOnce) {
  struct Case {
    const char* what;
    Bytes again;
  };
  const Case cases[] = {{"ZEOF", BinPos(ZEOF, 4, true)}, {"ZNAK", HexPos(ZNAK, 0)}};
  for (const Case& c : cases) {
    Make();
    int64_t answeredIn = -1;
    ASSERT_TRUE(Run([&](PeerScript& p) {
      p.Expect(Zrinit());
      Upload(p, "a.txt", sim::B("data"));
      p.Expect(Zrinit());
      const int64_t at = world.ElapsedUs();
      p.Send(c.again);
      if (p.ReadUntil([](const Bytes& b) { return EndsWith(b, Zrinit()); }, 300)) {
        answeredIn = world.ElapsedUs() - at;
      }
      p.Send(BinPos(ZFIN, 0, true));
      p.ReadUntil([](const Bytes& b) { return EndsWith(b, HexPos(ZFIN, 0)); }, 300);
      p.Send("OO");
    })) << c.what;
    EXPECT_EQ(result, 0) << c.what << Transcript();
    EXPECT_GE(answeredIn, 0) << c.what;
    EXPECT_LT(answeredIn, sim::Seconds(1)) << c.what;
    EXPECT_EQ(rig->ReadFile("A.Txt"), sim::B("data")) << c.what;
  }
}

TEST_F(ZReceiver, NoDiskSpaceAnswersZabortAndFails) {
  rig->admission.answer = [](const sim::RecordingAdmission::Question&) {
    AdmitResult r;
    r.skip = r.noSpace = true;
    return r;
  };
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("huge.bin", "999999", kDate));
    p.Expect(HexPos(ZABORT, 0));
    Bytes got = p.Drain(50);
    EXPECT_TRUE(EndsWith(got, CancelSequence()));
  }));
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(rig->op.HasError("Not enough disk space. Session aborted."));
  EXPECT_FALSE(rig->Exists("Huge.Bin"));
}

TEST_F(ZReceiver, FileOf4GiBOrMoreIsSkippedBeforeAdmission) {
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("dvd.iso", "4294967296", kDate));
    p.Expect(HexPos(ZSKIP, 0));
    p.Expect(Zrinit());
    p.Send(HexPos(ZFIN, 0));
    p.Expect(HexPos(ZFIN, 0));
    p.Send("OO");
  }));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(rig->admission.questions.empty());
  EXPECT_TRUE(rig->op.HasError("File too large, skipped ", rig->DirSlash() + "Dvd.Iso"));
  EXPECT_FALSE(rig->Exists("Dvd.Iso"));
}

// Positions above 2 GiB travel as 32-bit unsigned values; one past
// 4 GiB - 1 would wrap.
TEST_F(ZReceiver, PositionPast4GiBEndsTheFileAsAFailure) {
  const int64_t start = 0xFFFFFFFF - 10;
  {
    std::string path = rig->Path("Near.Bin");
    rig->WriteFile("Near.Bin", {});
    std::filesystem::resize_file(path, start);  // sparse
  }
  rig->admission.answer = [](const sim::RecordingAdmission::Question&) {
    AdmitResult r;
    r.resume = true;
    return r;
  };
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("near.bin", "4294967295", kDate));
    p.Expect(HexPos(ZRPOS, static_cast<uint32_t>(start)));
    p.Send(BinPos(ZDATA, static_cast<uint32_t>(start), true));
    p.Send(Subpacket(sim::B("0123456789"), ZCRCG, true));  // ends exactly at 2^32 - 1
    p.Send(Subpacket(sim::B("X"), ZCRCE, true));
    Bytes got = p.Drain(50);
    EXPECT_TRUE(EndsWith(got, CancelSequence()));
  }));
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(rig->op.HasError("File too large. Session aborted.")) << Transcript();
  EXPECT_EQ(std::filesystem::file_size(rig->Path("Near.Bin")), 0xFFFFFFFFu);
  ASSERT_EQ(rig->admission.questions.size(), 1u);
  EXPECT_EQ(rig->admission.questions[0].size, int64_t{0xFFFFFFFF});
}

TEST_F(ZReceiver, CancelInsideASubpacketEndsTheSession) {
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("k.bin", "100", kDate));
    p.Expect(HexPos(ZRPOS, 0));
    p.Send(BinPos(ZDATA, 0, true));
    p.Send(sim::Cat({sim::B("abc"), Bytes(8, CAN), Bytes(8, BS)}));
    p.Drain(50);
  }));
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(rig->op.HasError("Transfer cancelled")) << Transcript();
}

TEST_F(ZReceiver, CanStormWhileWaitingForAnOfferEndsTheSession) {
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    p.Send(Bytes(100, CAN));
    p.Drain(50);
  }));
  EXPECT_EQ(result, 1);
}

TEST_F(ZReceiver, StrayBytesBeforeHeadersAreSkipped) {
  Bytes noise;
  for (int i = 0; i < 5000; ++i) noise.push_back(static_cast<uint8_t>("garbage~\x01\x7f\xfe"[i % 11]));
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    p.Send(noise);
    Offer(p, FileInfo("n.bin", "3", kDate));
    p.Expect(HexPos(ZRPOS, 0));
    p.Send(noise);
    Data(p, 0, sim::B("abc"));
    p.Send(noise);
    p.Send(BinPos(ZEOF, 3, true));
    p.Expect(Zrinit());
    p.Send(noise);
    p.Send(HexPos(ZFIN, 0));
    p.Expect(HexPos(ZFIN, 0));
    p.Send("OO");
  }));
  EXPECT_EQ(result, 0) << Transcript();
  EXPECT_EQ(rig->ReadFile("N.Bin"), sim::B("abc"));
}

TEST_F(ZReceiver, ZfileWhoseSubpacketNeverEndsCannotHoldTheSessionForever) {
  Make({}, 9600);
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    p.Send(BinPos(ZFILE, 0, true));
    // Eighty seconds of name bytes with no frame end.
    for (int i = 0; i < 20; ++i) {
      p.Send(Bytes(8000, 'n'));
      p.Sleep(40);
    }
    p.Drain(50);
  }));
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(rig->op.HasError("Long data packet")) << Transcript();
  EXPECT_TRUE(rig->admission.questions.empty());
  EXPECT_TRUE(EndsWith(line_->b.ReadSoFar(), CancelSequence()));
}

TEST_F(ZReceiver, EscapeDuringDataCancelsAndDatesThePartialFile) {
  sim::LineOptions slow;
  slow.bytesPerSecond = 1000;
  Make(slow);
  Bytes content = sim::RandomBytes(8000, 4);
  rig->keys.PressEscapeAt(sim::Seconds(3));
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("e.bin", "8000", kDate));
    p.Expect(HexPos(ZRPOS, 0));
    Data(p, 0, content);
    p.Drain(50);
  }));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(rig->op.CountMessages("Transfer cancelled from console"), 1);
  Bytes partial = rig->ReadFile("E.Bin");
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), content.size());
  EXPECT_TRUE(std::equal(partial.begin(), partial.end(), content.begin()));
  EXPECT_EQ(DosDateOf("E.Bin"), DosFromUnix(kDate));
  EXPECT_TRUE(EndsWith(line_->b.ReadSoFar(), CancelSequence()));
}

TEST_F(ZReceiver, CarrierLossDuringDataFailsAndKeepsThePartialFile) {
  Bytes content = sim::RandomBytes(20000, 5);
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("h.bin", "20000", kDate));
    p.Expect(HexPos(ZRPOS, 0));
    p.Send(BinPos(ZDATA, 0, true));
    for (size_t at = 0; at < 10240; at += 1024)
      p.Send(Subpacket(Bytes(content.begin() + at, content.begin() + at + 1024), ZCRCG, true));
    p.WaitOutputEmpty();
    p.HangUp();
  }));
  EXPECT_EQ(result, 1);
  Bytes partial = rig->ReadFile("H.Bin");
  EXPECT_GT(partial.size(), 0u);
  EXPECT_EQ(partial.size() % 1024, 0u);
  EXPECT_TRUE(std::equal(partial.begin(), partial.end(), content.begin()));
  EXPECT_EQ(DosDateOf("H.Bin"), DosFromUnix(kDate));
}

// A failed upload once truncated the file of its name that was already
// there; now the new one arrives beside it and replaces it only when whole.
TEST_F(ZReceiver, AFileAlreadyThereIsReplacedOnlyByOneThatArrivedWhole) {
  const Bytes old = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};
  Bytes content = sim::RandomBytes(20000, 5);
  for (bool complete : {false, true}) {
    SCOPED_TRACE(complete ? "complete" : "cut short");
    Make();
    rig->WriteFile("Report.Doc", old);
    ASSERT_TRUE(Run([&](PeerScript& p) {
      p.Expect(Zrinit());
      if (complete) {
        Upload(p, "report.doc", content);
        Finish(p);
        return;
      }
      Offer(p, FileInfo("report.doc", "20000", kDate));
      p.Expect(HexPos(ZRPOS, 0));
      p.Send(BinPos(ZDATA, 0, true));
      for (size_t at = 0; at < 10240; at += 1024)
        p.Send(Subpacket(Bytes(content.begin() + at, content.begin() + at + 1024), ZCRCG, true));
      p.WaitOutputEmpty();
      p.HangUp();
    }));
    EXPECT_EQ(result, complete ? 0 : 1) << Transcript();
    EXPECT_EQ(rig->ReadFile("Report.Doc"), complete ? content : old);
    // Nothing else is left in the directory: no temporary, no partial.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(rig->dir)) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }
}

struct HostileName {
  std::string offered;
  std::string stored;
};

class ZReceiverNames : public ZReceiver, public testing::WithParamInterface<HostileName> {};

TEST_P(ZReceiverNames, FilesStayInsideTheUploadDirectory) {
  const HostileName& c = GetParam();
  std::filesystem::path inner = rig->dir / "up";
  std::filesystem::create_directory(inner);
  ASSERT_TRUE(Run(
      [&](PeerScript& p) {
        p.Expect(Zrinit());
        Upload(p, c.offered, sim::B("payload"));
        Finish(p);
      },
      inner.string() + "/"));
  EXPECT_EQ(result, 0) << Transcript();
  std::vector<std::string> inside, outside;
  for (const auto& e : std::filesystem::recursive_directory_iterator(rig->dir)) {
    if (!e.is_regular_file()) continue;
    (e.path().parent_path() == inner ? inside : outside).push_back(e.path().filename().string());
  }
  EXPECT_EQ(inside, std::vector<std::string>{c.stored});
  EXPECT_TRUE(outside.empty()) << outside[0];
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, ZReceiverNames,
    testing::Values(HostileName{"../escape.txt", "Escape.Txt"},
                    HostileName{"../../../../../../tmp/x.txt", "X.Txt"},
                    HostileName{"/etc/passwd", "Passwd"}, HostileName{"..\\win.ini", "Win.Ini"},
                    HostileName{"c:\\autoexec.bat", "Autoexec.Bat"}, HostileName{"..", "Badzfile.$$$"},
                    HostileName{"", "Badzfile.$$$"}, HostileName{std::string(300, 'z'), "Badzfile.$$$"},
                    HostileName{"tab\there", "Tab_Here"}, HostileName{"my file.txt", "My File.Txt"}),
    [](const testing::TestParamInfo<HostileName>& i) { return "case" + std::to_string(i.index); });

TEST_F(ZReceiver, DirectoryWithoutTrailingSlashStillReceivesInsideIt) {
  std::filesystem::path inner = rig->dir / "in";
  std::filesystem::create_directory(inner);
  ASSERT_TRUE(Run(
      [&](PeerScript& p) {
        p.Expect(Zrinit());
        Upload(p, "a.txt", sim::B("A"));
        Finish(p);
      },
      inner.string()));
  EXPECT_EQ(result, 0) << Transcript();
  EXPECT_TRUE(std::filesystem::exists(inner / "A.Txt"));
  EXPECT_TRUE(rig->op.HasMessage("Received ", inner.string() + "/A.Txt"));
}

TEST_F(ZReceiver, TwoFilesInOneBatch) {
  Bytes one = sim::RandomBytes(10000, 11), two = sim::RandomBytes(1, 12);
  ASSERT_TRUE(Run([&](PeerScript& p) {
    p.Expect(Zrinit());
    Upload(p, "one", one);
    p.Expect(Zrinit());
    Upload(p, "two", two, false);
    Finish(p, false);
  }));
  EXPECT_EQ(result, 0) << Transcript();
  EXPECT_EQ(rig->ReadFile("One"), one);
  EXPECT_EQ(rig->ReadFile("Two"), two);
  EXPECT_EQ(rig->op.CountMessages("Received "), 2);
}

// Random traffic from a sender that means no good: junk, CAN bursts, every
// frame type at random positions, offers of hostile names, data at random
// positions with random frame ends. Whatever comes, the receiver ends in
// bounded time after the line goes quiet, and writes only inside its
// directory.
class ZReceiverChaos : public ZReceiver, public testing::WithParamInterface<uint32_t> {};

TEST_P(ZReceiverChaos, EndsAndStaysInsideItsDirectory) {
  uint32_t state = GetParam() * 2654435761u + 1;
  auto next = [&state](uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  };
  static const char* kNames[] = {"../up.txt", "/etc/x", "..", "", "a\\b", "c:\\d", "ok.bin",
                                 "sub/dir/", "\x01\x1b[2J", "../../../../tmp/evil"};
  Bytes traffic;
  for (int step = 0; step < 60; ++step) {
    bool crc32 = next(2) == 0;
    switch (next(7)) {
      case 0:
        for (uint32_t i = next(300); i > 0; --i) traffic.push_back(static_cast<uint8_t>(next(256)));
        break;
      case 1:
        traffic.insert(traffic.end(), 1 + next(6), CAN);
        break;
      case 2:
        traffic = sim::Cat({traffic, next(2) ? HexPos(static_cast<int>(next(20)), next(100))
                                           : BinPos(static_cast<int>(next(20)), next(100), crc32)});
        break;
      case 3: {
        std::string name = next(3) ? kNames[next(10)] : std::string(next(400), static_cast<char>('a' + next(26)));
        traffic = sim::Cat({traffic, BinPos(ZFILE, 0, crc32),
                            Subpacket(FileInfo(name, std::to_string(next(200)), kDate), ZCRCW, crc32)});
        break;
      }
      case 4: {
        Bytes data(next(300));
        for (auto& b : data) b = static_cast<uint8_t>(next(256));
        static const uint8_t kEnds[] = {ZCRCE, ZCRCG, ZCRCQ, ZCRCW};
        traffic = sim::Cat({traffic, BinPos(ZDATA, next(3) ? 0 : next(500), crc32),
                            Subpacket(data, kEnds[next(4)], crc32)});
        break;
      }
      case 5:
        traffic = sim::Cat({traffic, BinPos(ZEOF, next(200), crc32)});
        break;
      case 6:
        if (next(4) == 0) traffic = sim::Cat({traffic, HexPos(ZFIN, 0), sim::B("OO")});
        break;
    }
  }
  std::filesystem::path inner = rig->dir / "up";
  std::filesystem::create_directory(inner);
  ASSERT_TRUE(Run(
      [&](PeerScript& p) {
        for (size_t at = 0; at < traffic.size(); at += 500) {
          p.Send(Bytes(traffic.begin() + at, traffic.begin() + std::min(traffic.size(), at + 500)));
          p.Sleep(static_cast<uint32_t>(next(30)));
        }
        p.Drain(300);
      },
      inner.string() + "/"));
  EXPECT_TRUE(result == 0 || result == 1) << result;
  for (const auto& e : std::filesystem::recursive_directory_iterator(rig->dir)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(e.path().parent_path(), inner) << e.path();
    } else {
      EXPECT_EQ(e.path(), inner) << e.path();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZReceiverChaos, testing::Range(1u, 41u));


// Escape ends every wait of the receiver within about a second, whatever the
// caller does meanwhile: silence before the offer, silence in the data, a
// lone CAN and silence (the header search waits for more), or stale frames
// behind the position that never stop.
TEST_F(ZReceiver, EscapeEndsEveryWaitWithinASecond) {
  struct Case {
    const char* name;
    std::function<void(PeerScript&)> caller;
  };
  auto offered = [](PeerScript& p) {
    p.Expect(Zrinit());
    Offer(p, FileInfo("w.bin", "9000", kDate));
    p.Expect(HexPos(ZRPOS, 0));
  };
  const Case cases[] = {
      {"silent before the offer", [](PeerScript& p) { p.Drain(200); }},
      {"silent in the data",
       [&](PeerScript& p) {
         offered(p);
         Data(p, 0, sim::B("0123456789"));
         p.Drain(200);
       }},
      {"a lone CAN", [&](PeerScript& p) {
         offered(p);
         p.Send(Bytes{CAN});
         p.Drain(200);
       }},
      {"stale frames without end", [&](PeerScript& p) {
         offered(p);
         Data(p, 0, sim::B("0123456789"));
         for (int i = 0; i < 2000 && p.end().Carrier() && p.end().InputWaiting() == 0; ++i) {
           Data(p, 0, sim::B("0123456789"));
           p.Sleep(1);
         }
         p.Drain(50);
       }},
  };
  for (const Case& c : cases) {
    Make(sim::LineOptions{.bytesPerSecond = 1000, .recordArrivals = true});
    const int64_t key = world.ElapsedUs() + sim::Seconds(3);
    rig->keys.PressEscapeAt(key);
    ASSERT_TRUE(Run([&](PeerScript& p) { c.caller(p); })) << c.name;
    EXPECT_EQ(result, 1) << c.name;
    EXPECT_EQ(rig->op.CountMessages("Transfer cancelled from console"), 1) << c.name;
    // The first CAN of the cancel arrives within a second or so of the key.
    const Bytes& in = line_->b.ReadSoFar();
    const Bytes cans(10, CAN);
    const auto at = std::search(in.begin(), in.end(), cans.begin(), cans.end());
    ASSERT_NE(at, in.end()) << c.name;
    const size_t index = static_cast<size_t>(at - in.begin());
    ASSERT_LT(index, line_->b.ArrivalTimes().size()) << c.name;
    EXPECT_LT(line_->b.ArrivalTimes()[index], key + sim::Seconds(1.5)) << c.name << "\n" << Transcript();
  }
}


// A sender that missed our ZRPOS and now waits for an answer (it ended a
// ZCRCW subpacket, or sent its ZEOF once the ZRPOS should long have reached
// it) is asked again at once, not after the receiver's own timeout.
TEST_F(ZReceiver, SenderThatMissedTheZrposAndWaitsIsAskedAgainAtOnce) {
  const Bytes content = sim::RandomBytes(3000, 12);
  auto part = [&](size_t from, size_t to) { return Bytes(content.begin() + from, content.begin() + to); };
  for (bool zcrcw : {true, false}) {
    Make();
    int64_t waitedFrom = 0, answeredAt = 0;
    ASSERT_TRUE(Run([&](PeerScript& p) {
      p.Expect(Zrinit());
      Offer(p, FileInfo("m.bin", "3000", kDate));
      p.Expect(HexPos(ZRPOS, 0));
      p.Send(BinPos(ZDATA, 0, true));
      p.Send(Subpacket(part(0, 1000), ZCRCG, true));
      Bytes bad = Subpacket(part(1000, 2000), ZCRCG, true);
      bad[10] ^= 0x20;
      p.Send(bad);
      p.Expect(HexPos(ZRPOS, 1000));  // lost on its way, as far as the sender knows
      if (zcrcw) {
        p.Send(Subpacket(part(2000, 3000), ZCRCW, true));
      } else {
        p.Send(Subpacket(part(2000, 3000), ZCRCE, true));
        p.Sleep(30);
        p.Send(BinPos(ZEOF, 3000, true));
      }
      waitedFrom = world.ElapsedUs();
      p.Expect(HexPos(ZRPOS, 1000), 20);
      answeredAt = world.ElapsedUs();
      Data(p, 1000, part(1000, 3000), true);
      p.Send(BinPos(ZEOF, 3000, true));
      Finish(p);
    })) << zcrcw;
    EXPECT_EQ(result, 0) << Transcript();
    EXPECT_LT(answeredAt - waitedFrom, sim::Seconds(1)) << zcrcw;
    EXPECT_EQ(rig->ReadFile("M.Bin"), content);
  }
}

}  // namespace
}  // namespace vn
