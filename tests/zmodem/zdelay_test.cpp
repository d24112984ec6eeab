// Zmodem over lines with a long delay each way (a caller on another
// continent) and over lightly noisy lines: our sender against our receiver,
// and each of them against a scripted peer that behaves as the common Unix
// programs are seen to behave, with no notion of what may still be on the
// way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files/text.h"
#include "link/zlink.h"
#include "support/sim.h"
#include "zloop.h"
#include "zmodem/zconst.h"
#include "zmodem/zsender.h"
#include "zmodem/zsession.h"
#include "zmodem/zwire.h"

namespace vn {
namespace {

using sim::Bytes;
using ztest::Loop;

struct DelayCase {
  int64_t delayMs;
  uint32_t bytesPerSecond;
  uint32_t corruptOneIn;    // 0: no noise
  uint32_t seed;
  size_t fileSize;
};

std::string Name(const DelayCase& c) {
  return std::to_string(c.delayMs) + " ms, " +
         std::to_string(c.bytesPerSecond) + " B/s" +
         (c.corruptOneIn ? ", one bad byte in " + std::to_string(c.corruptOneIn) + " seed " +
                               std::to_string(c.seed)
                         : std::string(", clean"));
}

// Messages and errors only: a long transfer's progress would bury them.
std::string Said(const sim::RecordingOperator& op) {
  std::string out;
  for (const std::string& line : op.Lines()) out += line + "\n";
  return out;
}

sim::LineOptions DelayedLine(const DelayCase& c) {
  sim::LineOptions o;
  o.latencyUs = sim::Ms(c.delayMs);
  o.bytesPerSecond = c.bytesPerSecond;
  // A fast line's driver holds up to 64 KiB that a purge can take back,
  // cutting the stream wherever it happens to be.
  o.outputCapacity = c.bytesPerSecond > 100'000 ? 64 * 1024 : 4096;
  if (c.corruptOneIn) {
    o.faultAtoB = sim::CorruptOneIn(c.corruptOneIn, c.seed);
    o.faultBtoA = sim::CorruptOneIn(c.corruptOneIn, c.seed + 100);
  }
  return o;
}

std::vector<DelayCase> DelayCases() {
  std::vector<DelayCase> out;
  for (int64_t ms : {20, 50, 150, 300}) {
    out.push_back({ms, 20'000'000, 0, 1, 1'500'000});
    out.push_back({ms, 11520, 0, 1, 200'000});
    for (uint32_t seed : {1u, 2u}) out.push_back({ms, 11520, 20000, seed, 200'000});
  }
  return out;
}

TEST(ZmodemDelay, OursToOursArrivesWhole) {
  for (const DelayCase& c : DelayCases()) {
    Loop l(DelayedLine(c), 65535);
    const Bytes content = sim::RandomBytes(c.fileSize, c.seed);
    l.tx.WriteFile("big.bin", content);
    const Loop::Outcome o = l.Run({"big.bin"});
    EXPECT_EQ(o.sent, std::vector<bool>{true}) << Name(c) << "\n" << Said(l.tx.op);
    EXPECT_EQ(o.received, 0) << Name(c) << "\n" << Said(l.rx.op);
    EXPECT_TRUE(l.rx.ReadFile(ShownName("big.bin")) == content) << Name(c);
  }
}

// A receiver that does what the common Unix receiver is seen to do: a
// ZRINIT at start and another for each ZRQINIT, a ZRPOS for every offer
// and for every doubt (a damaged subpacket, a frame at another position,
// stray bytes), with no notion of what may still be on the way. It gives up
// after 30 doubts in a row.
struct PlainReceiver {
  PlainReceiver(sim::World& world, sim::LineEnd& end)
      : rig(world, end, {.lineSpeed = 65535}), link(rig.io, rig.op), wire(link, rig.op, 65535) {
    link.ReadTimeout = 100;
    wire.IsReceiver = true;
  }
  void Hex(int type, int32_t pos, uint8_t flags = 0) {
    wire.StoreHeaderPos(pos);
    wire.TxHdr[ZF0] = flags;
    wire.SendHexHeader(type);
  }
  void Zrinit() { Hex(ZRINIT, 0, CANFDX | CANOVIO | CANFC32); }

  // True when a file arrived and the session closed.
  bool Run() {
    Zrinit();
    int doubts = 0;
    bool data = false;  // a file is open
    while (doubts < 30) {
      const int c = wire.ReceiveHeader();
      if (c == ZRQINIT) {
        Zrinit();
      } else if (c == ZFILE) {
        if (wire.ReceiveSubpacket(buffer, sizeof buffer) != GOTCRCW) {
          Hex(ZNAK, 0);
          continue;
        }
        data = true;
        ++offers;
        Hex(ZRPOS, static_cast<int32_t>(got.size()));
      } else if (c == ZDATA && data && wire.RxPos == static_cast<uint32_t>(got.size())) {
        for (;;) {
          const int d = wire.ReceiveSubpacket(buffer, sizeof buffer);
          if (d < GOTCRCE || d > GOTCRCW) {
            ++doubts;
            Hex(ZRPOS, static_cast<int32_t>(got.size()));
            break;
          }
          doubts = 0;
          got.insert(got.end(), buffer, buffer + wire.RxCount);
          if (d == GOTCRCQ || d == GOTCRCW) Hex(ZACK, static_cast<int32_t>(got.size()));
          if (d == GOTCRCE || d == GOTCRCW) break;
        }
      } else if (c == ZEOF && data && wire.RxPos == static_cast<uint32_t>(got.size())) {
        data = false;
        Zrinit();
      } else if (c == ZFIN) {
        Hex(ZFIN, 0);
        return !data && !got.empty();
      } else if (c == ZCAN || c == kZAborted) {
        return false;
      } else if (data) {
        ++doubts;
        Hex(ZRPOS, static_cast<int32_t>(got.size()));
      } else if (c == kZTimeout) {
        ++doubts;
        Zrinit();
      }
    }
    return false;
  }

  sim::ProtocolRig rig;
  ZLink link;
  ZWire wire;
  uint8_t buffer[kZBufferSize];
  Bytes got;
  int offers = 0;
};

TEST(ZmodemDelay, OursToAPlainReceiverArrivesWhole) {
  for (const DelayCase& c : DelayCases()) {
    sim::World world;
    sim::LinePair line = world.MakeLine(DelayedLine(c));
    sim::ProtocolRig tx(world, line.a, {.lineSpeed = 65535});
    ZmodemSession sender(tx.env);
    PlainReceiver rx(world, line.b);
    const Bytes content = sim::RandomBytes(c.fileSize, c.seed);
    tx.WriteFile("big.bin", content);
    bool sent = false, closed = false, arrived = false;
    ASSERT_TRUE(world.Run({[&] {
                             bool skipped = false;
                             sent = RunZmodemSend(sender, tx.Path("big.bin"), skipped, true);
                             closed = RunZmodemSend(sender, "", skipped, false);
                           },
                           [&] { arrived = rx.Run(); }}))
        << Name(c);
    EXPECT_TRUE(sent) << Name(c) << "\n" << Said(tx.op);
    EXPECT_TRUE(closed) << Name(c);
    EXPECT_TRUE(arrived) << Name(c);
    EXPECT_EQ(rx.offers, 1) << Name(c);
    EXPECT_TRUE(rx.got == content) << Name(c) << ": " << rx.got.size() << " bytes";
  }
}


// A sender that does what the common Unix sender is seen to do: it invites
// with "rz" and ZRQINIT, offers once per ZRINIT it reads while it waits for
// the answer, streams one frame of ZCRCG subpackets, restarts from every
// ZRPOS it reads and passes over whatever it cannot read.
struct PlainSender {
  PlainSender(sim::World& world, sim::LineEnd& end)
      : rig(world, end, {.lineSpeed = 65535}), link(rig.io, rig.op), wire(link, rig.op, 65535) {
    link.ReadTimeout = 100;
  }
  void Binary(int type, int32_t pos) {
    wire.StoreHeaderPos(pos);
    wire.SendBinaryHeader(type);
  }

  // True when the receiver took the file and the session closed.
  bool Run(const std::string& name, const Bytes& content) {
    link.LinkPutBlock(reinterpret_cast<const uint8_t*>("rz\r"), 3);
    link.LinkFlush();
    wire.StoreHeaderPos(0);
    wire.SendHexHeader(ZRQINIT);
    int c;
    int tries = 0;
    while ((c = wire.ReceiveHeader()) != ZRINIT) {
      if (c == ZCAN || c == kZAborted || ++tries > 20) return false;
      if (c == kZTimeout) wire.SendHexHeader(ZRQINIT);
    }
    wire.UseCrc32 = (wire.RxHdr[ZF0] & CANFC32) != 0;
    Bytes info(name.begin(), name.end());
    info.push_back(0);
    const std::string rest = std::to_string(content.size()) + " 14707000000 100644";
    info.insert(info.end(), rest.begin(), rest.end());
    info.push_back(0);
    auto offer = [&] {
      Binary(ZFILE, 0);
      wire.SendSubpacket(info.data(), info.size(), ZCRCW);
    };
    offer();
    for (tries = 0; (c = wire.ReceiveHeader()) != ZRPOS;) {
      if (c == ZCAN || c == kZAborted || ++tries > 20) return false;
      if (c == ZRINIT || c == kZTimeout) offer();
    }
    int32_t pos = wire.RxPos;
    int restarts = 0;
    for (;;) {  // a frame from pos
      Binary(ZDATA, pos);
      bool restarted = false;
      while (!restarted) {
        const size_t n = std::min<size_t>(1024, content.size() - static_cast<size_t>(pos));
        const bool last = static_cast<size_t>(pos) + n == content.size();
        wire.SendSubpacket(content.data() + pos, n, last ? ZCRCE : ZCRCG);
        pos += static_cast<int32_t>(n);
        if (last) {
          Binary(ZEOF, pos);
          c = wire.ReceiveHeader();
          while (c != ZRINIT && c != ZRPOS && c != ZCAN && c != kZAborted) {
            if (c == kZTimeout) Binary(ZEOF, pos);
            c = wire.ReceiveHeader();
          }
          if (c == ZRINIT) return Finish();
          if (c != ZRPOS) return false;
          restarted = true;
          break;
        }
        while (link.LinkPeek() != -1 && !restarted) {
          if (link.LinkPeek() != ZPAD && link.LinkPeek() != CAN) {
            link.LinkGet();
            continue;
          }
          c = wire.ReceiveHeader();
          if (c == ZCAN || c == kZAborted) return false;
          restarted = c == ZRPOS;
        }
      }
      if (++restarts > 2000) return false;
      pos = wire.RxPos;
    }
  }
  bool Finish() {
    for (int i = 0; i < 10; ++i) {
      Binary(ZFIN, 0);
      const int c = wire.ReceiveHeader();
      if (c == ZFIN) {
        link.LinkPutBlock(reinterpret_cast<const uint8_t*>("OO"), 2);
        link.LinkFlush();
        return true;
      }
    }
    return false;
  }

  sim::ProtocolRig rig;
  ZLink link;
  ZWire wire;
};

struct NoiseCase {
  uint32_t corruptOneIn;
  uint32_t seed;
  int64_t delayMs;
};

TEST(ZmodemNoise, APlainSenderToOursArrivesWhole) {
  std::vector<NoiseCase> cases;
  for (uint32_t oneIn : {10000u, 20000u})
    for (uint32_t seed : {1u, 2u, 3u, 4u}) cases.push_back({oneIn, seed, 0});
  for (int64_t ms : {50, 300}) cases.push_back({10000, 5, ms});
  for (const NoiseCase& c : cases) {
    const std::string name = "one bad byte in " + std::to_string(c.corruptOneIn) + ", seed " +
                             std::to_string(c.seed) + ", " + std::to_string(c.delayMs) + " ms";
    sim::World world;
    sim::LineOptions o = DelayedLine({c.delayMs, 11520, c.corruptOneIn, c.seed, 0});
    // The sender's socket and the line's buffer hold about 16 KB between
    // them: a second of stale data after every error.
    o.outputCapacity = 16384;
    sim::LinePair line = world.MakeLine(o);
    PlainSender tx(world, line.a);
    sim::ProtocolRig rx(world, line.b, {.lineSpeed = 65535});
    ZmodemSession receiver(rx.env);
    const Bytes content = sim::RandomBytes(200'000, c.seed);
    bool sent = false;
    int received = -1;
    ASSERT_TRUE(world.Run({[&] { sent = tx.Run("up.bin", content); },
                           [&] { received = RunZmodemReceive(receiver, rx.DirSlash()); }}))
        << name;
    EXPECT_TRUE(sent) << name;
    EXPECT_EQ(received, 0) << name << "\n" << Said(rx.op);
    EXPECT_TRUE(rx.ReadFile("Up.Bin") == content) << name;
  }
}

}  // namespace
}  // namespace vn
