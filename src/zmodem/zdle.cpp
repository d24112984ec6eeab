// ZDLE encoding of outgoing bytes and the byte-level readers under the
// header and subpacket decoders: ZdleRead, LinkReadNoXon, ReadHexByte, and
// the attention string that goes straight to the port.
//
// The encoder is on the hot path of every transfer: it finds the next byte
// that may need escaping sixteen at a time and copies each unescaped run
// straight into the link's transmit buffer. The
// bytes it produces are exactly those of the byte-at-a-time rule: the
// always-escaped set, CR (0Dh/8Dh) escaped only after an '@' in the low
// seven bits of the last byte this encoder put out, whichever call that was.
#include <algorithm>

#include "zmodem/zscan.h"
#include "zmodem/zwire.h"

namespace vn {

void ZWire::SendEscaped(const uint8_t* bytes, size_t count) {
  size_t i = 0;
  uint8_t last = LastSent;
  while (i < count) {
    // Plain bytes go straight into the link's transmit buffer.
    const size_t room = std::min(count - i, link_.TxRoom());
    const size_t n = CopyEncoderPlainRun(bytes + i, room, link_.TxTail());
    if (n > 0) {
      last = bytes[i + n - 1];
      link_.TxCommit(n);
      i += n;
    }
    if (n == room) continue;  // the end, or a full buffer that went out
    // A byte the search stopped at: always escaped, except CR (0Dh, 8Dh)
    // when the byte before it was not an '@'.
    const uint8_t b = bytes[i++];
    if ((b & 0x7F) == 0x0D && (last & 0x7F) != '@') {
      link_.LinkPut(b);
      last = b;
      continue;
    }
    const uint8_t escaped = b ^ 0x40;
    link_.LinkPut(ZDLE);
    link_.LinkPut(escaped);
    last = escaped;
  }
  LastSent = last;
}

int ZWire::ZdleRead() {
  // A sender escapes XON and XOFF (and their high-bit forms) wherever they
  // stand for data, so a raw one is flow control or the XON that follows a
  // hex header: it is not data. zmodem.js puts exactly such an XON between
  // its hex ZSINIT header and the subpacket.
  int c;
  do c = ReadByte(); while (IsRawFlowByte(c));
  if ((c & 0xFF) != ZDLE) return c;
  do c = ReadByte(); while (IsRawFlowByte(c));
  if (c == CAN) {
    for (int i = 0; i < 3; ++i) {
      c = ReadByte();
      if (c != CAN) return c;
    }
    return GOTCAN;
  }
  if (c == ZRUB0) return 0x7F;
  if (c == ZRUB1) return 0xFF;
  if (c >= ZCRCE && c <= ZCRCW) return kGotFrameEnd + c;
  if (c < 0) return c;
  if ((c & 0x60) == 0x40) return c ^ 0x40;
  return kZError;
}

int ZWire::LinkReadNoFlow() {
  for (;;) {
    const int c = ReadByte();
    if (!IsRawFlowByte(c)) return c;
  }
}

int ZWire::LinkReadNoXon() {
  for (;;) {
    int c = ReadByte();
    if (c < 0) return c;
    c &= 0x7F;
    if (c != XON && c != XOFF) return c;
  }
}

int ZWire::ReadHexByte() {
  int value = 0;
  for (int digit = 0; digit < 2; ++digit) {
    const int c = LinkReadNoXon();
    if (c < 0) return c;
    int v = c - '0';
    if (v > 9) v = c - 'a' + 10;
    if (v < 0 || v > 15) return kZError;
    value = value * 16 + v;
  }
  return value;
}

void ZWire::SendAttention(const uint8_t* attn) {
  TimedIo& io = link_.io();
  for (size_t i = 0; i < kAttnMax && attn[i] != 0 && !link_.CarrierLost; ++i) {
    link_.LinkStatus();
    switch (attn[i]) {
      case ATTNPSE:
        link_.WaitForData(2);
        break;
      case ATTNBRK:
        io.port().Break(true);
        io.WaitTenths(4);
        io.port().Break(false);
        break;
      default:
        io.SendByteWhenReady(attn[i]);
        break;
    }
  }
  link_.FlowZmodemData();
}

}  // namespace vn
