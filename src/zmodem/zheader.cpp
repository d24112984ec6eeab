// Zmodem frame headers: the hex form (always CRC-16, lower-case digits),
// the binary forms 'A' (CRC-16) and 'C' (CRC-32), and the header search.
//
// The search tolerates line noise up to a budget of LineSpeed stray bytes
// and ends on five CANs as the peer's cancel. It keeps only seven bits of
// each byte while it looks for '*', ZDLE and the format letter, so a line
// that sets the parity bit still finds hex headers (their CRC stands guard
// over whatever such a byte starts), but only a real CAN (18h) counts
// towards a cancel: stale file data read while waiting for a header is full
// of 98h bytes, and one of them followed by 6Bh would otherwise end the
// search as if a ZCRCW subpacket had closed.
#include <algorithm>

#include "console/efficiency.h"
#include "link/crc.h"
#include "zmodem/zwire.h"

namespace vn {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Waits look at carrier and console at least this often (about a second).

void PutHex(uint8_t*& out, uint8_t b) {
  *out++ = static_cast<uint8_t>(kHexDigits[b >> 4]);
  *out++ = static_cast<uint8_t>(kHexDigits[b & 0x0F]);
}

}  // namespace

void ZWire::StoreHeaderPos(uint32_t position) {
  const uint32_t p = position;
  TxHdr[ZP0] = static_cast<uint8_t>(p);
  TxHdr[ZP1] = static_cast<uint8_t>(p >> 8);
  TxHdr[ZP2] = static_cast<uint8_t>(p >> 16);
  TxHdr[ZP3] = static_cast<uint8_t>(p >> 24);
}

void ZWire::SendHexHeader(int type) {
  uint8_t frame[20];
  uint8_t* out = frame;
  *out++ = ZPAD;
  *out++ = ZPAD;
  *out++ = ZDLE;
  *out++ = ZHEX;
  const uint8_t t = static_cast<uint8_t>(type);
  PutHex(out, t);
  uint16_t crc = Crc16Byte(0, t);
  for (uint8_t b : TxHdr) PutHex(out, b);
  crc = Crc16Update(crc, TxHdr, 4);
  PutHex(out, static_cast<uint8_t>(crc >> 8));
  PutHex(out, static_cast<uint8_t>(crc));
  *out++ = '\r';
  *out++ = '\n';
  TimedIo& io = link_.io();
  io.SendBlock(frame, sizeof frame);
  // The receiver of a ZACK or ZFIN may be about to leave; no XON for those.
  if (type != ZACK && type != ZFIN) io.SendByteWhenReady(XON);
}

void ZWire::SendBinaryHeader(int type) {
  link_.LinkPut(ZPAD);
  link_.LinkPut(ZDLE);
  link_.LinkPut(UseCrc32 ? ZBIN32 : ZBIN);
  const uint8_t t = static_cast<uint8_t>(type);
  SendEscaped(&t, 1);
  SendEscaped(TxHdr, 4);
  if (UseCrc32) {
    uint32_t crc = Crc32Byte(0xFFFFFFFFu, t);
    crc = ~Crc32Update(crc, TxHdr, 4);
    const uint8_t bytes[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                              static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    SendEscaped(bytes, 4);
  } else {
    uint16_t crc = Crc16Byte(0, t);
    crc = Crc16Update(crc, TxHdr, 4);
    const uint8_t bytes[2] = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    SendEscaped(bytes, 2);
  }
  link_.LinkFlush();
}

void ZWire::ShowHeaderCrcError() {
  op_.ShowError("Header CRC error", NumberToText(IsReceiver ? RxPos : TxPos));
}

int ZWire::ReceiveBinHeader16() { return ReceiveBinHeader(false); }
int ZWire::ReceiveBinHeader32() { return ReceiveBinHeader(true); }

int ZWire::ReceiveBinHeader(bool crc32) {
  for (uint8_t& b : RxHdr) b = 0;
  int c = ZdleRead();
  if (c < 0 || c > 0xFF) return c;
  RxType = c;
  const uint8_t t = static_cast<uint8_t>(c);
  uint16_t crc16 = Crc16Byte(0, t);
  uint32_t crc32v = Crc32Byte(0xFFFFFFFFu, t);
  for (uint8_t& b : RxHdr) {
    c = ZdleRead();
    if (c < 0 || c > 0xFF) return c;
    b = static_cast<uint8_t>(c);
  }
  if (crc32) {
    crc32v = Crc32Update(crc32v, RxHdr, 4);
    uint32_t received = 0;
    for (int i = 0; i < 4; ++i) {
      c = ZdleRead();
      if (c < 0 || c > 0xFF) return c;
      received |= static_cast<uint32_t>(c) << (8 * i);
    }
    if (~received != crc32v) {
      ShowHeaderCrcError();
      return kZError;
    }
    return RxType;
  }
  crc16 = Crc16Update(crc16, RxHdr, 4);
  c = ZdleRead();
  if (c < 0 || c > 0xFF) return c;
  crc16 = Crc16Byte(crc16, static_cast<uint8_t>(c));
  // A frame end in place of the last CRC byte is checked with its letter.
  c = ZdleRead();
  if (c < 0) return c;
  crc16 = Crc16Byte(crc16, static_cast<uint8_t>(c));
  if (crc16 != 0) {
    ShowHeaderCrcError();
    return kZError;
  }
  return RxType;
}

int ZWire::ReceiveHexHeader() {
  for (uint8_t& b : RxHdr) b = 0;
  int c = ReadHexByte();
  if (c < 0) return c;
  RxType = c;
  uint16_t crc = Crc16Byte(0, static_cast<uint8_t>(c));
  for (int i = 0; i < 6; ++i) {
    c = ReadHexByte();
    if (c < 0) {
      op_.ShowError("Header data timeout", "");
      return c;
    }
    if (i < 4) RxHdr[i] = static_cast<uint8_t>(c);
    crc = Crc16Byte(crc, static_cast<uint8_t>(c));
  }
  if (crc != 0) return kZError;
  // Swallow the CR LF that ends the header.
  if (link_.LinkReadTimed(1) == '\r') link_.LinkReadTimed(1);
  return RxType;
}

namespace {
bool StartsHeaderOrCancel(int b) { return (b & 0x7F) == ZPAD || b == CAN; }
}  // namespace

void ZWire::PassOverStale(uint16_t tenths) {
  TimedIo& io = link_.io();
  const TickDeadline deadline = io.DeadlineAfter(tenths);
  for (;;) {
    DropStaleBuffered();
    if (link_.Buffered() != 0) return;  // a header or a cancel is next
    link_.LinkFill();
    if (link_.Buffered() != 0) continue;
    if (io.DeadlinePassed(deadline)) return;
    link_.LinkStatus();
    if (link_.CarrierLost) return;
    io.clock().Idle(std::min<uint32_t>(io.TicksUntil(deadline), TimedIo::kRecheckTicks),
                    {.lineInput = true, .keyboard = true});
  }
}

void ZWire::DropStaleBuffered() {
  const uint8_t* bytes = link_.BufferedBytes();
  const size_t count = link_.Buffered();
  size_t n = 0;
  while (n < count && !StartsHeaderOrCancel(bytes[n])) ++n;
  link_.LinkSkip(n);
}

int ZWire::ReceiveHeader(uint16_t strayBudget) {
  uint16_t budget = strayBudget;  // stray bytes tolerated before a header
  int cancels = 5;              // CANs still needed for a peer cancel
  int x = 0;
  int r = 0;
  SawZcrcw = false;

search:
  RxType = 0;
  x = LinkReadNoFlow();
  if (x == kZTimeout || x == kZAborted) return x;
  if ((x & 0x7F) == ZPAD) goto pad;
  if (x == CAN) goto cancel;
  if (--budget == 0) return kZError;
  goto search;

cancel: {
  if (--cancels <= 0) return ZCAN;
  const int y = link_.LinkReadTimed(1);
  if (y == kZTimeout) {
    // Twenty seconds for more, looking at the console at least once a
    // second so that the operator's cancel is seen.
    TimedIo& io = link_.io();
    const TickDeadline end = io.DeadlineAfter(200);
    for (;;) {
      link_.LinkStatus();
      if (link_.DataWaiting) goto search;
      if (link_.CarrierLost) return kZAborted;
      link_.CheckConsoleAbort();
      if (link_.ConsoleAbort) {
        link_.SendCancelSequence();
        return kZAborted;
      }
      if (io.DeadlinePassed(end)) return kZTimeout;
      io.clock().Idle(std::min<uint32_t>(io.TicksUntil(end), TimedIo::kRecheckTicks),
                      {.lineInput = true, .keyboard = true});
    }
  }
  if (y == ZCRCW) {
    SawZcrcw = true;
    return kZError;
  }
  if (y == kZAborted) return kZAborted;
  if (y == CAN) {
    if (--cancels <= 0) return ZCAN;
    x = CAN;
    goto stray;
  }
  // A ZDLE escape in data read as garbage: the byte after it is looked at
  // afresh, so that an escape just before the end of a ZCRCW subpacket does
  // not hide that end. A pad after the CAN may start a header.
  cancels = 5;
  if ((y & 0x7F) == ZPAD) goto pad;
  goto search;
}

pad:
  cancels = 5;
  do x = LinkReadNoFlow();
  while (x >= 0 && (x & 0x7F) == ZPAD);
  if (x == kZTimeout || x == kZAborted) return x;
  if ((x & 0x7F) == ZDLE) goto format;
  goto stray;

stray:
  if (--budget == 0) return kZError;
  if (x != CAN) cancels = 5;
  goto search;

format:
  x = LinkReadNoFlow();
  if (x == CAN) goto cancel;
  switch (x < 0 ? x : x & 0x7F) {
    case ZBIN32:
      UseCrc32 = true;
      r = ReceiveBinHeader32();
      break;
    case ZBIN:
      UseCrc32 = false;
      r = ReceiveBinHeader16();
      break;
    case ZHEX:
      r = ReceiveHexHeader();
      break;
    case kZTimeout:
    case kZAborted:
      return x;
    default:
      goto stray;
  }
  if (r < 0) return r;
  RxPos = static_cast<uint32_t>(RxHdr[ZP0]) | static_cast<uint32_t>(RxHdr[ZP1]) << 8 |
          static_cast<uint32_t>(RxHdr[ZP2]) << 16 | static_cast<uint32_t>(RxHdr[ZP3]) << 24;
  return r;
}

}  // namespace vn
