// The two byte searches on Zmodem's hot path, sixteen bytes per step where
// the processor has SSE2: the encoder's search for the next byte it must
// look at, and the decoder's search for the next byte that ends a run of
// plain data. Both give exactly the answer of a byte-by-byte table test.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vn {

namespace zscan_detail {

// Bytes the encoder must look at: the always-escaped set (10h 11h 13h 18h
// 90h 91h 93h) and CR in both forms (0Dh 8Dh), escaped after an '@'.
constexpr bool EncoderLooksAt(uint8_t b) {
  const uint8_t low = b & 0x7F;
  return low == 0x10 || low == 0x11 || low == 0x13 || low == 0x0D || b == 0x18;
}
// Bytes that end a run of plain data for the decoder: ZDLE (18h) and raw
// XON and XOFF in either form, which ZdleRead passes over.
constexpr bool DecoderStopsAt(uint8_t b) {
  const uint8_t low = b & 0x7F;
  return low == 0x11 || low == 0x13 || b == 0x18;
}

#if defined(__SSE2__)
inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Splat(uint8_t b) { return _mm_set1_epi8(static_cast<char>(b)); }
inline int EncoderMask(__m128i v) {
  const __m128i low = _mm_and_si128(v, Splat(0x7F));
  __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(low, Splat(0x10)), _mm_cmpeq_epi8(low, Splat(0x11)));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(low, Splat(0x13)));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(low, Splat(0x0D)));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, Splat(0x18)));
  return _mm_movemask_epi8(hit);
}
inline int DecoderMask(__m128i v) {
  const __m128i low = _mm_and_si128(v, Splat(0x7F));
  __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(low, Splat(0x11)), _mm_cmpeq_epi8(low, Splat(0x13)));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, Splat(0x18)));
  return _mm_movemask_epi8(hit);
}
#endif

}  // namespace zscan_detail

// Copies src[0..count) to dst up to the first byte the encoder must look
// at, and returns how many were copied (count when there is none). dst
// must have room for count bytes: those past the copied ones may be
// overwritten.
inline size_t CopyEncoderPlainRun(const uint8_t* src, size_t count, uint8_t* dst) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= count; i += 16) {
    const __m128i v = zscan_detail::Load(src + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
    if (const int mask = zscan_detail::EncoderMask(v)) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  const size_t start = i;
  while (i < count && !zscan_detail::EncoderLooksAt(src[i])) ++i;
  std::memcpy(dst + start, src + start, i - start);
  return i;
}

// The number of bytes at the start of p[0..count) before the first one that
// ends a run of plain data for the decoder (count when there is none).
inline size_t DecoderPlainRun(const uint8_t* p, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= count; i += 16) {
    if (const int mask = zscan_detail::DecoderMask(zscan_detail::Load(p + i)))
      return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < count && !zscan_detail::DecoderStopsAt(p[i])) ++i;
  return i;
}

}  // namespace vn
