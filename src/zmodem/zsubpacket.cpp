// Zmodem data subpackets: the data ZDLE-encoded, ZDLE and the frame-end
// letter raw, then the CRC of data and letter (CRC-16 high byte first, or
// the complemented CRC-32 least significant byte first), each CRC byte
// encoded; XON after a ZCRCW subpacket.
//
// The reader takes runs of plain bytes straight from the link's buffer;
// every ZDLE (and any raw XON or XOFF) goes through ZdleRead one value at a
// time, so the results are those of a byte-by-byte reader. The CRC runs
// over the stored data in one call when the frame end arrives (every data
// byte is stored, so that is the same value), then over the trailer.
#include <algorithm>
#include <cstring>

#include "console/efficiency.h"
#include "link/crc.h"
#include "zmodem/zscan.h"
#include "zmodem/zwire.h"

namespace vn {

void ZWire::SendSubpacket(const uint8_t* data, size_t length, uint8_t frameEnd) {
  SendEscaped(data, length);
  link_.LinkPut(ZDLE);
  link_.LinkPut(frameEnd);
  if (UseCrc32) {
    uint32_t crc = 0xFFFFFFFFu;
    if (length > 0) crc = Crc32Update(crc, data, length);
    crc = ~Crc32Byte(crc, frameEnd);
    const uint8_t bytes[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                              static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    SendEscaped(bytes, 4);
  } else {
    uint16_t crc = 0;
    if (length > 0) crc = Crc16Update(crc, data, length);
    crc = Crc16Byte(crc, frameEnd);
    const uint8_t bytes[2] = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    SendEscaped(bytes, 2);
  }
  link_.LinkFlush();
  if (frameEnd == ZCRCW) link_.io().SendByteWhenReady(XON);
}

int ZWire::ReceiveSubpacket(uint8_t* buffer, size_t maximum) {
  if (UseCrc32) return ReceiveSubpacket32(buffer, maximum);
  return ReceiveSubpacketWith(false, buffer, maximum);
}

int ZWire::ReceiveSubpacket32(uint8_t* buffer, size_t maximum) {
  return ReceiveSubpacketWith(true, buffer, maximum);
}

int ZWire::ReceiveSubpacketWith(bool crc32, uint8_t* buffer, size_t maximum) {
  uint16_t crc16 = 0;
  uint32_t crc32v = 0xFFFFFFFFu;
  auto crcOver = [&](const uint8_t* p, size_t n) {
    if (crc32)
      crc32v = Crc32Update(crc32v, p, n);
    else
      crc16 = Crc16Update(crc16, p, n);
  };
  RxCount = 0;
  if (maximum > 0) std::memset(buffer, 0, maximum);
  size_t room = maximum;
  size_t stored = 0;
  const int crcBytes = crc32 ? 4 : 2;
  int trailer = -1;  // CRC bytes still to come; -1 while data flows
  int result = 0;

  for (;;) {
    // Plain data bytes already in the link buffer, up to the next ZDLE.
    if (trailer < 0 && room > 0) {
      const size_t avail = std::min(link_.Buffered(), room);
      if (avail > 0) {
        const uint8_t* p = link_.BufferedBytes();
        const size_t n = DecoderPlainRun(p, avail);
        if (n > 0) {
          std::memcpy(buffer + stored, p, n);
          link_.LinkSkip(n);
          stored += n;
          room -= n;
          RxCount = static_cast<uint16_t>(stored);
          continue;
        }
      }
    }

    const int c = ZdleRead();
    if (c >= 0 && c <= 0xFF) {
      const uint8_t b = static_cast<uint8_t>(c);
      if (trailer < 0) {
        if (room == 0) {
          op_.ShowError("Long data packet", "");
          return kZError;
        }
        buffer[stored++] = b;
        RxCount = static_cast<uint16_t>(stored);
        --room;
        continue;
      }
      crcOver(&b, 1);
      if (--trailer > 0) continue;
      const bool good = crc32 ? crc32v == kCrc32Residue : crc16 == 0;
      if (good) return result;
      op_.ShowError("Data CRC error", NumberToText(RxPos));
      return kZError;
    }
    if (c >= GOTCRCE && c <= GOTCRCW) {
      // A frame end in place of a CRC byte starts the trailer again.
      if (trailer < 0 && stored > 0) crcOver(buffer, stored);
      result = c;
      const uint8_t letter = static_cast<uint8_t>(c);
      crcOver(&letter, 1);
      trailer = crcBytes;
      continue;
    }
    if (c == GOTCAN) return ZCAN;
    if (c == kZTimeout) return kZTimeout;
    if (c == kZAborted) {
      link_.SendCancelSequence();
      return kZAborted;
    }
    // The rest of this subpacket is passed over by the next header search;
    // a purge could also take a header already behind it.
    DropStaleBuffered();
    return c;
  }
}

}  // namespace vn
