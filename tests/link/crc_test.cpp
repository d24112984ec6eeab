// The two block checks against their published check values, the residue
// rules the receivers rely on, and the fast CRC-32 path against a bitwise
// reference for every length and split.
#include "link/crc.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vn {
namespace {

const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

uint32_t BitwiseCrc32(uint32_t crc, const std::vector<uint8_t>& data) {
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

uint16_t BitwiseCrc16(uint16_t crc, const std::vector<uint8_t>& data) {
  for (uint8_t b : data) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(Crc16, PublishedCheckValue) { EXPECT_EQ(Crc16Update(0, kCheck, 9), 0x31C3); }

TEST(Crc32, PublishedCheckValue) {
  EXPECT_EQ(~Crc32Update(0xFFFFFFFFu, kCheck, 9), 0xCBF43926u);
}

TEST(Crc16, SingleByteStepsEqualOneRun) {
  uint16_t crc = 0;
  for (uint8_t b : kCheck) crc = Crc16Byte(crc, b);
  EXPECT_EQ(crc, 0x31C3);
}

TEST(Crc16, BlockFollowedByItsCrcHighByteFirstGivesZero) {
  std::mt19937 rng(16);
  for (size_t n : {1u, 128u, 1024u}) {
    auto block = RandomBytes(rng, n);
    uint16_t crc = Crc16Update(0, block.data(), block.size());
    block.push_back(static_cast<uint8_t>(crc >> 8));
    block.push_back(static_cast<uint8_t>(crc));
    EXPECT_EQ(Crc16Update(0, block.data(), block.size()), 0) << n;
  }
}

TEST(Crc32, BlockFollowedByComplementedCrcLowByteFirstGivesResidue) {
  std::mt19937 rng(32);
  for (size_t n : {1u, 7u, 8u, 9u, 1024u, 8192u}) {
    auto block = RandomBytes(rng, n);
    uint32_t crc = ~Crc32Update(0xFFFFFFFFu, block.data(), block.size());
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    EXPECT_EQ(Crc32Update(0xFFFFFFFFu, block.data(), block.size()), kCrc32Residue) << n;
  }
}

// Protocol code feeds the CRCs a byte at a time and in runs of any length,
// from any address; every split must give the same value as the bitwise
// definition. Lengths from 64 up take the folding path where the processor
// has one, so they cover each of its steps: the four-lane loop, the
// single-lane loop and the tail.
TEST(Crc32, AnyLengthAndSplitMatchesBitwiseReference) {
  std::mt19937 rng(7);
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {1023u, 1024u, 1025u, 4096u, 8191u, 8192u}) lengths.push_back(n);
  for (size_t n : lengths) {
    const size_t offset = rng() % 16;
    auto padded = RandomBytes(rng, n + offset);
    const uint8_t* data = padded.data() + offset;
    const std::vector<uint8_t> copy(data, data + n);
    uint32_t want = BitwiseCrc32(0xFFFFFFFFu, copy);
    EXPECT_EQ(Crc32Update(0xFFFFFFFFu, data, n), want) << n;
    EXPECT_EQ(Crc32Update(0x12345678u, data, n), BitwiseCrc32(0x12345678u, copy)) << n;
    size_t cut = rng() % n;
    uint32_t split = 0xFFFFFFFFu;
    if (cut) split = Crc32Update(split, data, cut);
    split = Crc32Update(split, data + cut, n - cut);
    EXPECT_EQ(split, want) << n << " cut " << cut;
  }
}

TEST(Crc16, AnyLengthMatchesBitwiseReference) {
  std::mt19937 rng(5);
  for (size_t n = 1; n <= 40; ++n) {
    auto data = RandomBytes(rng, n);
    EXPECT_EQ(Crc16Update(0x1234, data.data(), n), BitwiseCrc16(0x1234, data)) << n;
  }
}

}  // namespace
}  // namespace vn
