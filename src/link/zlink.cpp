// Zmodem's port layer. Every wait here ends where the DOS busy poll ended,
// but idles in the clock while nothing it watches can change. LinkFlush
// never gives up while carrier holds; a lost carrier is turned into
// CarrierLost and ConsoleAbort so that the next read ends the transfer.
#include "link/zlink.h"

#include <algorithm>
#include <cstring>

namespace vn {

namespace {
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kBackspace = 0x08;
// Loops that end on carrier loss re-test it at least this often (about a
// second): a modem's DCD line may drop without waking the clock.
constexpr uint32_t kCarrierRecheckTicks = 18;
}  // namespace

ZLink::ZLink(TimedIo& io, Operator& op) : io_(io), op_(op) {}

void ZLink::LinkFill() {
  rxCount_ = io_.port().ReadBlock(rxBuf_, kReceiveBufferSize);
  rxIndex_ = 0;
}

void ZLink::LinkDropInput() { rxCount_ = 0; }

void ZLink::LinkPurgeInput() {
  io_.port().PurgeInput();
  rxCount_ = 0;
  rxIndex_ = 0;
}

void ZLink::LinkPutBlock(const uint8_t* bytes, size_t count) {
  while (count > 0) {
    size_t n = std::min(count, kBufferSize - txCount_);
    std::memcpy(txBuf_ + txCount_, bytes, n);
    txCount_ += n;
    bytes += n;
    count -= n;
    if (txCount_ == kBufferSize) LinkFlush();
  }
}

void ZLink::LinkFlush() {
  if (txCount_ == 0) return;
  Port& port = io_.port();
  size_t start = 0;
  for (;;) {
    start += port.WriteBlock(txBuf_ + start, txCount_ - start);
    if (start == txCount_) {
      txCount_ = 0;
      return;
    }
    if (!(port.Status() & kStatusCarrier)) break;
    io_.clock().Idle(kCarrierRecheckTicks, {.lineOutput = true});
  }
  // The rest can never be delivered; make the next read end the transfer.
  CarrierLost = true;
  ConsoleAbort = true;
  txCount_ = 0;
}

void ZLink::LinkPurgeOutput() {
  io_.port().PurgeOutput();
  txCount_ = 0;
}

void ZLink::LinkStatus() {
  CarrierLost = !(io_.port().Status() & kStatusCarrier);
  DataWaiting = LinkPeek() != -1;
}

void ZLink::CheckConsoleAbort() {
  while (op_.KeyWaiting()) {
    int k = op_.ReadConsoleKey();
    if (k == kKeyEscape && !ConsoleAbort) {
      op_.ShowMessage("Transfer cancelled from console", "");
      ConsoleAbort = true;
    }
  }
}

void ZLink::WaitForData(uint8_t seconds) {
  TickDeadline d = io_.DeadlineAfter(static_cast<uint16_t>(10 * seconds));
  for (;;) {
    LinkStatus();
    if (DataWaiting || io_.DeadlinePassed(d)) return;
    io_.IdleUntil(d, {.lineInput = true});
  }
}

int ZLink::LinkReadTimedWait(uint16_t tenths) {
  TickDeadline d = io_.DeadlineAfter(static_cast<uint16_t>(tenths + 20));
  for (;;) {
    // The deadline is tested before the buffer: a byte that comes in the
    // same poll as the deadline is left for the next read.
    if (io_.DeadlinePassed(d)) return kLinkTimeout;
    if (LinkPeek() != -1) return LinkGet();
    LinkStatus();
    CheckConsoleAbort();
    if (CarrierLost || ConsoleAbort) {
      SendCancelSequence();
      return kLinkAborted;
    }
    io_.clock().Idle(std::min(io_.TicksUntil(d), kCarrierRecheckTicks),
                     {.lineInput = true, .keyboard = true});
  }
}

void ZLink::SendCancelBurst() {
  for (int i = 0; i < 10; ++i) {
    io_.SendByteWhenReady(kCan);
    io_.WaitTenths(1);
  }
  for (int i = 0; i < 10; ++i) {
    io_.SendByteWhenReady(kBackspace);
    io_.WaitTenths(1);
  }
}

void ZLink::SendCancelSequence() {
  LinkPurgeOutput();
  LinkStatus();
  FlowCtsOnly();
  if (!CarrierLost) {
    SendCancelBurst();
    LinkStatus();
    if (!CarrierLost) {
      io_.WaitTenths(5);
      SendCancelBurst();
    }
  }
  LinkPurgeInput();
  FlowCtsXonXoff();
}

void ZLink::FlowCtsOnly() { io_.port().FlowControl(kFlowCtsOnly); }
void ZLink::FlowCtsXonXoff() { io_.port().FlowControl(kFlowCtsXonXoff); }
void ZLink::FlowCtsSendXoff() { io_.port().FlowControl(kFlowCtsSendXoff); }

void ZLink::FlowZmodemData() {
  io_.port().FlowControl(kFlowCtsOnly);
  io_.port().FlowControl(kFlowCtsSendXoff);
}

}  // namespace vn
