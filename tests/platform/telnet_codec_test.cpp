/*
 * Checks the telnet codec on raw byte vectors. The decoder must drop commands, option negotiations
 * and subnegotiations and turn a doubled FFh into one data FFh, with the same result whether the
 * input comes in one call, byte by byte, or cut at any point. The encoder must double FFh and
 * nothing else. A seeded random round trip encodes data, puts commands between its units and
 * decodes it in random chunks.
 */
#include "platform/telnet_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vn {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes DecodeWhole(const Bytes& in) {
  // The buffer starts at the input's size and is then cut to the count Decode returns.
  Bytes out(in.size());
  TelnetDecoder d;
  out.resize(d.Decode(in.data(), in.size(), out.data()));
  return out;
}

// Feeds the input one byte at a time: every command split across reads.
Bytes DecodeBytewise(const Bytes& in) {
  Bytes out(in.size());
  TelnetDecoder d;
  size_t n = 0;
  // One decoder serves every call, so a command cut between bytes is carried over in its state; n
  // keeps the write position.
  for (size_t i = 0; i < in.size(); ++i) n += d.Decode(&in[i], 1, out.data() + n);
  out.resize(n);
  return out;
}

struct Case {
  const char* what;
  Bytes wire;
  Bytes data;
};

TEST(TelnetDecoder, RemovesCommandsAndKeepsData) {
  const Case cases[] = {
      {"plain data", {1, 2, 3}, {1, 2, 3}},
      {"doubled IAC is one FFh", {0x41, 0xFF, 0xFF, 0x42}, {0x41, 0xFF, 0x42}},
      {"NOP", {0x41, 0xFF, 0xF1, 0x42}, {0x41, 0x42}},
      {"AYT", {0xFF, 0xF6, 0x18}, {0x18}},
      {"GA", {0x01, 0xFF, 0xF9}, {0x01}},
      {"WILL option", {0x30, 0xFF, 0xFB, 0x01, 0x31}, {0x30, 0x31}},
      {"DONT option FFh", {0xFF, 0xFE, 0xFF, 0x32}, {0x32}},
      {"subnegotiation whole", {0x30, 0xFF, 0xFA, 0x18, 0x00, 0x41, 0x4E, 0xFF, 0xF0, 0x31}, {0x30, 0x31}},
      {"IAC IAC inside subnegotiation", {0xFF, 0xFA, 0x18, 0xFF, 0xFF, 0x01, 0xFF, 0xF0, 0x07}, {0x07}},
      {"data FFh FFh FFh FFh", {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF}},
      {"command then doubled IAC", {0xFF, 0xF1, 0xFF, 0xFF}, {0xFF}},
  };
  // Both ways must give the same bytes, which checks the carried-over state against a single call.
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeWhole(c.wire), c.data) << c.what;
    EXPECT_EQ(DecodeBytewise(c.wire), c.data) << c.what << " (byte by byte)";
  }
}

TEST(TelnetDecoder, CommandSplitAcrossReadsAtEveryPoint) {
  const Bytes wire = {0x10, 0xFF, 0xFB, 0x03, 0xFF, 0xFF, 0xFF, 0xFA, 0x1F, 0x00, 0x50,
                      0xFF, 0xF0, 0x20, 0xFF, 0xF6, 0x30};
  // Traced: 10 is data, FF FB 03 is dropped, FF FF gives FF, the FF FA … FF F0 subnegotiation is
  // dropped, 20 is data, FF F6 is dropped, 30 is data.
  const Bytes want = {0x10, 0xFF, 0x20, 0x30};
  // The cut runs up to and including the size, so an empty first or second call is also tested.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    Bytes out(wire.size());
    TelnetDecoder d;
    size_t n = d.Decode(wire.data(), cut, out.data());
    n += d.Decode(wire.data() + cut, wire.size() - cut, out.data() + n);
    out.resize(n);
    EXPECT_EQ(out, want) << "cut at " << cut;
  }
}

TEST(TelnetCodec, RandomRoundTripWithInjectedCommands) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    Bytes data(rng() % 3000);
    // About one byte in four is FFh, so the doubling is used often.
    for (auto& b : data) b = (rng() % 4 == 0) ? 0xFF : static_cast<uint8_t>(rng());
    // Encode unit by unit, with commands inserted between units at random.
    Bytes noisy;
    for (uint8_t b : data) {
      // Commands go in only between encoded units, never inside a doubled pair.
      if (rng() % 50 == 0) {
        switch (rng() % 3) {
          case 0: noisy.insert(noisy.end(), {0xFF, 0xF1}); break;
          case 1: noisy.insert(noisy.end(), {0xFF, 0xFD, 0x00}); break;
          default: noisy.insert(noisy.end(), {0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0}); break;
        }
      }
      // Encoding one byte gives at most two bytes.
      uint8_t unit[2];
      noisy.insert(noisy.end(), unit, unit + TelnetEncode(&b, 1, unit));
    }
    // Decode in random chunks.
    Bytes out(noisy.size());
    TelnetDecoder d;
    size_t n = 0, pos = 0;
    while (pos < noisy.size()) {
      // Each chunk is 1 to 700 bytes, cut to what remains.
      size_t k = std::min<size_t>(noisy.size() - pos, 1 + rng() % 700);
      n += d.Decode(noisy.data() + pos, k, out.data() + n);
      pos += k;
    }
    out.resize(n);
    ASSERT_EQ(out, data) << "round " << round;
  }
}

TEST(TelnetEncode, DoublesOnlyFFh) {
  const Bytes data = {0x00, 0xFF, 0xFE, 0xFF, 0xFF};
  Bytes out(10);
  out.resize(TelnetEncode(data.data(), data.size(), out.data()));
  // 00 stays, FF becomes FF FF, FE stays, and FF FF becomes four FF: eight bytes in all.
  EXPECT_EQ(out, (Bytes{0x00, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace vn
