// CRC-16/XMODEM and CRC-32 (IEEE 802.3), table driven.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vn {

// No final XOR; every use starts from 0.
uint16_t Crc16Update(uint16_t crc, const uint8_t* bytes, size_t count);
inline uint16_t Crc16Byte(uint16_t crc, uint8_t b) { return Crc16Update(crc, &b, 1); }

// Neither presets nor complements: callers start from FFFFFFFFh and
// complement before sending. A block followed by its complemented CRC,
// least significant byte first, leaves the residue kCrc32Residue.
uint32_t Crc32Update(uint32_t crc, const uint8_t* bytes, size_t count);
inline uint32_t Crc32Byte(uint32_t crc, uint8_t b) { return Crc32Update(crc, &b, 1); }
inline constexpr uint32_t kCrc32Residue = 0xDEBB20E3u;

}  // namespace vn
