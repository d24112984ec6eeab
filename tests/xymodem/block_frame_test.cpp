// Exact bytes of data blocks: SOH/STX framing, block numbers, CRC-16 (high
// byte first) and the 8-bit checksum, checked against a bitwise reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xymodem/xy_line.h"

namespace vn::xy {
namespace {

// Bitwise CRC-16 with polynomial 0x1021 and a zero start, kept apart from ComputeCheck so the
// framing test has its own reference: each byte is XORed into the high byte, then each of eight
// shifts XORs in the polynomial when the top bit was set.
uint16_t ReferenceCrc16(const std::vector<uint8_t>& data) {
  uint16_t crc = 0;
  for (uint8_t b : data) {
    crc ^= static_cast<uint16_t>(b) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

TEST(BlockCheck, KnownCrcVectorHighByteFirst) {
  const std::string text = "123456789";
  // The last argument picks the two-byte CRC instead of the one-byte checksum.
  BlockCheck c = ComputeCheck(reinterpret_cast<const uint8_t*>(text.data()), text.size(), true);
  ASSERT_EQ(c.count, 2u);
  // High byte first, so the CRC of these nine digits goes out as 0x31 then 0xC3.
  EXPECT_EQ(c.bytes[0], 0x31);
  EXPECT_EQ(c.bytes[1], 0xC3);
}

TEST(BlockCheck, ChecksumIsTheByteSumModulo256) {
  std::vector<uint8_t> data(128, 0x03);  // 384 = 0x180
  BlockCheck c = ComputeCheck(data.data(), data.size(), false);
  ASSERT_EQ(c.count, 1u);
  EXPECT_EQ(c.bytes[0], 0x80);
}

// One framing case: data size, the block number passed in, CRC or checksum, the lead byte expected
// (kSoh for 128 bytes, kStx for 1024) and the number byte expected on the wire.
struct FrameCase {
  size_t size;
  uint16_t number;
  bool crc;
  uint8_t lead;
  uint8_t wireNumber;
};

class Framing : public testing::TestWithParam<FrameCase> {};

TEST_P(Framing, LeadDataAndCheck) {
  const FrameCase& c = GetParam();
  std::vector<uint8_t> data(c.size);
  // A varying pattern, so a shifted or swapped byte changes both the data comparison and the
  // check.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  std::string wire = FrameBlock(data.data(), data.size(), c.number, c.crc);
  // Lead, number and complement, then the data and 2 CRC bytes or 1 checksum byte: 128 bytes with
  // CRC give 3 + 128 + 2 = 133.
  ASSERT_EQ(wire.size(), 3 + c.size + (c.crc ? 2 : 1));
  EXPECT_EQ(static_cast<uint8_t>(wire[0]), c.lead);
  EXPECT_EQ(static_cast<uint8_t>(wire[1]), c.wireNumber);
  EXPECT_EQ(static_cast<uint8_t>(wire[2]), static_cast<uint8_t>(0xFF - c.wireNumber));
  EXPECT_EQ(wire.substr(3, c.size), std::string(data.begin(), data.end()));
  if (c.crc) {
    uint16_t crc = ReferenceCrc16(data);
    EXPECT_EQ(static_cast<uint8_t>(wire[3 + c.size]), crc >> 8);
    EXPECT_EQ(static_cast<uint8_t>(wire[4 + c.size]), crc & 0xFF);
  } else {
    uint8_t sum = 0;
    for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
    EXPECT_EQ(static_cast<uint8_t>(wire[3 + c.size]), sum);
  }
}

// Numbers above 255 go out as their low byte: 256 as 0 and 257 as 1.
INSTANTIATE_TEST_SUITE_P(Blocks, Framing,
                         testing::Values(FrameCase{128, 1, true, kSoh, 1}, FrameCase{128, 1, false, kSoh, 1},
                                         FrameCase{1024, 2, true, kStx, 2},
                                         FrameCase{1024, 3, false, kStx, 3},  // 1K with checksum
                                         FrameCase{128, 255, true, kSoh, 255},
                                         FrameCase{128, 256, true, kSoh, 0},
                                         FrameCase{1024, 257, true, kStx, 1},
                                         FrameCase{128, 0, true, kSoh, 0}));

TEST(Framing, EmptyHeaderBlockGoldenBytes) {
  std::vector<uint8_t> zeros(128, 0);
  std::string wire = FrameBlock(zeros.data(), zeros.size(), 0, true);
  // The CRC of all-zero data from a zero start stays zero, so both check bytes are NUL.
  std::string want = std::string("\x01\x00\xFF", 3) + std::string(128, '\0') + std::string("\0\0", 2);
  EXPECT_EQ(wire, want);
}

}  // namespace
}  // namespace vn::xy
