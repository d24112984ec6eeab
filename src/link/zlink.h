// Zmodem's port layer: a 256-byte receive buffer refilled by one block read,
// a 256-byte transmit buffer handed to the port in block writes, the flags
// for carrier loss, waiting input and operator abort, byte reads with a
// timeout that watch carrier and console, the cancel sequence and the four
// flow-control modes. The block protocols do not use this layer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/operator.h"
#include "link/timed_io.h"

namespace vn {

inline constexpr int kLinkTimeout = -2;
inline constexpr int kLinkAborted = -3;

class ZLink {
 public:
  static constexpr size_t kBufferSize = 256;

  ZLink(TimedIo& io, Operator& op);

  TimedIo& io() { return io_; }
  Operator& op() { return op_; }

  // Receive side.
  void LinkFill();
  int LinkPeek();
  int LinkGet();
  void LinkDropInput();
  void LinkPurgeInput();
  // Bytes buffered and not yet taken.
  size_t Buffered() const { return rxCount_; }
  // The buffered bytes themselves, for decoders that take a run at a time
  // on the hot path: BufferedBytes()[0 .. Buffered()-1]; LinkSkip(n) takes
  // n of them (n <= Buffered()), as n calls of LinkGet would.
  const uint8_t* BufferedBytes() const { return rxBuf_ + rxIndex_; }
  void LinkSkip(size_t n) {
    rxIndex_ += n;
    rxCount_ -= n;
  }

  // Transmit side.
  void LinkPut(uint8_t byte) {
    txBuf_[txCount_++] = byte;
    if (txCount_ == kBufferSize) LinkFlush();
  }
  void LinkPutBlock(const uint8_t* bytes, size_t count);
  void LinkFlush();
  void LinkPurgeOutput();

  // Status, console, reads.
  void LinkStatus();
  void CheckConsoleAbort();
  void WaitForData(uint8_t seconds);
  int LinkReadTimed(uint16_t tenths);
  int LinkRead() { return LinkReadTimed(static_cast<uint16_t>(ReadTimeout + 20)); }
  void SendCancelSequence();

  void FlowCtsOnly();
  void FlowCtsXonXoff();
  void FlowCtsSendXoff();
  void FlowZmodemData();

  bool CarrierLost = false;
  bool DataWaiting = false;
  bool ConsoleAbort = false;
  uint16_t ReadTimeout = 30;  // tenths of a second

 private:
  TimedIo& io_;
  Operator& op_;
  uint8_t rxBuf_[kBufferSize];
  size_t rxCount_ = 0;
  size_t rxIndex_ = 0;
  uint8_t txBuf_[kBufferSize];
  size_t txCount_ = 0;
};

}  // namespace vn
