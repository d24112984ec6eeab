// CRC-16/XMODEM and CRC-32 (IEEE 802.3). These run over every byte of every
// block and frame, so the tables are built at compile time and CRC-32 works
// eight bytes per step (slicing-by-8); the results are those of the plain
// one-table-step-per-byte algorithm.
#include "link/crc.h"

#include <array>

namespace vn {
namespace {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    t[i] = crc;
  }
  return t;
}

// Table k advances a byte through k further zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrc32Tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    t[0][i] = crc;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr auto kCrc16Table = MakeCrc16Table();
constexpr auto kCrc32Tables = MakeCrc32Tables();

}  // namespace

uint16_t Crc16Update(uint16_t crc, const uint8_t* bytes, size_t count) {
  for (const uint8_t* end = bytes + count; bytes != end; ++bytes)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[(crc >> 8) ^ *bytes]);
  return crc;
}

uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, size_t count) {
  const auto& t = kCrc32Tables;
  while (count >= 8) {
    // Bytes are combined explicitly, so the result does not depend on the
    // host's byte order or on alignment.
    uint32_t lo = crc ^ (uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                         uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][bytes[4]] ^ t[2][bytes[5]] ^ t[1][bytes[6]] ^ t[0][bytes[7]];
    bytes += 8;
    count -= 8;
  }
  while (count--) crc = (crc >> 8) ^ t[0][(crc ^ *bytes++) & 0xFF];
  return crc;
}

}  // namespace vn
