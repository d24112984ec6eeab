// Zmodem's port layer: a receive buffer refilled by one block read, a
// 256-byte transmit buffer handed to the port in block writes, the flags
// for carrier loss, waiting input and operator abort, byte reads with a
// timeout that watch carrier and console, the cancel sequence and the four
// flow-control modes. The block protocols do not use this layer.
//
// The receive buffer holds up to 8 KiB rather than the DOS program's 256
// bytes, so that a fast line is read in few port calls. Nothing observable
// changes: a fill takes only what the port already holds, and the only ways
// to discard input (LinkDropInput, LinkPurgeInput) forget everything
// buffered either way. The transmit side keeps its 256 bytes: when a flush
// happens is part of the protocol's timing.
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
  // The transmit buffer: LinkPut of the 256th byte flushes.
  static constexpr size_t kBufferSize = 256;
  // The most one LinkFill takes from the port.
  static constexpr size_t kReceiveBufferSize = 8192;

  ZLink(TimedIo& io, Operator& op);

  TimedIo& io() { return io_; }
  Operator& op() { return op_; }

  // Receive side. LinkPeek and LinkGet are inline: Zmodem reads every byte
  // through them.
  void LinkFill();
  int LinkPeek() {
    if (rxCount_ == 0) {
      LinkFill();
      if (rxCount_ == 0) return -1;
    }
    return rxBuf_[rxIndex_];
  }
  int LinkGet() {
    if (rxCount_ == 0) {
      LinkFill();
      if (rxCount_ == 0) return -1;
    }
    --rxCount_;
    return rxBuf_[rxIndex_++];
  }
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
  // The same bytes on the wire as LinkPut of each, in fewer steps.
  void LinkPutBlock(const uint8_t* bytes, size_t count);
  // For an encoder on the hot path that writes straight into the transmit
  // buffer: TxRoom() bytes (at least one) may be placed at TxTail(), and
  // TxCommit(n) puts the first n of them, flushing when the buffer is full
  // exactly as LinkPut of the same bytes would.
  uint8_t* TxTail() { return txBuf_ + txCount_; }
  size_t TxRoom() const { return kBufferSize - txCount_; }
  void TxCommit(size_t n) {
    txCount_ += n;
    if (txCount_ == kBufferSize) LinkFlush();
  }
  void LinkFlush();
  void LinkPurgeOutput();

  // Status, console, reads. CarrierLost follows TimedIo::Carrier(): a line
  // given up (stalled output, a cancel not finished in time) reads as lost.
  void LinkStatus();
  // Sets ConsoleAbort (showing the message once) when the operator has
  // cancelled: Escape now or earlier, read by whichever wait; SIGINT and
  // SIGTERM come as Escape. The cancel is latched for the session, so a
  // protocol that clears ConsoleAbort for its next step sees it again here.
  void CheckConsoleAbort();
  // Until input waits, the deadline passes, carrier is lost or the operator
  // cancels (ConsoleAbort set).
  void WaitForData(uint8_t seconds);
  // 0..255, kLinkTimeout or kLinkAborted. A buffered byte is returned at
  // once: for the times in use (below 32768 tenths in all) the deadline
  // just set lies ahead, so its first test could not have failed.
  int LinkReadTimed(uint16_t tenths) {
    const uint16_t total = static_cast<uint16_t>(tenths + 20);
    if (rxCount_ != 0 && total != 0 && total < 32768) {
      --rxCount_;
      return rxBuf_[rxIndex_++];
    }
    return LinkReadTimedWait(tenths);
  }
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
  int LinkReadTimedWait(uint16_t tenths);
  // False when a byte could not be handed over (a stalled line).
  bool SendCancelBurst();
  bool cancelShown_ = false;

  TimedIo& io_;
  Operator& op_;
  uint8_t rxBuf_[kReceiveBufferSize];
  size_t rxCount_ = 0;
  size_t rxIndex_ = 0;
  uint8_t txBuf_[kBufferSize];
  size_t txCount_ = 0;
};

}  // namespace vn
