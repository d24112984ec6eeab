// Zmodem's port layer. Every wait here ends where the DOS busy poll ended,
// but idles in the clock while nothing it watches can change, and looks at
// the console and the carrier at least once a second. LinkFlush waits while
// the output moves; a lost carrier or an output stalled for the limit of
// TimedIo is turned into CarrierLost and ConsoleAbort so that the next read
// ends the transfer, and the operator's cancel makes it drop what is left.
#include "link/zlink.h"

#include <algorithm>
#include <cstring>

namespace vn {

namespace {
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kBackspace = 0x08;
// Loops that end on carrier loss re-test it at least this often (about a
// second): a modem's DCD line may drop without waking the clock.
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
    size_t n = port.WriteBlock(txBuf_ + start, txCount_ - start);
    start += n;
    if (start == txCount_) {
      io_.NoteOutputMoved();
      txCount_ = 0;
      return;
    }
    if (n > 0) {
      io_.NoteOutputMoved();
    } else if (io_.NoteOutputRefused()) {
      break;
    }
    if (!io_.Carrier()) break;
    if (io_.CancelRequested(true)) {
      // The transfer is being cancelled: what is left of this data no
      // longer matters, and the next read sends the cancel sequence.
      CheckConsoleAbort();
      txCount_ = 0;
      return;
    }
    io_.clock().Idle(TimedIo::kRecheckTicks, {.lineOutput = true, .keyboard = true});
  }
  // The rest can never be delivered (carrier gone, or an output that has not
  // moved for so long that the caller counts as gone); make the next read
  // end the transfer.
  CarrierLost = true;
  ConsoleAbort = true;
  txCount_ = 0;
}

void ZLink::LinkPurgeOutput() {
  io_.port().PurgeOutput();
  txCount_ = 0;
}

void ZLink::LinkStatus() {
  CarrierLost = !io_.Carrier();
  DataWaiting = LinkPeek() != -1;
}

void ZLink::CheckConsoleAbort() {
  // The Escape may have been taken by any wait (or have come as SIGINT or
  // SIGTERM); the operator's latch keeps it. The message is shown once.
  io_.CancelRequested(true);
  op_.TakeKeys();
  if (op_.CancelRequested() && !ConsoleAbort) {
    if (!cancelShown_) op_.ShowMessage("Transfer cancelled from console", "");
    cancelShown_ = true;
    ConsoleAbort = true;
  }
}

void ZLink::WaitForData(uint8_t seconds) {
  TickDeadline d = io_.DeadlineAfter(static_cast<uint16_t>(10 * seconds));
  for (;;) {
    LinkStatus();
    if (DataWaiting || io_.DeadlinePassed(d) || CarrierLost) return;
    CheckConsoleAbort();
    if (ConsoleAbort) return;
    io_.clock().Idle(std::min(io_.TicksUntil(d), TimedIo::kRecheckTicks),
                     {.lineInput = true, .keyboard = true});
  }
}

int ZLink::LinkReadTimedWait(uint16_t tenths) {
  TickDeadline d = io_.DeadlineAfter(static_cast<uint16_t>(tenths + 20));
  for (;;) {
    // The deadline is tested before the buffer: a byte that comes in the
    // same poll as the deadline is left for the next read.
    if (io_.DeadlinePassed(d)) return kLinkTimeout;
    if (LinkPeek() != -1) {
      // Input that never stops must not hide the operator's cancel: it is
      // looked at about once a tick while bytes keep coming.
      if (!io_.CancelRequested()) return LinkGet();
      CheckConsoleAbort();
      SendCancelSequence();
      return kLinkAborted;
    }
    LinkStatus();
    CheckConsoleAbort();
    if (CarrierLost || ConsoleAbort) {
      SendCancelSequence();
      return kLinkAborted;
    }
    io_.clock().Idle(std::min(io_.TicksUntil(d), TimedIo::kRecheckTicks),
                     {.lineInput = true, .keyboard = true});
  }
}

bool ZLink::SendCancelBurst() {
  // A byte the port did not take within its second means a line that is not
  // draining: the rest would only take a second each, so stop there.
  for (int i = 0; i < 20; ++i) {
    if (!io_.SendByteWhenReady(i < 10 ? kCan : kBackspace)) return false;
    io_.WaitTenths(1);
  }
  return true;
}

void ZLink::SendCancelSequence() {
  LinkPurgeOutput();
  LinkStatus();
  FlowCtsOnly();
  if (!CarrierLost && SendCancelBurst()) {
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
