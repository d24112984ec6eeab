// The Zmodem sender against a scripted receiver on the simulated line. The
// receiver script speaks through its own ZWire (tested on its own against
// golden bytes), so each test reads as the exchange it checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <cstring>
#include <functional>
#include <memory>

#include "console/calendar.h"
#include "files/text.h"
#include "link/zlink.h"
#include "platform/posix_files.h"
#include "support/sim.h"
#include "zmodem/zconst.h"
#include "zmodem/zsender.h"
#include "zmodem/zsession.h"
#include "zmodem/zwire.h"
#include "zone_guard.h"

namespace vn {
namespace {

using sim::B;
using sim::Bytes;

// Letters only: no byte of the data can look like a header to the script.
Bytes TextBytes(size_t n, uint32_t seed = 3) {
  Bytes out = sim::RandomBytes(n, seed);
  for (auto& b : out) b = static_cast<uint8_t>('a' + b % 26);
  return out;
}

struct Packet {
  int end = 0;  // 168h..16Bh, or the failure code
  Bytes data;
};

// The receiving side, scripted.
class Receiver {
 public:
  Receiver(sim::World& world, sim::LineEnd& end, uint32_t speed)
      : rig(world, end, {.lineSpeed = speed}), link(rig.io, rig.op), wire(link, rig.op, speed) {
    link.ReadTimeout = 100;
    wire.IsReceiver = true;
  }

  void SendHex(int type, uint32_t pos) {
    wire.StoreHeaderPos(pos);
    wire.SendHexHeader(type);
  }
  void SendZrinit(uint8_t flags = CANFDX | CANOVIO | CANFC32) {
    wire.StoreHeaderPos(0);
    wire.TxHdr[ZF0] = flags;
    wire.SendHexHeader(ZRINIT);
  }
  // The next header, skipping noise and frame ends; records its position.
  int Header() {
    for (;;) {
      const int c = wire.ReceiveHeader();
      if (c == -1 || c >= 0x100) continue;
      if (c >= 0) headers.push_back({c, wire.RxPos});
      return c;
    }
  }
  uint32_t Expect(int type) {
    const int c = Header();
    EXPECT_EQ(c, type) << "position " << wire.RxPos;
    return wire.RxPos;
  }
  Packet Subpacket() {
    Packet p;
    p.end = wire.ReceiveSubpacket(buffer, sizeof buffer);
    p.data.assign(buffer, buffer + wire.RxCount);
    return p;
  }
  // Subpackets up to and including the frame's ZCRCE.
  std::vector<Packet> Frame() {
    std::vector<Packet> out;
    for (;;) {
      out.push_back(Subpacket());
      if (out.back().end != GOTCRCG) return out;
    }
  }
  // Handshake: "rz\r", ZRQINIT, answered with ZRINIT.
  void Handshake(uint8_t flags = CANFDX | CANOVIO | CANFC32) {
    Expect(ZRQINIT);
    SendZrinit(flags);
  }
  // ZFILE and its ZFileInfo.
  Bytes Offer() {
    Expect(ZFILE);
    Packet p = Subpacket();
    EXPECT_EQ(p.end, GOTCRCW);
    return p.data;
  }
  // Takes the file from `from` to ZEOF; returns the data.
  Bytes Take(uint32_t from, std::vector<Packet>* packets = nullptr) {
    SendHex(ZRPOS, from);
    EXPECT_EQ(Expect(ZDATA), from);
    Bytes data;
    for (;;) {
      std::vector<Packet> frame = Frame();
      for (auto& p : frame) {
        data.insert(data.end(), p.data.begin(), p.data.end());
        if (packets) packets->push_back(p);
      }
      EXPECT_EQ(frame.back().end, GOTCRCE);
      const int c = Header();
      if (c == ZEOF) break;
      EXPECT_EQ(c, ZDATA);
      if (c != ZDATA) break;
    }
    SendZrinit();
    return data;
  }
  // The closing exchange: ZFIN answered, "OO" expected.
  void Finish() {
    Expect(ZFIN);
    SendHex(ZFIN, 0);
    EXPECT_EQ(link.LinkReadTimed(10), 'O');
    EXPECT_EQ(link.LinkReadTimed(10), 'O');
  }

  sim::ProtocolRig rig;
  ZLink link;
  ZWire wire;
  uint8_t buffer[kZBufferSize];
  std::vector<std::pair<int, uint32_t>> headers;
};

sim::LineOptions Rated(uint32_t bytesPerSecond) {
  sim::LineOptions o;
  o.bytesPerSecond = bytesPerSecond;
  return o;
}

struct SendRig {
  explicit SendRig(uint32_t speed = 19200, sim::LineOptions options = {})
      : line(world.MakeLine(std::move(options))),
        ours(world, line.a, {.lineSpeed = speed}),
        session(ours.env),
        peer(world, line.b, speed) {}

  // Runs the sender calls in one actor and the script in the other.
  void Run(const std::function<void()>& sender, const std::function<void()>& script) {
    ASSERT_TRUE(world.Run({sender, script})) << ours.op.Transcript();
  }
  bool Send(const std::string& path, bool& skipped, bool first) {
    return RunZmodemSend(session, path, skipped, first);
  }

  sim::World world;
  sim::LinePair line;
  sim::ProtocolRig ours;
  ZmodemSession session;
  Receiver peer;
};

// Gives the file at `path` a date (UTC seconds) and permission bits.
void Date(const std::string& path, int64_t unixTime, mode_t mode) {
  const timespec times[2] = {{static_cast<time_t>(unixTime), 0}, {static_cast<time_t>(unixTime), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The offer of the file at `name`: its ZFileInfo.
std::string OfferOf(const std::string& name, mode_t mode, int64_t unixTime, const Bytes& data) {
  SendRig r;
  r.ours.WriteFile(name, data);
  Date(r.ours.Path(name), unixTime, mode);
  bool ok = false, skipped = false;
  Bytes info;
  r.Run([&] { ok = r.Send(r.ours.Path(name), skipped, true); },
        [&] {
          r.peer.Handshake();
          info = r.peer.Offer();
          r.peer.Take(0);
        });
  EXPECT_TRUE(ok);
  return std::string(info.begin(), info.end());
}

int ErrorCount(const sim::RecordingOperator& op) {
  int n = 0;
  for (const auto& rec : op.records()) n += rec.kind == sim::RecordingOperator::Record::Kind::Error;
  return n;
}

// ---------------------------------------------------------------- batches

TEST(ZSender, SendsABatchAndEndsTheSession) {
  SendRig r;
  const Bytes one = sim::RandomBytes(5000, 1);
  const Bytes two = sim::RandomBytes(1, 2);
  r.ours.WriteFile("Report Final.TXT", one);
  r.ours.WriteFile("b.bin", two);
  ztest::ZoneGuard berlin;
  Date(r.ours.Path("Report Final.TXT"), ztest::kOddDate, 0640);
  bool ok1 = false, ok2 = false, ok3 = false, sk1 = true, sk2 = true, sk3 = false;
  Bytes got1, got2, info1;
  r.Run(
      [&] {
        ok1 = r.Send(r.ours.Path("Report Final.TXT"), sk1, true);
        ok2 = r.Send(r.ours.Path("b.bin"), sk2, false);
        ok3 = r.Send("", sk3, false);
      },
      [&] {
        r.peer.Handshake();
        info1 = r.peer.Offer();
        got1 = r.peer.Take(0);
        r.peer.Offer();
        got2 = r.peer.Take(0);
        r.peer.Finish();
      });
  EXPECT_TRUE(ok1 && ok2 && ok3);
  EXPECT_FALSE(sk1 || sk2 || sk3);
  EXPECT_EQ(got1, one);
  EXPECT_EQ(got2, two);
  // The name as it is, its size, its true Unix date, a regular file with
  // its own permission bits.
  using namespace std::string_literals;
  EXPECT_EQ(std::string(info1.begin(), info1.end()), "Report Final.TXT\0" "5000 14524770401 100640\0"s);
  // The line opens with "rz\r" and a hex ZRQINIT.
  const Bytes& out = r.line.a.Written();
  ASSERT_GE(out.size(), 24u);
  EXPECT_EQ(sim::Hex(Bytes(out.begin(), out.begin() + 24)),
            sim::Hex(B("rz\r**\x18" "B00000000000000\r\n\x11")));
  // CRC-32 was offered, so the sender used it.
  EXPECT_TRUE(r.peer.wire.UseCrc32);
  const auto starts = r.ours.op.FileStarts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].letter, '3');
  EXPECT_EQ(starts[0].label, ShownName(r.ours.Path("Report Final.TXT")));
  EXPECT_EQ(starts[0].expectedBytes, 5000);
  EXPECT_EQ(starts[0].idealSeconds, 5000 * 10 / (19200 + 27));
  EXPECT_EQ(starts[0].blockSize, 1024);
  EXPECT_TRUE(r.ours.op.HasMessage("Sent ", ShownName(r.ours.Path("b.bin"))));
  EXPECT_TRUE(r.ours.op.HasMessage("Sending file", ""));
  EXPECT_TRUE(r.ours.op.HasMessage("Waiting for receiver to acknowledge end of file.", ""));
  EXPECT_TRUE(r.ours.op.HasMessage("Session completed", ""));
  EXPECT_EQ(ErrorCount(r.ours.op), 0) << r.ours.op.Transcript();
}

TEST(ZSender, CrcSixteenWhenTheReceiverOffersNoCrc32) {
  SendRig r;
  r.ours.WriteFile("a", TextBytes(3000));
  bool ok = false, skipped = false;
  Bytes got;
  r.Run([&] { ok = r.Send(r.ours.Path("a"), skipped, true); },
        [&] {
          r.peer.Handshake(CANFDX | CANOVIO);
          r.peer.Offer();
          EXPECT_FALSE(r.peer.wire.UseCrc32);
          got = r.peer.Take(0);
        });
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, TextBytes(3000));
  EXPECT_EQ(r.ours.op.FileStarts().at(0).letter, 'Z');
}

struct ShapeCase {
  const char* name;
  size_t size;
  std::vector<size_t> lengths;  // data length of each subpacket
};

TEST(ZSender, SubpacketShapes) {
  const ShapeCase cases[] = {
      {"empty file", 0, {0}},
      {"one byte", 1, {1}},
      {"multiple of the block", 2048, {1024, 1024, 0}},
      {"block and a bit", 1030, {1024, 6}},
  };
  for (const ShapeCase& c : cases) {
    SendRig r;
    r.ours.WriteFile("f", TextBytes(c.size));
    bool ok = false, skipped = false;
    std::vector<Packet> packets;
    int32_t eofAt = -1;
    r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
          [&] {
            r.peer.Handshake();
            r.peer.Offer();
            r.peer.SendHex(ZRPOS, 0);
            EXPECT_EQ(r.peer.Expect(ZDATA), 0);
            packets = r.peer.Frame();
            eofAt = r.peer.Expect(ZEOF);
            r.peer.SendZrinit();
          });
    EXPECT_TRUE(ok) << c.name;
    ASSERT_EQ(packets.size(), c.lengths.size()) << c.name;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].data.size(), c.lengths[i]) << c.name << " #" << i;
      EXPECT_EQ(packets[i].end, i + 1 == packets.size() ? GOTCRCE : GOTCRCG) << c.name << " #" << i;
    }
    EXPECT_EQ(eofAt, static_cast<int32_t>(c.size)) << c.name;
  }
}

// ---------------------------------------------------------------- handshake

TEST(ZSender, AnswersAChallengeWithItsValue) {
  SendRig r;
  bool ok = false, skipped = false;
  r.Run([&] { ok = r.Send("", skipped, true); },
        [&] {
          r.peer.Expect(ZRQINIT);
          r.peer.wire.StoreHeaderPos(static_cast<int32_t>(0xDEADBEEF));
          r.peer.wire.SendHexHeader(ZCHALLENGE);
          EXPECT_EQ(r.peer.Expect(ZACK), static_cast<int32_t>(0xDEADBEEF));
          r.peer.SendZrinit();
          r.peer.Finish();
        });
  EXPECT_TRUE(ok);
  // The ZACK went out as a hex header (no XON after it).
  const std::string out(r.line.a.Written().begin(), r.line.a.Written().end());
  EXPECT_NE(out.find("**\x18" "B03efbeadde"), std::string::npos);
}

TEST(ZSender, FirstCallWithEmptyPathIsHandshakeAndZfin) {
  SendRig r;
  bool ok = false, skipped = false;
  r.Run([&] { ok = r.Send("", skipped, true); },
        [&] {
          r.peer.Handshake();
          r.peer.Finish();
        });
  EXPECT_TRUE(ok);
  EXPECT_FALSE(skipped);
  EXPECT_EQ(r.peer.headers.size(), 2u);
}

TEST(ZSender, HandshakeGivesUpAfterTwentySeconds) {
  SendRig r;
  bool ok = true, skipped = false;
  r.Run([&] { ok = r.Send("", skipped, true); }, [&] { r.peer.Expect(ZRQINIT); });
  EXPECT_FALSE(ok);
  EXPECT_GE(r.ours.op.CountMessages("Synchronizing with receiver"), 1);
  EXPECT_GE(r.world.ElapsedUs(), sim::Seconds(20));
  EXPECT_LE(r.world.ElapsedUs(), sim::Seconds(30));
  // The cancel sequence closes the attempt.
  const Bytes& out = r.line.a.Written();
  ASSERT_GE(out.size(), 10u);
  EXPECT_EQ(Bytes(out.end() - 10, out.end()), Bytes(10, BS));
}

TEST(ZSender, EndSessionStopsOnCancel) {
  SendRig r;
  bool ok = false, skipped = false;
  r.Run([&] { ok = r.Send("", skipped, true); },
        [&] {
          r.peer.Handshake();
          r.peer.Expect(ZFIN);
          r.peer.rig.end.WriteBlock(Bytes(5, CAN).data(), 5);
        });
  EXPECT_TRUE(ok);
  const Bytes& out = r.line.a.Written();
  EXPECT_NE(out.back(), 'O');
}

// ---------------------------------------------------------------- offering

// A ZRINIT that crossed the offer (one answering an earlier ZRQINIT, or the
// receiver's own first one) brings no second offer: the answer to the first
// is on its way, and a second would bring a second ZRPOS that restarts the
// data. One sent after the receiver's own timeout (it never got the offer)
// is answered with the offer at once.
TEST(ZSender, ZrinitToZfileOffersAgainOnlyAfterTheReceiversTimeout) {
  for (uint32_t pauseTenths : {0u, 50u}) {
    SendRig r;
    r.ours.WriteFile("f", TextBytes(100));
    bool ok = false, skipped = false;
    Bytes got;
    int64_t zrinitAt = 0, reofferedAt = 0;
    r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
          [&] {
            r.peer.Handshake();
            r.peer.Offer();
            r.world.SleepUs(sim::Tenths(pauseTenths));
            r.peer.SendZrinit();
            zrinitAt = r.world.ElapsedUs();
            if (pauseTenths > 0) {
              r.peer.Offer();  // offered again
              reofferedAt = r.world.ElapsedUs();
            } else {
              r.world.SleepUs(sim::Tenths(5));
            }
            got = r.peer.Take(0);
          });
    EXPECT_TRUE(ok) << pauseTenths;
    EXPECT_EQ(got, TextBytes(100)) << pauseTenths;
    int zfiles = 0;
    for (auto& h : r.peer.headers) zfiles += h.first == ZFILE;
    EXPECT_EQ(zfiles, pauseTenths > 0 ? 2 : 1) << pauseTenths;
    if (pauseTenths > 0) {
      EXPECT_LT(reofferedAt - zrinitAt, sim::Seconds(1));
    }
  }
}

TEST(ZSender, ZrinitWithAHeaderBehindItIsNotAnsweredWithZfile) {
  SendRig r;
  r.ours.WriteFile("f", TextBytes(100));
  bool ok = false, skipped = false;
  Bytes got;
  r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
        [&] {
          r.peer.Handshake();
          r.peer.Offer();
          r.peer.SendZrinit();
          got = r.peer.Take(0);  // the ZRPOS is already behind the ZRINIT
        });
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, TextBytes(100));
  int zfiles = 0;
  for (auto& h : r.peer.headers) zfiles += h.first == ZFILE;
  EXPECT_EQ(zfiles, 1);
}

TEST(ZSender, ReceiverAnswersToTheOffer) {
  struct Case {
    int answer;
    bool ok;
    bool skipped;
    const char* message;
    const char* detail;
  };
  const Case cases[] = {
      {ZSKIP, true, true, "Receiver requested to skip ", "F.dat"},
      {ZABORT, false, false, "Receiver requested to abort session", ""},
      {ZFERR, false, false, "Receiver requested to abort session", ""},
  };
  for (const Case& c : cases) {
    SendRig r;
    r.ours.WriteFile("F.dat", TextBytes(100));
    bool ok = !c.ok, skipped = !c.skipped;
    r.Run([&] { ok = r.Send(r.ours.Path("F.dat"), skipped, true); },
          [&] {
            r.peer.Handshake();
            r.peer.Offer();
            r.peer.SendHex(c.answer, 0);
          });
    EXPECT_EQ(ok, c.ok) << c.answer;
    EXPECT_EQ(skipped, c.skipped) << c.answer;
    EXPECT_TRUE(r.ours.op.HasMessage(c.message, c.detail)) << r.ours.op.Transcript();
  }
}

TEST(ZSender, UnansweredOfferCancelsAfterThirtySeconds) {
  SendRig r;
  r.ours.WriteFile("f", TextBytes(100));
  bool ok = true, skipped = true;
  int offers = 0;
  r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
        [&] {
          r.peer.Handshake();
          for (;;) {
            const int c = r.peer.Header();
            if (c == ZFILE) ++offers;
            if (c == ZCAN || c < 0) break;
          }
        });
  EXPECT_FALSE(ok);
  EXPECT_FALSE(skipped);  // the file was offered
  EXPECT_GE(offers, 2);
}

TEST(ZSender, ResumesFromTheAskedPosition) {
  SendRig r;
  const Bytes content = TextBytes(5000);
  r.ours.WriteFile("f", content);
  bool ok = false, skipped = false;
  Bytes got;
  r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
        [&] {
          r.peer.Handshake();
          r.peer.Offer();
          got = r.peer.Take(3000);
        });
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, Bytes(content.begin() + 3000, content.end()));
  EXPECT_TRUE(r.ours.op.HasMessage("Resuming from ", "3000"));
  EXPECT_EQ(r.ours.op.FileStarts().at(0).bytes, 3000);
}

TEST(ZSender, RefusedFiles) {
  // Missing: the batch ends.
  {
    SendRig r;
    bool ok = true, skipped = false;
    r.Run([&] { ok = r.Send(r.ours.Path("Missing"), skipped, false); }, [] {});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(r.ours.op.HasError("Unable to open ", ShownName(r.ours.Path("Missing"))));
  }
  // A directory is no file: skipped.
  {
    SendRig r;
    std::filesystem::create_directory(r.ours.dir / "sub");
    bool ok = false, skipped = false;
    r.Run([&] { ok = r.Send(r.ours.Path("sub"), skipped, false); }, [] {});
    EXPECT_TRUE(ok);
    EXPECT_TRUE(skipped);
    EXPECT_TRUE(r.ours.op.HasError("File is a device, skipped ", ShownName(r.ours.Path("sub"))));
  }
  // 4 GiB would wrap the wire's 32-bit positions: refused before the offer.
  {
    SendRig r;
    r.ours.WriteFile("big", {});
    std::filesystem::resize_file(r.ours.dir / "big", uint64_t{1} << 32);
    bool ok = false, skipped = false;
    r.Run([&] { ok = r.Send(r.ours.Path("big"), skipped, false); }, [] {});
    EXPECT_TRUE(ok);
    EXPECT_TRUE(skipped);
    EXPECT_TRUE(r.ours.op.HasError("File too large, skipped ", ShownName(r.ours.Path("big"))));
    EXPECT_TRUE(r.line.a.Written().empty());
  }
}

// Offered names are the file's own name, byte for byte (UTF-8 included);
// dates are true Unix time whatever the zone; the mode is the file's own
// permission bits as a regular file, never set-id or sticky bits.
TEST(ZSender, OfferCarriesTheFilesOwnNameDateAndMode) {
  using namespace std::string_literals;
  ztest::ZoneGuard berlin;
  struct Case {
    const char* name;
    mode_t mode;
    int64_t date;
    const char* fields;  // size, date, mode
  } cases[] = {
      {"B\xc3\xa4r.TXT", 0640, ztest::kOddDate, "3 14524770401 100640"},
      {"\xce\xa9mega \xce\xb1\xce\xb2.txt", 0755, ztest::kSummerDate, "3 14640477043 100755"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.Doc", 0600, ztest::kOddDate, "3 14524770401 100600"},
      {"\xf0\x9f\x98\x80.bin", 04755, ztest::kOddDate, "3 14524770401 100755"},
      {"README", 0444, ztest::kOddDate, "3 14524770401 100444"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OfferOf(c.name, c.mode, c.date, sim::B("abc")), c.name + "\0"s + c.fields + "\0"s);
  }
}

TEST(ZSender, HostPathIsUsedAsWritten) {
  SendRig r;
  std::filesystem::create_directory(r.ours.dir / "UP");
  r.ours.WriteFile("UP/MiXeD.Bin", TextBytes(10));
  bool ok = false, skipped = false;
  Bytes info, got;
  r.Run([&] { ok = r.Send(r.ours.Path("UP/MiXeD.Bin"), skipped, true); },
        [&] {
          r.peer.Handshake();
          info = r.peer.Offer();
          got = r.peer.Take(0);
        });
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data())), "MiXeD.Bin");
  EXPECT_EQ(got, TextBytes(10));
}

// A file that never ends: every read fills the buffer, as a log that keeps
// growing would.
class EndlessFile : public FileServices {
 public:
  int FileOpen(const std::string& p, uint8_t m) override { return real_->FileOpen(p, m); }
  int FileCreate(const std::string& p, uint16_t a) override { return real_->FileCreate(p, a); }
  int FileClose(int h) override { return real_->FileClose(h); }
  int32_t FileRead(int, void* buffer, uint32_t count) override {
    std::memset(buffer, 'g', count);
    return static_cast<int32_t>(count);
  }
  int32_t FileWrite(int h, const void* b, uint32_t c) override { return real_->FileWrite(h, b, c); }
  int64_t FileSeek(int h, int64_t p, int m) override { return real_->FileSeek(h, p, m); }
  int64_t FileSizeByHandle(int h) override { return real_->FileSizeByHandle(h); }
  int FileDelete(const std::string& p) override { return real_->FileDelete(p); }
  int FileCreateNew(const std::string& p) override { return real_->FileCreateNew(p); }
  int FileRename(const std::string& f, const std::string& t) override { return real_->FileRename(f, t); }
  int SetFileUnixTime(int h, int64_t t) override { return real_->SetFileUnixTime(h, t); }
  int IsDevice(int h) override { return real_->IsDevice(h); }
  int SetFileTime(int h, uint32_t t) override { return real_->SetFileTime(h, t); }
  bool FindFile(const std::string& p, uint8_t m, FoundFile& f) override { return real_->FindFile(p, m, f); }
  int64_t FreeSpace(const std::string& p) override { return real_->FreeSpace(p); }

 private:
  std::unique_ptr<FileServices> real_ = MakePosixFileServices();
};

// The largest file the wire carries (a sparse one of 4 GiB - 1): offered
// with its whole size and, asked for its last bytes, sent to its end.
TEST(ZSender, LargestFileIsOfferedAndSentToItsEnd) {
  SendRig r;
  r.ours.WriteFile("huge", {});
  const uint64_t size = 0xFFFFFFFFu;
  std::filesystem::resize_file(r.ours.dir / "huge", size);
  bool ok = false, skipped = true;
  Bytes info, got;
  r.Run([&] { ok = r.Send(r.ours.Path("huge"), skipped, true); },
        [&] {
          r.peer.Handshake();
          info = r.peer.Offer();
          got = r.peer.Take(0xFFFFFFFFu - 10);
        });
  EXPECT_TRUE(ok) << r.ours.op.Transcript();
  EXPECT_FALSE(skipped);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data()) + 5).substr(0, 11), "4294967295 ");
  EXPECT_EQ(got, Bytes(10, 0));
  ASSERT_FALSE(r.peer.headers.empty());
  EXPECT_EQ(r.peer.headers.back(), (std::pair<int, uint32_t>{ZEOF, 0xFFFFFFFFu}));
  EXPECT_EQ(r.ours.op.LastProgress()->bytes, int64_t{0xFFFFFFFF});
}

TEST(ZSender, FileGrownPastFourGigabytesEndsTheFile) {
  EndlessFile files;
  sim::World world;
  sim::LinePair line = world.MakeLine();
  sim::ProtocolRig ours(world, line.a, {.lineSpeed = 19200, .files = &files});
  ZmodemSession session(ours.env);
  Receiver peer(world, line.b, 19200);
  ours.WriteFile("grow", TextBytes(10));
  const uint32_t near = 0xFFFFFFFFu - 1500;
  bool ok = true, skipped = false;
  int last = 0;
  std::vector<Packet> packets;
  ASSERT_TRUE(world.Run({[&] { ok = RunZmodemSend(session, ours.Path("grow"), skipped, true); },
                         [&] {
                           peer.Handshake();
                           peer.Offer();
                           peer.SendHex(ZRPOS, near);
                           EXPECT_EQ(peer.Expect(ZDATA), near);
                           packets.push_back(peer.Subpacket());
                           while ((last = peer.Header()) >= 0 && last != ZCAN) {
                           }
                         }}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(last, ZCAN);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].data.size(), 1024u);
  EXPECT_EQ(ours.op.LastProgress()->bytes, int64_t{near} + 1024);
}

// ---------------------------------------------------------------- data phase

// 115200 bits per second with a small driver buffer: the sender is still
// streaming when the script answers.
sim::LineOptions Streaming() {
  sim::LineOptions o = Rated(11520);
  o.outputCapacity = 2048;
  return o;
}

TEST(ZSender, ZrposDuringDataRestartsAndHalves) {
  struct Case {
    int32_t rpos;
    size_t nextLength;
  };
  for (const Case c : {Case{0, 1024}, Case{2048, 512}}) {
    SendRig r(19200, Streaming());
    const Bytes content = TextBytes(40000);
    r.ours.WriteFile("f", content);
    bool ok = false, skipped = false;
    Bytes got;
    std::vector<Packet> after;
    r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
          [&] {
            r.peer.Handshake();
            r.peer.Offer();
            r.peer.SendHex(ZRPOS, 0);
            r.peer.Expect(ZDATA);
            for (int i = 0; i < 4; ++i) r.peer.Subpacket();
            got = r.peer.Take(c.rpos, &after);
          });
    EXPECT_TRUE(ok) << r.ours.op.Transcript();
    EXPECT_EQ(got, Bytes(content.begin() + c.rpos, content.end()));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].data.size(), c.nextLength) << c.rpos;
    EXPECT_TRUE(r.ours.op.HasError("Resending from ", std::to_string(c.rpos)));
  }
}

TEST(ZSender, BlockLengthHalvesToThirtyTwoAndRamps) {
  // 600 bps: BlockRampBytes is 512. A small driver buffer keeps the sender
  // from running ahead, so each restart is seen after one subpacket.
  sim::LineOptions o = Streaming();
  o.outputCapacity = 64;
  SendRig r(600, o);
  const Bytes content = TextBytes(30000);
  r.ours.WriteFile("f", content);
  bool ok = false, skipped = false;
  std::vector<Packet> tail;
  std::vector<int> shown;
  r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
        [&] {
          r.peer.Handshake();
          r.peer.Offer();
          r.peer.SendHex(ZRPOS, 0);
          r.peer.Expect(ZDATA);
          // Restarts at new positions, each asked as soon as the frame
          // starts: the length halves each time and stops at 32.
          for (int32_t pos = 100; pos <= 1200; pos += 100) {
            r.peer.SendHex(ZRPOS, pos);
            EXPECT_EQ(r.peer.Expect(ZDATA), pos);
          }
          r.peer.Take(1300, &tail);
        });
  EXPECT_TRUE(ok) << r.ours.op.Transcript();
  EXPECT_EQ(r.ours.op.CountErrors("Resending from "), 13);
  // From 32, more than 512 div 32 = 16 good subpackets double it, so 17 go
  // out at 32; then more than 8 at 64, 4 at 128, 2 at 256, 1 at 512.
  std::vector<size_t> expect;
  for (auto [count, length] : {std::pair{17, 32}, {9, 64}, {5, 128}, {3, 256}, {2, 512}, {3, 1024}})
    expect.insert(expect.end(), static_cast<size_t>(count), static_cast<size_t>(length));
  std::vector<size_t> lengths;
  for (size_t i = 0; i < tail.size() && i < expect.size(); ++i) lengths.push_back(tail[i].data.size());
  EXPECT_EQ(lengths, expect) << r.ours.op.Transcript();
}

TEST(ZSender, TenRepeatedZrposAbortNineDoNot) {
  for (int repeats : {9, 10}) {
    SendRig r(19200, Streaming());
    const Bytes content = TextBytes(20000);
    r.ours.WriteFile("f", content);
    bool ok = repeats == 10, skipped = false;
    Bytes got;
    r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
          [&] {
            r.peer.Handshake();
            r.peer.Offer();
            r.peer.SendHex(ZRPOS, 0);
            for (int i = 0; i < repeats; ++i) {
              r.peer.Expect(ZDATA);
              r.peer.Subpacket();
              r.peer.SendHex(ZRPOS, 0);
            }
            if (repeats == 10) {
              while (r.peer.Header() >= 0) {
              }
              return;
            }
            EXPECT_EQ(r.peer.Expect(ZDATA), 0);
            // From here the file flows as usual.
            for (;;) {
              auto frame = r.peer.Frame();
              for (auto& p : frame) got.insert(got.end(), p.data.begin(), p.data.end());
              if (r.peer.Header() == ZEOF) break;
            }
            r.peer.SendZrinit();
          });
    const bool aborted = r.ours.op.HasError("Transfer aborted due to too many errors.", "");
    EXPECT_EQ(aborted, repeats == 10) << repeats;
    EXPECT_EQ(ok, repeats == 9) << repeats;
    if (repeats == 9) {
      EXPECT_EQ(got, content);
      // ZRPOS at 0 never halves: every progress shows 1024 but the short last one.
      for (const auto& rec : r.ours.op.records()) {
        if (rec.kind == sim::RecordingOperator::Record::Kind::Progress) {
          EXPECT_TRUE(rec.blockSize == 1024 || rec.blockSize == 20000 % 1024) << rec.blockSize;
        }
      }
    }
  }
}

TEST(ZSender, ZrposAnsweringZeofRestartsThere) {
  SendRig r;
  const Bytes content = TextBytes(5000);
  r.ours.WriteFile("f", content);
  bool ok = false, skipped = false;
  Bytes first, again;
  r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
        [&] {
          r.peer.Handshake();
          r.peer.Offer();
          r.peer.SendHex(ZRPOS, 0);
          r.peer.Expect(ZDATA);
          for (auto& p : r.peer.Frame()) first.insert(first.end(), p.data.begin(), p.data.end());
          EXPECT_EQ(r.peer.Expect(ZEOF), 5000);
          again = r.peer.Take(1000);
        });
  EXPECT_TRUE(ok);
  EXPECT_EQ(first, content);
  EXPECT_EQ(again, Bytes(content.begin() + 1000, content.end()));
  EXPECT_EQ(r.ours.op.CountErrors("Resending from "), 0);
}

TEST(ZSender, ZeofAnswers) {
  struct Case {
    const char* name;
    std::function<void(Receiver&)> answer;
    bool ok;
  };
  const Case cases[] = {
      {"ZACK then ZRINIT",
       [](Receiver& p) {
         p.SendHex(ZACK, 0);
         EXPECT_EQ(p.Expect(ZEOF), 100);
         p.SendZrinit();
       },
       true},
      {"four garbled then ZRINIT",
       [](Receiver& p) {
         for (int i = 0; i < 4; ++i) {
           p.SendHex(ZCOMMAND, 0);  // not an expected answer: ZNAK
           p.Expect(ZNAK);
         }
         p.SendZrinit();
       },
       true},
      // Both already here when the sender reads the first: the ZRINIT
      // behind the damaged header is not thrown away with it.
      {"garbled with ZRINIT right behind",
       [](Receiver& p) {
         p.SendHex(ZCOMMAND, 0);
         p.SendZrinit();
       },
       true},
      {"five garbled",
       [](Receiver& p) {
         for (int i = 0; i < 5; ++i) {
           p.SendHex(ZCOMMAND, 0);
           if (i < 4) p.Expect(ZNAK);
         }
       },
       false},
      {"ZFIN", [](Receiver& p) { p.SendHex(ZFIN, 0); }, false},
      {"ZCAN", [](Receiver& p) { p.rig.end.WriteBlock(Bytes(5, CAN).data(), 5); }, false},
  };
  for (const Case& c : cases) {
    SendRig r;
    r.ours.WriteFile("f", TextBytes(100));
    bool ok = !c.ok, skipped = false;
    r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
          [&] {
            r.peer.Handshake();
            r.peer.Offer();
            r.peer.SendHex(ZRPOS, 0);
            r.peer.Expect(ZDATA);
            r.peer.Frame();
            EXPECT_EQ(r.peer.Expect(ZEOF), 100);
            c.answer(r.peer);
          });
    EXPECT_EQ(ok, c.ok) << c.name << "\n" << r.ours.op.Transcript();
  }
}

// A ZRINIT while data flows is a receiver that started over (or one that
// lost its place): never a file that arrived. The file is offered again,
// and a receiver that keeps starting over ends it as a failure.
TEST(ZSender, ZrinitDuringDataOffersTheFileAgainAndIsNeverSent) {
  for (int restarts : {1, 3}) {
    SendRig r(19200, Streaming());
    const Bytes content = TextBytes(40000);
    r.ours.WriteFile("f", content);
    bool ok = restarts != 1, skipped = true;
    int offers = 0;
    Bytes got;
    r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
          [&] {
            r.peer.Handshake();
            for (int i = 0; i < restarts; ++i) {
              r.peer.Offer();
              ++offers;
              r.peer.SendHex(ZRPOS, 0);
              r.peer.Expect(ZDATA);
              r.peer.Subpacket();
              r.peer.SendZrinit();
              // The rest of the frame, up to its end.
              while (r.peer.Subpacket().end == GOTCRCG) {
              }
            }
            if (restarts == 1) {
              r.peer.Offer();
              ++offers;
              got = r.peer.Take(0);
            }
          });
    EXPECT_EQ(ok, restarts == 1) << restarts << "\n" << r.ours.op.Transcript();
    EXPECT_EQ(offers, restarts == 1 ? 2 : 3);
    EXPECT_FALSE(skipped);
    EXPECT_EQ(r.ours.op.CountMessages("Sent "), restarts == 1 ? 1 : 0);
    if (restarts == 1) {
      EXPECT_EQ(got, content);
    }
  }
}

// The receiver takes the offer from the start and the first subpacket,
// then skips the file.
void SkipAfterFirstSubpacket(Receiver& peer) {
  peer.Handshake();
  peer.Offer();
  peer.SendHex(ZRPOS, 0);
  peer.Expect(ZDATA);
  peer.Subpacket();
  peer.SendHex(ZSKIP, 0);
}

TEST(ZSender, ZskipDuringDataSkips) {
  SendRig r(19200, Streaming());
  r.ours.WriteFile("f", TextBytes(40000));
  bool ok = false, skipped = false;
  r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); }, [&] { SkipAfterFirstSubpacket(r.peer); });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(skipped);
}

// The transfer time handed to the window, for a 3 GB file at every speed a
// host may declare: the raw line time in 64 bits (it was held to 16 bits,
// and an unknown speed was reckoned as 65535 bit/s), none when unknown.
TEST(ZSender, TransferTimeOfThreeGigabytesAtEverySpeed) {
  const struct {
    uint32_t speed;
    int64_t idealSeconds;
  } cases[] = {{0, -1}, {300, 91'743'119}, {115'200, 260'355}, {4'000'000, 7'499}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    SendRig r(c.speed, Streaming());
    r.ours.WriteFile("disk.img", {});
    std::filesystem::resize_file(r.ours.dir / "disk.img", 3'000'000'000u);
    bool ok = false, skipped = false;
    r.Run([&] { ok = r.Send(r.ours.Path("disk.img"), skipped, true); }, [&] { SkipAfterFirstSubpacket(r.peer); });
    EXPECT_TRUE(skipped);
    const auto starts = r.ours.op.FileStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].expectedBytes, 3'000'000'000);
    EXPECT_EQ(starts[0].idealSeconds, c.idealSeconds);
  }
}

// A file whose length is a multiple of the block ends in an empty
// subpacket; the block size shown at the end is the block length, not the
// 0 bytes of that subpacket.
TEST(ZSender, EmptyClosingSubpacketShowsTheBlockLength) {
  SendRig r;
  r.ours.WriteFile("f", TextBytes(2048));
  bool ok = false, skipped = false;
  r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
        [&] {
          r.peer.Handshake();
          r.peer.Offer();
          r.peer.Take(0);
        });
  EXPECT_TRUE(ok);
  ASSERT_NE(r.ours.op.LastProgress(), nullptr);
  EXPECT_EQ(r.ours.op.LastProgress()->bytes, 2048);
  EXPECT_EQ(r.ours.op.LastProgress()->blockSize, 1024);
}

TEST(ZSender, EscapeCancelsTheTransfer) {
  SendRig r(19200, Streaming());
  r.ours.WriteFile("f", TextBytes(60000));
  r.ours.keys.PressEscapeAt(sim::Seconds(2));
  bool ok = true, skipped = false;
  int last = 0;
  r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
        [&] {
          r.peer.Handshake();
          r.peer.Offer();
          r.peer.SendHex(ZRPOS, 0);
          r.peer.Expect(ZDATA);
          while ((last = r.peer.Header()) >= 0 && last != ZCAN) {
          }
        });
  EXPECT_FALSE(ok);
  EXPECT_EQ(last, ZCAN);
  EXPECT_EQ(r.ours.op.CountMessages("Transfer cancelled from console"), 1);
  EXPECT_LT(r.ours.op.LastProgress()->bytes, 60000);
}

TEST(ZSender, CarrierLossEndsTheFile) {
  SendRig r(19200, Streaming());
  r.ours.WriteFile("f", TextBytes(60000));
  r.line.a.DropCarrierAt(sim::Seconds(2));
  bool ok = true, skipped = false, again = true;
  r.Run(
      [&] {
        ok = r.Send(r.ours.Path("f"), skipped, true);
        again = r.Send("", skipped, false);  // no carrier: false at once
      },
      [&] {
        r.peer.Handshake();
        r.peer.Offer();
        r.peer.SendHex(ZRPOS, 0);
        while (r.peer.Header() >= 0) {
        }
      });
  EXPECT_FALSE(ok);
  EXPECT_FALSE(again);
}

TEST(ZSender, CorruptedLineStillDeliversTheFile) {
  // A real receiver: asks again with ZRPOS at its position after a bad
  // subpacket, as the receiving side does.
  sim::LineOptions o = Streaming();
  o.faultAtoB = sim::CorruptOneIn(3000, 5);
  SendRig r(19200, o);
  const Bytes content = sim::RandomBytes(100000, 8);
  r.ours.WriteFile("f", content);
  bool ok = false, skipped = false;
  Bytes got;
  r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
        [&] {
          Receiver& p = r.peer;
          int c;
          while ((c = p.Header()) != ZRQINIT && c >= 0) {
          }
          p.SendZrinit();
          while ((c = p.Header()) != ZFILE && c >= 0) {
          }
          while (p.Subpacket().end != GOTCRCW) {
            p.Header();
          }
          p.SendHex(ZRPOS, 0);
          int32_t pos = 0;
          for (int guard = 0; guard < 2000; ++guard) {
            c = p.Header();
            if (c == ZDATA && p.wire.RxPos == static_cast<uint32_t>(pos)) {
              for (;;) {
                Packet k = p.Subpacket();
                if (k.end < GOTCRCE || k.end > GOTCRCW) {
                  p.SendHex(ZRPOS, pos);
                  break;
                }
                got.insert(got.end(), k.data.begin(), k.data.end());
                pos += static_cast<int32_t>(k.data.size());
                if (k.end == GOTCRCE) break;
              }
            } else if (c == ZEOF && p.wire.RxPos == static_cast<uint32_t>(pos)) {
              p.SendZrinit();
              return;
            } else if (c == -2 || c == ZDATA) {
              p.SendHex(ZRPOS, pos);
            }
          }
          ADD_FAILURE() << "no end";
        });
  EXPECT_TRUE(ok) << r.ours.op.Transcript();
  EXPECT_EQ(got, content);
}


// A receiver on a line with delay that asked twice for one position before
// our restart reached it (a second ZRPOS for the stale data behind the
// first): one restart, and
// the frame it started is not cut by a second. A ZRPOS that answers the
// restart is honoured as always (TenRepeatedZrposAbortNineDoNot).
TEST(ZSender, ZrposRepeatedBeforeTheRestartArrivedIsPassedOver) {
  for (int64_t delayMs : {100, 300}) {
    sim::LineOptions o = Streaming();
    o.latencyUs = sim::Ms(delayMs);
    SendRig r(65535, o);
    const Bytes content = TextBytes(60000);
    r.ours.WriteFile("f", content);
    bool ok = false, skipped = false;
    Bytes got;
    int frames = 0;
    r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
          [&] {
            r.peer.Handshake();
            r.peer.Offer();
            r.peer.SendHex(ZRPOS, 0);
            r.peer.Expect(ZDATA);
            for (int i = 0; i < 3; ++i) r.peer.Subpacket();
            r.peer.SendHex(ZRPOS, 2048);
            r.peer.Subpacket();  // stale data, read as garbage
            r.peer.SendHex(ZRPOS, 2048);
            for (;;) {
              const int c = r.peer.Header();
              if (c == ZEOF || c < 0) break;
              if (c != ZDATA || r.peer.wire.RxPos != 2048u + static_cast<uint32_t>(got.size())) continue;
              ++frames;
              for (auto& p : r.peer.Frame()) got.insert(got.end(), p.data.begin(), p.data.end());
            }
            r.peer.SendZrinit();
          });
    EXPECT_TRUE(ok) << delayMs << "\n" << r.ours.op.Transcript();
    EXPECT_EQ(got, Bytes(content.begin() + 2048, content.end())) << delayMs;
    EXPECT_EQ(frames, 1) << delayMs;
    EXPECT_EQ(r.ours.op.CountErrors("Resending from "), 1) << delayMs;
  }
}

// A receiver that announces a buffer (ZRINIT ZP0/ZP1) cannot take a stream:
// it gets that many bytes, the last subpacket a ZCRCW, and nothing more
// until its ZACK. One that announces 0 gets the usual stream.
TEST(ZSender, ReceiverBufferSizeIsHonouredWithZcrcw) {
  for (uint16_t announced : {0, 2048, 1500}) {
    SendRig r(19200, Streaming());
    const Bytes content = TextBytes(10000);
    r.ours.WriteFile("f", content);
    bool ok = false, skipped = false;
    Bytes got;
    std::vector<size_t> acknowledgedAt;
    bool quietWhileWriting = true;
    r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
          [&] {
            Receiver& p = r.peer;
            p.Expect(ZRQINIT);
            p.wire.StoreHeaderPos(announced);
            p.wire.TxHdr[ZF0] = CANFDX | CANFC32;
            p.wire.SendHexHeader(ZRINIT);
            p.Offer();
            p.SendHex(ZRPOS, 0);
            for (;;) {
              const int c = p.Header();
              if (c == ZEOF || c < 0) break;
              ASSERT_EQ(c, ZDATA);
              EXPECT_EQ(p.wire.RxPos, static_cast<int32_t>(got.size()));
              for (;;) {
                Packet k = p.Subpacket();
                got.insert(got.end(), k.data.begin(), k.data.end());
                if (k.end == GOTCRCW) {
                  // The sender waits: nothing comes while we "write" but the
                  // XON that follows a ZCRCW subpacket.
                  p.rig.world.SleepUs(sim::Seconds(2));
                  quietWhileWriting = quietWhileWriting && p.rig.end.InputWaiting() + p.link.Buffered() <= 1;
                  acknowledgedAt.push_back(got.size());
                  p.SendHex(ZACK, static_cast<int32_t>(got.size()));
                }
                if (k.end != GOTCRCG) break;
              }
            }
            p.SendZrinit();
          });
    EXPECT_TRUE(ok) << announced << "\n" << r.ours.op.Transcript();
    EXPECT_EQ(got, content) << announced;
    EXPECT_TRUE(quietWhileWriting) << announced;
    std::vector<size_t> expected;
    for (size_t at = announced; announced != 0 && at < content.size(); at += announced) expected.push_back(at);
    EXPECT_EQ(acknowledgedAt, expected) << announced;
  }
}

// The receiver's ZRINIT after our ZEOF means the file arrived only when the
// ZEOF stood at the size we announced: a file cut short while it was sent
// (a log rotated away under us) is not reported as sent.
TEST(ZSender, FileThatShrankWhileSentIsNotSent) {
  SendRig r(19200, Streaming());
  r.ours.WriteFile("f", TextBytes(1 << 20));
  bool ok = true, skipped = false;
  int32_t eofAt = 0;
  r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
        [&] {
          r.peer.Handshake();
          r.peer.Offer();
          r.peer.SendHex(ZRPOS, 0);
          r.peer.Expect(ZDATA);
          r.peer.Subpacket();
          std::filesystem::resize_file(r.ours.dir / "f", 3000);
          int c;
          while ((c = r.peer.Header()) != ZEOF && c >= 0) {
          }
          eofAt = r.peer.wire.RxPos;
          r.peer.SendZrinit();
        });
  EXPECT_LT(eofAt, 1 << 20);
  EXPECT_FALSE(ok);
  EXPECT_EQ(r.ours.op.CountMessages("Sent "), 0);
  EXPECT_TRUE(r.ours.op.HasError("File changed size while it was sent ", ShownName(r.ours.Path("f"))))
      << r.ours.op.Transcript();
}

// ---------------------------------------------------------------- endless junk

// A receiver that answers with nothing useful, for ever: every loop of the
// sender that waits for an answer ends within its limits.
TEST(ZSender, EndlessJunkFromTheReceiverEndsEveryWait) {
  Bytes damaged = sim::Cat({B("**"), {ZDLE}, B("B0900000000ffff\r\n")});
  struct Case {
    const char* name;
    bool fromTheStart;  // junk while data flows, not only after ZEOF
    std::function<void(Receiver&)> junk;
  };
  const Case cases[] = {
      {"ZACK for every ZEOF", false, [](Receiver& p) { p.SendHex(ZACK, 0); }},
      {"damaged headers", false, [&](Receiver& p) { p.rig.end.WriteBlock(damaged.data(), damaged.size()); }},
      {"pads and noise", false,
       [](Receiver& p) {
         const Bytes noise = sim::Cat({B("**"), {ZDLE}, B("Bq*x"), {CAN}, B("y*")});
         p.rig.end.WriteBlock(noise.data(), noise.size());
       }},
      {"damaged headers during the data", true,
       [&](Receiver& p) { p.rig.end.WriteBlock(damaged.data(), damaged.size()); }},
  };
  for (const Case& c : cases) {
    SendRig r(19200, Streaming());
    r.ours.WriteFile("f", TextBytes(c.fromTheStart ? 200000 : 3000));
    bool ok = true, done = false, skipped = false, closed = false;
    r.Run(
        [&] {
          ok = r.Send(r.ours.Path("f"), skipped, true);
          closed = r.Send("", skipped, false);
          done = true;
        },
        [&] {
          r.peer.Handshake();
          r.peer.Offer();
          r.peer.SendHex(ZRPOS, 0);
          if (!c.fromTheStart) {
            r.peer.Expect(ZDATA);
            r.peer.Frame();
            r.peer.Expect(ZEOF);
          }
          while (!done && r.peer.rig.end.Carrier()) {
            c.junk(r.peer);
            r.peer.link.LinkPurgeInput();
            r.world.SleepUs(sim::Ms(20));
          }
        });
    EXPECT_FALSE(ok) << c.name;
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(r.ours.op.CountMessages("Sent "), 0) << c.name;
    EXPECT_LT(r.world.ElapsedUs(), sim::Seconds(600)) << c.name << "\n" << r.ours.op.Transcript();
  }
}

// The closing ZFIN, answered with junk for ever, is given up.
TEST(ZSender, EndlessJunkAfterZfinEndsTheSession) {
  SendRig r;
  bool ok = false, done = false, skipped = false;
  r.Run(
      [&] {
        ok = r.Send("", skipped, true);
        done = true;
      },
      [&] {
        r.peer.Handshake();
        while (!done && r.peer.rig.end.Carrier()) {
          r.peer.SendHex(ZNAK, 0);
          r.peer.link.LinkPurgeInput();
          r.world.SleepUs(sim::Ms(20));
        }
      });
  EXPECT_TRUE(ok);
  EXPECT_LT(r.world.ElapsedUs(), sim::Seconds(600));
}

// Escape ends the wait for the answer to ZEOF within about a second.
TEST(ZSender, EscapeWhileWaitingForTheEndOfFileAnswer) {
  SendRig r;
  r.ours.WriteFile("f", TextBytes(100));
  r.ours.keys.PressEscapeAt(sim::Seconds(3));
  bool ok = true, skipped = false;
  int64_t cancelledAt = 0;
  r.Run([&] { ok = r.Send(r.ours.Path("f"), skipped, true); },
        [&] {
          r.peer.Handshake();
          r.peer.Offer();
          r.peer.SendHex(ZRPOS, 0);
          r.peer.Expect(ZDATA);
          r.peer.Frame();
          r.peer.Expect(ZEOF);
          int c;
          while ((c = r.peer.Header()) >= 0 && c != ZCAN) {
          }
          cancelledAt = r.world.ElapsedUs();
        });
  EXPECT_FALSE(ok);
  EXPECT_EQ(r.ours.op.CountMessages("Transfer cancelled from console"), 1);
  EXPECT_LT(cancelledAt, sim::Seconds(5));
}

}  // namespace
}  // namespace vn
