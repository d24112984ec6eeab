// The Zmodem wire: frame headers in their three encodings (hex, binary with
// CRC-16 'A', binary with CRC-32 'C'), the ZDLE encoder and decoder, the
// header search with its stray-byte budget and cancel count, the attention
// string, and the data subpackets. It knows nothing of files or of which
// side of the session it serves, except that `IsReceiver` picks the
// position shown with "Header CRC error".
//
// Rules kept here:
// - Hex headers and the attention string go straight to the port, not
//   through the link's transmit buffer; binary headers and subpackets go
//   through it, with one flush at their end.
// - The last byte put out by SendEscaped is one value for the whole run;
//   raw bytes placed with LinkPut (ZDLE, frame-end letters, header lead-in)
//   do not change it. That is what decides whether CR is escaped.
// - Every reader returns 0..255, a frame type, a ZdleRead code (168h..16Bh,
//   118h) or a negative code (-1 error, -2 timeout, -3 carrier/abort).
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/operator.h"
#include "link/zlink.h"
#include "zmodem/zconst.h"

namespace vn {

class ZWire {
 public:
  ZWire(ZLink& link, Operator& op, uint16_t lineSpeed)
      : LineSpeed(lineSpeed), link_(link), op_(op) {}

  ZLink& link() { return link_; }

  // Bits per second: the stray-byte budget of the header search.
  uint16_t LineSpeed;

  // Header state, shared by sender and receiver for the whole run.
  uint8_t TxHdr[4] = {0, 0, 0, 0};
  uint8_t RxHdr[4] = {0, 0, 0, 0};
  int RxType = 0;
  // Positions are 32-bit unsigned on the wire: files up to 4 GiB - 1.
  uint32_t RxPos = 0;
  bool UseCrc32 = false;
  bool IsReceiver = false;
  // Data bytes stored by the current or last ReceiveSubpacket.
  uint16_t RxCount = 0;
  // Set by ReceiveHeader when its -1 is the end of a ZCRCW subpacket met in
  // the search: the sender now waits for an answer.
  bool SawZcrcw = false;
  // The sender's file position; shown with "Header CRC error" when sending.
  uint32_t TxPos = 0;
  // Last byte placed by SendEscaped (after the XOR of an escaped byte).
  uint8_t LastSent = 0;

  // Headers.
  void StoreHeaderPos(uint32_t position);
  void SendHexHeader(int type);
  void SendBinaryHeader(int type);
  // The next header, with a budget of LineSpeed stray bytes before it (or
  // the budget given).
  int ReceiveHeader() { return ReceiveHeader(LineSpeed); }
  int ReceiveHeader(uint16_t strayBudget);
  int ReceiveHexHeader();
  // Passes over what the peer sent before it can have heard our last
  // header, for at most `tenths`: every byte up to the start of the next
  // header (ZPAD) or a cancel (CAN), which is left to be read. A blind purge
  // would also throw away a header the peer sends at once, such as the next
  // offer after a ZSKIP, and cost the peer's own timeout.
  void PassOverStale(uint16_t tenths);
  // The same without waiting: only what is already buffered.
  void DropStaleBuffered();
  int ReceiveBinHeader16();
  int ReceiveBinHeader32();

  // Bytes.
  int ZdleRead();
  // The next byte as it came, XON and XOFF in either form passed over.
  int LinkReadNoFlow();
  // The same with the top bit cleared.
  int LinkReadNoXon();
  int ReadHexByte();
  void SendAttention(const uint8_t* attn);
  void SendEscaped(const uint8_t* bytes, size_t count);

  // Subpackets.
  void SendSubpacket(const uint8_t* data, size_t length, uint8_t frameEnd);
  int ReceiveSubpacket(uint8_t* buffer, size_t maximum);
  int ReceiveSubpacket32(uint8_t* buffer, size_t maximum);

 private:
  // LinkRead without its deadline arithmetic when a byte is already
  // buffered: a fresh deadline of at least four seconds cannot have passed,
  // so the result is the same.
  int ReadByte() {
    if (link_.Buffered() != 0) {
      const uint8_t c = link_.BufferedBytes()[0];
      link_.LinkSkip(1);
      return c;
    }
    return link_.LinkRead();
  }
  // XON or XOFF, 7 or 8 bits, as it came raw off the line.
  static bool IsRawFlowByte(int c) { return c >= 0 && ((c & 0x7F) == 0x11 || (c & 0x7F) == 0x13); }
  int ReceiveBinHeader(bool crc32);
  int ReceiveSubpacketWith(bool crc32, uint8_t* buffer, size_t maximum);
  void ShowHeaderCrcError();

  ZLink& link_;
  Operator& op_;
};

}  // namespace vn
