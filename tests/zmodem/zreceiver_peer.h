// A hand-made Zmodem sender for the receiver tests: frames built here from
// the published format, independently of the wire code under test, so the
// tests compare against bytes the receiver must accept and produce.
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "link/crc.h"
#include "support/sim.h"
#include "zmodem/zconst.h"

namespace vn::ztest {

using sim::Bytes;

inline std::array<uint8_t, 4> Pos(uint32_t p) {
  return {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p >> 16),
          static_cast<uint8_t>(p >> 24)};
}

// Hex header as our receiver sends it: XON after every type but ZACK/ZFIN.
inline Bytes HexHeader(int type, std::array<uint8_t, 4> data) {
  static const char* digits = "0123456789abcdef";
  Bytes out = {'*', '*', ZDLE, 'B'};
  uint8_t raw[5] = {static_cast<uint8_t>(type), data[0], data[1], data[2], data[3]};
  uint16_t crc = Crc16Update(0, raw, 5);
  auto put = [&](uint8_t b) {
    out.push_back(static_cast<uint8_t>(digits[b >> 4]));
    out.push_back(static_cast<uint8_t>(digits[b & 15]));
  };
  for (uint8_t b : raw) put(b);
  put(static_cast<uint8_t>(crc >> 8));
  put(static_cast<uint8_t>(crc));
  out.push_back('\r');
  out.push_back('\n');
  if (type != ZACK && type != ZFIN) out.push_back(XON);
  return out;
}
inline Bytes HexPos(int type, uint32_t pos) { return HexHeader(type, Pos(pos)); }

// Escapes ZDLE, XON/XOFF, DLE (and their high-bit forms) and every CR.
inline void Escape(Bytes& out, uint8_t b) {
  switch (b) {
    case 0x10: case 0x11: case 0x13: case 0x18: case 0x90: case 0x91: case 0x93:
    case 0x0D: case 0x8D:
      out.push_back(ZDLE);
      out.push_back(b ^ 0x40);
      break;
    default:
      out.push_back(b);
  }
}

inline Bytes BinHeader(int type, std::array<uint8_t, 4> data, bool crc32) {
  Bytes out = {'*', ZDLE, static_cast<uint8_t>(crc32 ? 'C' : 'A')};
  uint8_t raw[5] = {static_cast<uint8_t>(type), data[0], data[1], data[2], data[3]};
  for (uint8_t b : raw) Escape(out, b);
  if (crc32) {
    uint32_t crc = ~Crc32Update(0xFFFFFFFFu, raw, 5);
    for (int i = 0; i < 4; ++i) Escape(out, static_cast<uint8_t>(crc >> (8 * i)));
  } else {
    uint16_t crc = Crc16Update(0, raw, 5);
    Escape(out, static_cast<uint8_t>(crc >> 8));
    Escape(out, static_cast<uint8_t>(crc));
  }
  return out;
}
inline Bytes BinPos(int type, uint32_t pos, bool crc32) { return BinHeader(type, Pos(pos), crc32); }

inline Bytes Subpacket(const Bytes& data, uint8_t frameEnd, bool crc32) {
  Bytes out;
  out.reserve(data.size() * 2 + 16);
  for (uint8_t b : data) Escape(out, b);
  out.push_back(ZDLE);
  out.push_back(frameEnd);
  if (crc32) {
    uint32_t crc = Crc32Update(0xFFFFFFFFu, data.data(), data.size());
    crc = ~Crc32Byte(crc, frameEnd);
    for (int i = 0; i < 4; ++i) Escape(out, static_cast<uint8_t>(crc >> (8 * i)));
  } else {
    uint16_t crc = Crc16Update(0, data.data(), data.size());
    crc = Crc16Byte(crc, frameEnd);
    Escape(out, static_cast<uint8_t>(crc >> 8));
    Escape(out, static_cast<uint8_t>(crc));
  }
  if (frameEnd == ZCRCW) out.push_back(XON);
  return out;
}

// name NUL size SP date(octal) SP mode NUL, as lrzsz and our sender send it.
inline Bytes FileInfo(const std::string& name, const std::string& size, uint32_t unixTime) {
  char octal[16];
  std::snprintf(octal, sizeof octal, "%o", unixTime);
  Bytes out(name.begin(), name.end());
  out.push_back(0);
  std::string rest = size + " " + octal + " 100644";
  out.insert(out.end(), rest.begin(), rest.end());
  out.push_back(0);
  return out;
}

// The receiver's ZRINIT: CANFDX | CANOVIO | CANFC32, buffer size 0.
inline Bytes Zrinit() {
  std::string s = "**\x18" "B0100000023be50\r\n\x11";
  return Bytes(s.begin(), s.end());
}

// 10 CAN, 10 BS, (pause), 10 CAN, 10 BS.
inline Bytes CancelSequence() {
  Bytes half(10, CAN);
  half.insert(half.end(), 10, BS);
  Bytes out = half;
  out.insert(out.end(), half.begin(), half.end());
  return out;
}

}  // namespace vn::ztest
