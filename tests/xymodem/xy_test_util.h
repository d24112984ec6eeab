// Shared pieces of the Xmodem/Ymodem protocol tests: one of our sides and a
// scripted peer on a simulated line, and a peer-side block reader/writer.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "link/crc.h"
#include "support/sim.h"
#include "xymodem/header_block.h"
#include "xymodem/xy_line.h"
#include "xymodem/xymodem.h"

namespace vn::xytest {

using sim::Bytes;

// Our side on end a, a scripted peer on end b.
struct Duo {
  explicit Duo(sim::LineOptions options = {}, sim::RigOptions rigOptions = {})
      : line(world.MakeLine(std::move(options))), rig(world, line.a, rigOptions), peer(world, line.b) {}
  sim::World world;
  sim::LinePair line;
  sim::ProtocolRig rig;
  sim::PeerScript peer;
};

struct PeerBlock {
  uint8_t lead = 0;  // SOH or STX
  uint8_t number = 0;
  Bytes data;
};

// Reads one framed block the sender sent and checks its complement and
// check bytes; fails the test (and ends the actor) when they are wrong.
inline PeerBlock ReadBlock(sim::PeerScript& peer, bool crc, uint32_t timeoutTenths = 100) {
  Bytes lead = peer.ReadAny(1, timeoutTenths);
  if (lead.size() != 1) peer.Fail("no block came");
  PeerBlock b;
  b.lead = lead[0];
  if (b.lead != xy::kSoh && b.lead != xy::kStx) peer.Fail("block starts with " + sim::Hex(lead));
  size_t size = b.lead == xy::kSoh ? 128 : 1024;
  Bytes rest = peer.ReadAny(2 + size + (crc ? 2 : 1), 100);
  if (rest.size() != 2 + size + (crc ? 2 : 1)) peer.Fail("short block");
  b.number = rest[0];
  if (rest[1] != static_cast<uint8_t>(~rest[0])) peer.Fail("bad complement");
  b.data.assign(rest.begin() + 2, rest.begin() + 2 + static_cast<long>(size));
  xy::BlockCheck want = xy::ComputeCheck(b.data.data(), size, crc);
  for (size_t i = 0; i < want.count; ++i)
    if (rest[2 + size + i] != want.bytes[i]) peer.Fail("bad check bytes");
  return b;
}

inline Bytes Frame(const Bytes& data, uint16_t number, bool crc) {
  std::string wire = xy::FrameBlock(data.data(), data.size(), number, crc);
  return Bytes(wire.begin(), wire.end());
}

inline Bytes Frame(const HeaderBlock& block, bool crc = true) {
  return Frame(Bytes(block.begin(), block.end()), 0, crc);
}

inline Bytes Padded(Bytes data, size_t size, uint8_t fill = 0x1A) {
  data.resize(size, fill);
  return data;
}

inline constexpr uint8_t SOH = xy::kSoh, STX = xy::kStx, EOT = xy::kEot, ACK = xy::kAck,
                         NAK = xy::kNak, CAN = xy::kCan;

// Runs a test in a time zone away from UTC, so that a date read or written
// as local time shows as a shifted date.
class InTimeZone {
 public:
  explicit InTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~InTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2026-06-12 12:00:03 UTC: odd seconds, summer time in Berlin.
inline constexpr int64_t kJune12OddSecond = 1781265603;

inline void SetModified(const std::string& path, int64_t unixTime) {
  struct timespec times[2] = {{static_cast<time_t>(unixTime), 0}, {static_cast<time_t>(unixTime), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A scripted sender's side of the receiver tests.

// Sends block 0 after the receiver's request and expects its ACK.
inline void OfferHeader(sim::PeerScript& peer, const HeaderBlock& h, std::string_view request = "C") {
  peer.Expect(sim::B(request), 40);
  peer.Send(Frame(h));
  peer.Expect(Bytes{ACK}, 40);
}

// A real sender's end of file: EOT, and EOT again for the NAK that asks
// whether it was meant.
inline void EndFile(sim::PeerScript& peer) {
  peer.Send(Bytes{EOT});
  peer.Expect(Bytes{NAK}, 40);
  peer.Send(Bytes{EOT});
  peer.Expect(Bytes{ACK}, 40);
}

// Sends data blocks of `size` (the last one filled with 1Ah), each
// acknowledged unless streaming, then EOT.
inline void SendData(sim::PeerScript& peer, const Bytes& content, size_t size,
                     bool streaming = false, std::string_view start = "C") {
  peer.Expect(sim::B(start), 40);
  uint16_t number = 1;
  for (size_t at = 0; at < content.size(); at += size, ++number) {
    Bytes block(content.begin() + static_cast<long>(at),
                content.begin() + static_cast<long>(std::min(content.size(), at + size)));
    peer.Send(Frame(Padded(block, size), number, true));
    if (!streaming) peer.Expect(Bytes{ACK}, 40);
  }
  EndFile(peer);
}

}  // namespace vn::xytest
