// CRC-16/XMODEM and CRC-32 (IEEE 802.3). These run over every byte of every
// block and frame, so the tables are built at compile time and CRC-32 works
// eight bytes per step (slicing-by-8); the results are those of the plain
// one-table-step-per-byte algorithm.
//
// On x86-64 processors with carry-less multiply, runs of 64 bytes and more
// are folded 64 bytes per step instead: a Zmodem subpacket's CRC then costs
// a fraction of a nanosecond per byte, which is what lets one core feed a
// fast line. Folding only shortens the data without changing its remainder,
// so the last 16 folded bytes and the tail finish on the table.
#include "link/crc.h"

#include <array>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VN_CRC32_FOLD 1
#endif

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

uint32_t Crc32Slice8(uint32_t crc, const uint8_t* bytes, size_t count) {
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

#ifdef VN_CRC32_FOLD

// x^e mod P for the CRC-32 polynomial, in its plain (unreflected) form.
constexpr uint32_t XPowModP(unsigned e) {
  uint32_t r = 1;  // x^0
  for (unsigned i = 0; i < e; ++i) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  return r;
}

constexpr uint32_t Reflect32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i)
    if (v & (1u << i)) r |= 1u << (31 - i);
  return r;
}

// The multiplier that moves a 64-bit half of a 128-bit lane forward: in the
// bit-reflected domain a carry-less product comes out one place low, hence
// the extra shift, and the earlier (low) half stands 64 places higher than
// the later one.
constexpr uint64_t FoldConstant(unsigned e) { return uint64_t{Reflect32(XPowModP(e))} << 1; }

// Folding a lane forward over 512 bits (four lanes) and over 128 bits.
constexpr uint64_t kFold512Low = FoldConstant(512 + 32);
constexpr uint64_t kFold512High = FoldConstant(512 - 32);
constexpr uint64_t kFold128Low = FoldConstant(128 + 32);
constexpr uint64_t kFold128High = FoldConstant(128 - 32);

__attribute__((target("pclmul"))) inline __m128i Fold(__m128i lane, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// count >= 64.
__attribute__((target("pclmul"))) uint32_t Crc32Fold(uint32_t crc, const uint8_t* bytes,
                                                           size_t count) {
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  __m128i x0 = _mm_xor_si128(load(bytes), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load(bytes + 16);
  __m128i x2 = load(bytes + 32);
  __m128i x3 = load(bytes + 48);
  bytes += 64;
  count -= 64;

  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512High),
                                      static_cast<long long>(kFold512Low));
  while (count >= 64) {
    x0 = Fold(x0, k512, load(bytes));
    x1 = Fold(x1, k512, load(bytes + 16));
    x2 = Fold(x2, k512, load(bytes + 32));
    x3 = Fold(x3, k512, load(bytes + 48));
    bytes += 64;
    count -= 64;
  }

  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128High),
                                      static_cast<long long>(kFold128Low));
  x0 = Fold(x0, k128, x1);
  x0 = Fold(x0, k128, x2);
  x0 = Fold(x0, k128, x3);
  while (count >= 16) {
    x0 = Fold(x0, k128, load(bytes));
    bytes += 16;
    count -= 16;
  }

  // The 16 folded bytes have the remainder of everything so far.
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x0);
  crc = Crc32Slice8(0, rest, sizeof rest);
  return Crc32Slice8(crc, bytes, count);
}

bool HaveCarrylessMultiply() {
  static const bool have = __builtin_cpu_supports("pclmul");
  return have;
}

#endif

}  // namespace

uint16_t Crc16Update(uint16_t crc, const uint8_t* bytes, size_t count) {
  for (const uint8_t* end = bytes + count; bytes != end; ++bytes)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[(crc >> 8) ^ *bytes]);
  return crc;
}

uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, size_t count) {
#ifdef VN_CRC32_FOLD
  if (count >= 64 && HaveCarrylessMultiply()) return Crc32Fold(crc, bytes, count);
#endif
  return Crc32Slice8(crc, bytes, count);
}

}  // namespace vn
