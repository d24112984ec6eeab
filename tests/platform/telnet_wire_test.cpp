// The telnet line's output framing: the encoder fitted to the room left in
// the write-behind, and the record of whether the kernel was handed half
// an IAC pair. Both are checked against plain references over data full
// of FFh runs, cut at every length.
#include "platform/telnet_wire.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/telnet_codec.h"

namespace vn {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const Bytes& data, size_t count) {
  Bytes out(2 * count + 1);
  out.resize(TelnetEncode(data.data(), count, out.data()));
  return out;
}

const std::vector<Bytes>& Samples() {
  static const std::vector<Bytes> samples = [] {
    std::vector<Bytes> s = {
        {},
        {0x41},
        {0xFF},
        {0xFF, 0xFF, 0xFF},
        {0x41, 0xFF, 0x42, 0xFF, 0xFF, 0x43},
        {0x00, 0x00, 0x00, 0xFF},
    };
    std::mt19937 rng(7);
    for (int i = 0; i < 20; ++i) {
      Bytes b(1 + rng() % 40);
      for (uint8_t& c : b) c = rng() % 3 ? 0xFF : static_cast<uint8_t>(rng());
      s.push_back(b);
    }
    return s;
  }();
  return samples;
}

TEST(TelnetFit, TakesTheLongestPrefixWhoseEncodingFits) {
  for (const Bytes& data : Samples()) {
    for (size_t room = 0; room <= 2 * data.size() + 1; ++room) {
      size_t expected = 0;
      while (expected < data.size() && Encode(data, expected + 1).size() <= room) ++expected;
      ASSERT_EQ(TelnetFit(data.data(), data.size(), room), expected)
          << "room " << room << " of " << data.size() << " data bytes";
    }
  }
}

TEST(TelnetEncodeInto, WritesWholePairsOnlyAndCountsBothSides) {
  for (const Bytes& data : Samples()) {
    for (size_t room = 0; room <= 2 * data.size() + 1; ++room) {
      Bytes out(room + 1, 0xEE);
      size_t produced = 99;
      const size_t taken = TelnetEncodeInto(data.data(), data.size(), out.data(), room, produced);
      ASSERT_EQ(taken, TelnetFit(data.data(), data.size(), room));
      ASSERT_LE(produced, room);
      ASSERT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(produced)), Encode(data, taken));
      ASSERT_EQ(out[room], 0xEE) << "wrote past the room";
    }
  }
}

// The wire as the write-behind holds it: data with FFh doubled, and IAC BRK.
// A prefix of it ends mid-pair when its last IAC has no second byte yet.
bool ReferenceMidPair(const Bytes& wire, size_t sent) {
  size_t i = 0;
  while (i < sent) i += wire[i] == kTelnetIac ? 2 : 1;
  return i > sent;
}

TEST(TelnetWireEnd, KnowsWhenTheKernelTookHalfAPairAtAnyCut) {
  std::mt19937 rng(11);
  for (const Bytes& data : Samples()) {
    Bytes wire = Encode(data, data.size());
    const uint8_t brk[] = {kTelnetIac, kTelnetBrk};
    size_t middle = 0;  // a pair boundary near the middle
    while (middle < wire.size() / 2) middle += wire[middle] == kTelnetIac ? 2 : 1;
    wire.insert(wire.begin() + static_cast<long>(middle), brk, brk + 2);
    for (int round = 0; round < 30; ++round) {
      TelnetWireEnd end;
      size_t sent = 0;
      while (sent < wire.size()) {
        // Mostly short writes, so that runs of FFh are cut everywhere.
        size_t n = std::min<size_t>(wire.size() - sent, 1 + rng() % (round % 2 ? 3 : 9));
        end.Sent(wire.data() + sent, n);
        sent += n;
        ASSERT_EQ(end.MidPair(), ReferenceMidPair(wire, sent)) << "after " << sent << " of " << wire.size();
      }
      EXPECT_FALSE(end.MidPair());
    }
  }
}

}  // namespace
}  // namespace vn
