// The sixteen-at-a-time byte searches against the byte rule they replace:
// every byte value at every place in and across the sixteen-byte steps.
#include "zmodem/zscan.h"

#include <gtest/gtest.h>

#include <vector>

namespace vn {
namespace {

bool EncoderRule(uint8_t b) {
  for (uint8_t c : {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93, 0x0D, 0x8D})
    if (b == c) return true;
  return false;
}

bool DecoderRule(uint8_t b) {
  for (uint8_t c : {0x18, 0x11, 0x13, 0x91, 0x93})
    if (b == c) return true;
  return false;
}

TEST(ZScan, EveryByteAtEveryPlace) {
  constexpr size_t kLength = 40;  // two full steps and a tail
  for (int value = 0; value < 256; ++value) {
    const uint8_t b = static_cast<uint8_t>(value);
    for (size_t at = 0; at < kLength; ++at) {
      std::vector<uint8_t> data(kLength, 'a');
      data[at] = b;
      std::vector<uint8_t> out(kLength, 0);
      const size_t want = EncoderRule(b) ? at : kLength;
      ASSERT_EQ(CopyEncoderPlainRun(data.data(), data.size(), out.data()), want) << value << " at " << at;
      for (size_t i = 0; i < want; ++i) ASSERT_EQ(out[i], data[i]) << value << " at " << at;
      ASSERT_EQ(DecoderPlainRun(data.data(), data.size()), DecoderRule(b) ? at : kLength)
          << value << " at " << at;
    }
  }
}

TEST(ZScan, FirstOfSeveralAndEmptyInput) {
  std::vector<uint8_t> data(64, 'x');
  data[20] = 0x0D;
  data[5] = 0x98;  // looks like ZDLE in its low seven bits, but is plain
  data[33] = 0x18;
  std::vector<uint8_t> out(64);
  EXPECT_EQ(CopyEncoderPlainRun(data.data(), data.size(), out.data()), 20u);
  EXPECT_EQ(DecoderPlainRun(data.data(), data.size()), 33u);
  EXPECT_EQ(CopyEncoderPlainRun(data.data(), 0, out.data()), 0u);
  EXPECT_EQ(DecoderPlainRun(data.data(), 0), 0u);
}

}  // namespace
}  // namespace vn
