// The Xmodem/Ymodem sender: one file per call, or the end of a batch.
//
// The letter decides whether block 0 goes out and which block sizes may be
// used; the receiver's start character decides the check mode and whether
// blocks are streamed. Every single byte goes out with SendByteWhenReady,
// block data with SendBlock. State lives in one XYSender per call.
//
// Rules kept here:
// - A file counts as sent only when its data went through and the line
//   still held until the receiver acknowledged the EOT (or stayed up and
//   silent): streamed blocks handed to the line are not yet received.
// - Every wait looks at the operator's Escape and cancels the normal way;
//   bytes that are not an answer never stretch a wait beyond its timeout.
// - A cancel has left the line before anything that follows can purge it.
// - Sizes and positions are 64-bit: neither Ymodem's decimal length nor
//   Xmodem limits a file, so no size is refused here.
// - Block 0 offers the file's real name, its true Unix date and its own
//   permission bits as a regular file.
#include <algorithm>
#include <cstring>
#include <memory>

#include "files/file_handle.h"
#include "files/text.h"
#include "xymodem/header_block.h"
#include "xymodem/xy_line.h"
#include "xymodem/xymodem.h"

namespace vn {
namespace {

using namespace xy;

std::string BaseName(const std::string& path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

class XYSender {
 public:
  XYSender(ProtocolEnv& env, char letter) : env_(env), io_(env.io), op_(env.op), letter_(letter) {}

  bool SendFile(const std::string& path);
  void EndBatch();

 private:
  bool Batch() const { return letter_ == 'B' || letter_ == 'G'; }
  bool SendHeaderBlock();
  bool StartWait();
  void SendData(int handle);
  void SendOneBlock();
  void AwaitReceiverReady();
  bool FinishFile();
  void Cancel();

  ProtocolEnv& env_;
  TimedIo& io_;
  Operator& op_;
  char letter_;

  HeaderBlock header_{};
  FoundFile facts_;
  bool found_ = false;

  std::unique_ptr<uint8_t[]> buffer_;
  int64_t fileLength_ = 0;
  int64_t bytesSent_ = 0;
  int64_t bytesRemaining_ = 0;
  size_t blockSize_ = kSmallBlock;
  uint16_t blockNumber_ = 1;
  int errors_ = 0;
  int canRun_ = 0;
  int ackRun_ = 0;
  int errorsSince1K_ = 0;
  bool crc_ = true;
  bool streaming_ = false;
  char displayLetter_ = 'X';
};

void XYSender::Cancel() {
  SendCancel(io_);
  WaitOutputDrained(io_);
}

bool XYSender::SendHeaderBlock() {
  io_.port().PurgeOutput();
  int errors = 0;
  int c = -1;
  // Bytes other than a request are passed over, but a peer that never
  // stops sending them ends the wait when ten timeouts would have.
  TickDeadline giveUp = io_.DeadlineAfter(kErrorLimit * 30);
  for (;;) {
    c = io_.ReadByteTimed(30);
    bool request = c == 'C' || c == 'G' || c == kNak;
    if (c < 0) {
      ++errors;
      // A line that hung up gives no start character ever; waiting out the
      // remaining timeouts would only hold the caller's line for 30 seconds.
      if (!io_.Carrier()) errors = kErrorLimit;
    } else if (c == kCan || !io_.Carrier()) {
      errors = kErrorLimit;
    } else if (!request && io_.DeadlinePassed(giveUp)) {
      errors = kErrorLimit;
    }
    if (errors < kErrorLimit && EscapePressed(op_)) {
      op_.ShowMessage("Transfer cancelled from console");
      Cancel();
      return false;
    }
    if (errors >= kErrorLimit || request) break;
  }
  bool streaming = c == 'G';
  bool crc = c != kNak;
  if (errors >= kErrorLimit) {
    op_.ShowError("Receiver didn't request header");
    return false;
  }

  errors = 0;
  bool escaped = false;
  do {
    if (!streaming) io_.WaitTenths(6);
    if (EscapePressed(op_)) {
      errors = kErrorLimit;
      escaped = true;
      op_.ShowMessage("Transfer cancelled from console");
    }
    SendFramedBlock(io_, header_.data(), header_.size(), 0, crc, true);
    if (!streaming) {
      int answer;
      TickDeadline until = io_.DeadlineAfter(30);
      for (;;) {
        answer = io_.ReadByteTimed(30);
        if (answer < 0 || answer == kAck || answer == kNak || answer == kCan || !io_.Carrier()) break;
        if (EscapePressed(op_)) {
          escaped = true;
          op_.ShowMessage("Transfer cancelled from console");
        }
        // Debris that never stops is no answer either.
        if (escaped || io_.DeadlinePassed(until)) {
          answer = -1;
          break;
        }
      }
      if (escaped) {
        errors = kErrorLimit;
      } else if (answer == kAck) {
        errors = 0;
      } else if (answer == kNak) {
        ++errors;
        io_.port().PurgeInput();
        op_.ShowError("NAK, error #", Decimal(errors));
      } else if (answer < 0) {
        ++errors;
        io_.port().PurgeInput();
        op_.ShowError("Timeout, error #", Decimal(errors));
      } else if (answer == kCan) {
        errors = kErrorLimit;
      }
      if (!io_.Carrier()) errors = kErrorLimit;
    }
    if (!io_.Carrier()) errors = kErrorLimit;
  } while (!streaming && errors != 0 && errors < kErrorLimit);

  if (errors >= kErrorLimit) {
    op_.ShowError("Receiver didn't acknowledge header..");
    if (escaped) Cancel();
    return false;
  }
  if (header_[0] == 0) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      io_.SendByteWhenReady(kEot);
      if (!io_.Carrier()) break;
      if (io_.ReadByteTimed(10) == kAck) break;
    }
  }
  return true;
}

bool XYSender::StartWait() {
  do {
    int c = io_.ReadByteTimed(30);
    crc_ = c == 'C' || c == 'G';
    streaming_ = c == 'G';
    if (streaming_)
      displayLetter_ = Batch() ? 'G' : 'Q';
    else
      displayLetter_ = Batch() ? 'Y' : (letter_ == '1' ? '1' : 'X');

    if (EscapePressed(op_)) {
      errors_ = kErrorLimit;
    } else if (c == 'C' || c == 'G') {
      canRun_ = 0;
      errors_ = 0;
      // An Xmodem receiver may send K after its C; a Ymodem receiver sends
      // nothing more, and waiting a second for a K that never comes would
      // hold every file up. A K still on its way later is passed over like
      // any other byte that is no answer.
      if (io_.port().Status() & kStatusInputWaiting) io_.port().ReceiveWait();
      if (blockSize_ == kLargeBlock && bytesRemaining_ >= 896) {
        op_.ShowProgress(0, kLargeBlock);
      } else {
        op_.ShowProgress(0, kSmallBlock);
        blockSize_ = kSmallBlock;
      }
    } else if (c == kNak) {
      canRun_ = 0;
      errors_ = 0;
      blockSize_ = kSmallBlock;
    } else if (c == kCan) {
      ++errors_;
      if (++canRun_ >= 2) {
        errors_ = kErrorLimit;
        op_.ShowMessage("Transfer cancelled by remote");
      }
    } else {
      canRun_ = 0;
      ++errors_;
      io_.port().PurgeInput();
    }
    if (!io_.Carrier()) errors_ = kErrorLimit;
  } while (errors_ != 0 && errors_ < kErrorLimit);
  return errors_ == 0;
}

// A receiver that finds a block start garbled throws away what follows, but
// some stop after about a block's length rather than when the line goes
// quiet, and NAK while the tail of a 1K block is still on its way. Sent again
// at once, the block then meets the same fate each time (the receiver reads
// the old tail as the next block start) until the transfer fails. So once a
// 1K block has failed three times in a row, it goes again only when the
// receiver shows it is reading block starts again: its next request, which
// it sends only after the line went quiet, or a quiet line for longer than
// such a receiver waits for quiet. A receiver that asks again after a
// second's silence is answered as soon as it asks. The block keeps its size
// and data: the receiver may have taken it already and lost only its ACK.
void XYSender::AwaitReceiverReady() {
  TickDeadline giveUp = io_.DeadlineAfter(100);
  for (;;) {
    int c = io_.ReadByteTimed(15);
    if (c < 0 || c == kNak || c == 'C' || !io_.Carrier() || io_.DeadlinePassed(giveUp)) return;
    if (c == kCan && ++canRun_ >= 2) {
      errors_ = kErrorLimit;
      op_.ShowMessage("Transfer cancelled by remote");
      return;
    }
    if (c != kCan) canRun_ = 0;
    if (EscapePressed(op_)) {
      errors_ = kErrorLimit;
      op_.ShowMessage("Transfer cancelled from console");
      return;
    }
  }
}

void XYSender::SendOneBlock() {
  do {
    SendFramedBlock(io_, buffer_.get(), blockSize_, blockNumber_, crc_, !streaming_);
    if (streaming_) {
      bytesSent_ += static_cast<int64_t>(blockSize_);
      op_.ShowProgress(bytesSent_, static_cast<uint16_t>(blockSize_));
      ++blockNumber_;
      // What the receiver sent meanwhile, at most a block's worth each time:
      // a peer that never stops sending cannot hold us here.
      for (size_t taken = 0; taken < kLargeBlock && (io_.port().Status() & kStatusInputWaiting);
           ++taken) {
        uint8_t b = io_.port().ReceiveWait();
        if (b == kCan) {
          ++errors_;
          if (++canRun_ >= 2) {
            errors_ = kErrorLimit;
            op_.ShowMessage("Transfer cancelled by remote");
          }
        } else {
          errors_ = 0;
          canRun_ = 0;
        }
      }
      if (!io_.Carrier()) errors_ = kErrorLimit;
    } else {
      WaitOutputDrained(io_);
      int answer;
      TickDeadline until = io_.DeadlineAfter(100);
      for (;;) {
        answer = io_.ReadByteTimed(100);
        if (answer == kCan) {
          ++errors_;
          if (++canRun_ >= 2) {
            errors_ = kErrorLimit;
            op_.ShowMessage("Transfer cancelled by remote");
          }
        }
        if (!io_.Carrier()) errors_ = kErrorLimit;
        if (answer < 0 || answer == kAck || answer == kNak || errors_ >= kErrorLimit) break;
        if (EscapePressed(op_)) {
          errors_ = kErrorLimit;
          op_.ShowMessage("Transfer cancelled from console");
          break;
        }
        // Debris that never stops is no answer either: it counts as a timeout.
        if (io_.DeadlinePassed(until)) {
          answer = -1;
          break;
        }
      }
      std::string number = Decimal(blockNumber_ & 0xFF);
      if (errors_ < kErrorLimit && answer == kAck) {
        canRun_ = 0;
        errors_ = 0;
        ++ackRun_;
        ++blockNumber_;
        bytesSent_ += static_cast<int64_t>(blockSize_);
        op_.ShowProgress(bytesSent_, static_cast<uint16_t>(blockSize_));
      } else if (errors_ < kErrorLimit) {
        canRun_ = 0;
        if (answer == kNak)
          op_.ShowError("NAK (" + number + ") error #", Decimal(errors_));
        else
          op_.ShowError("Timeout (" + number + "), error #", Decimal(errors_));
        ++errors_;
        ++errorsSince1K_;
        ackRun_ = 0;
        io_.port().PurgeInput();
        if (errors_ > 2 && blockSize_ == kLargeBlock) AwaitReceiverReady();
      }
      if (!io_.Carrier()) errors_ = kErrorLimit;
    }
    if (EscapePressed(op_)) {
      errors_ = kErrorLimit;
      op_.ShowMessage("Transfer cancelled from console");
    }
    // A streamed block is never sent twice: it already went out under its
    // number, and sending its data again under the next number would put it
    // into the file twice. A lone CAN only counts towards the limit.
  } while (!streaming_ && errors_ != 0 && errors_ < kErrorLimit);
}

void XYSender::SendData(int handle) {
  while (bytesRemaining_ > 0 && errors_ < kErrorLimit) {
    int32_t n = env_.files.FileRead(handle, buffer_.get(), static_cast<uint32_t>(blockSize_));
    if (n == -1) {
      errors_ = -1;  // reported by the caller: no cancel sequence
      return;
    }
    // The last block is filled up with Ctrl-Z, the padding every receiver
    // knows, not with what the block before left in the buffer.
    const size_t got = static_cast<size_t>(n);
    if (got < blockSize_) std::memset(buffer_.get() + got, 0x1A, blockSize_ - got);
    bytesRemaining_ -= static_cast<int64_t>(blockSize_);
    SendOneBlock();
    if (blockSize_ == kLargeBlock) {
      if (errorsSince1K_ > 4 || bytesRemaining_ <= 896) {
        blockSize_ = kSmallBlock;
        ackRun_ = 0;
      }
    } else if (letter_ == 'B' || letter_ == '1') {
      if (bytesRemaining_ > 896 && ackRun_ > 2) {
        blockSize_ = kLargeBlock;
        ackRun_ = 0;
        errorsSince1K_ = 0;
      }
    }
  }
}

bool XYSender::FinishFile() {
  buffer_.reset();
  if (errors_ != 0) {
    Cancel();
    return false;
  }
  WaitOutputDrained(io_);
  io_.port().PurgeInput();
  op_.ShowMessage("Waiting for receiver to acknowledge end of file");
  io_.WaitTenths(20);
  io_.SendByteWhenReady(kEot);
  bool acked = false;
  bool carrierLost = false;
  bool escaped = false;
  auto lineGone = [&] {
    carrierLost = !io_.Carrier();
    if (carrierLost) {
      // A receiver that acknowledges and hangs up at once: its ACK may sit
      // behind the hang-up, unread.
      for (int n = 0; n < 64 && (io_.port().Status() & kStatusInputWaiting); ++n) {
        if (io_.port().ReceiveWait() == kAck) {
          acked = true;
          carrierLost = false;
          return true;
        }
      }
    } else if (EscapePressed(op_)) {
      escaped = true;
    }
    return carrierLost || escaped;
  };
  TickDeadline deadline = io_.DeadlineAfter(200);
  while (!io_.DeadlinePassed(deadline)) {
    int c = io_.ReadByteTimed(10);
    if (c == kAck) {
      acked = true;
      break;
    }
    // A NAK here means the receiver did not see our EOT: its two-second
    // wait for the next block ends at the very moment our two-second pause
    // does, and its drain then swallows the EOT. Answering at once (as
    // Xmodem senders do) keeps it from timing out ten times and deleting a
    // file that arrived whole.
    if (c == kNak) io_.SendByteWhenReady(kEot);
    if (lineGone()) break;
  }
  for (int attempt = 0; !acked && !carrierLost && !escaped && attempt < kErrorLimit; ++attempt) {
    io_.SendByteWhenReady(kEot);
    if (io_.ReadByteTimed(20) == kAck)
      acked = true;
    else
      lineGone();
  }
  if (acked) {
    std::string text = env_.efficiency.FormatEfficiency(1, fileLength_);
    if (!text.empty()) op_.ShowMessage(text);
    return true;
  }
  // Streamed blocks may still have been on their way when the caller went:
  // without the receiver's word for the EOT nothing says they arrived.
  if (carrierLost) {
    op_.ShowError("Carrier lost");
    return false;
  }
  if (escaped) {
    op_.ShowMessage("Transfer cancelled from console");
    Cancel();
    return false;
  }
  op_.ShowMessage("End of file not acknowledged");
  // Every acknowledged block was taken, so the file arrived; streamed blocks
  // were never acknowledged, and a caller whose line stalled for good never
  // had them: without the EOT's ACK a streamed file did not arrive.
  return !streaming_;
}

bool XYSender::SendFile(const std::string& path) {
  io_.port().FlowControl(kFlowNone);
  std::string shownPath = ShownName(path);

  header_ = EmptyHeaderBlock();
  found_ = env_.files.FindFile(path, kFindAnyFile, facts_);
  if (found_) header_ = BuildHeaderBlock(facts_.name, facts_.size, facts_.unixTime, facts_.permissions);
  if (Batch()) {
    op_.ShowMessage("Sending file data");
    if (!SendHeaderBlock()) return false;
    io_.WaitTenths(5);
  }

  FileHandle file(env_.files, env_.files.FileOpen(path, kOpenReadDenyWrite));
  if (!file.IsOpen()) {
    op_.ShowError("Unable to open", shownPath);
    return false;
  }
  if (env_.files.IsDevice(file.get()) == 1) {
    op_.ShowError("File is a device", shownPath);
    return false;
  }
  int64_t size = env_.files.FileSizeByHandle(file.get());
  buffer_ = std::make_unique<uint8_t[]>(kLargeBlock);
  fileLength_ = found_ ? facts_.size : size;
  bytesSent_ = 0;
  bytesRemaining_ = size;
  canRun_ = 0;
  blockNumber_ = 1;
  errors_ = 0;
  errorsSince1K_ = 0;
  blockSize_ = (letter_ == 'X') ? kSmallBlock : kLargeBlock;

  StartWait();

  canRun_ = 0;
  blockNumber_ = 1;
  ackRun_ = 0;
  std::string name = found_ ? facts_.name : BaseName(path);
  op_.ShowFileStart(ShownName(name), fileLength_, IdealSeconds(fileLength_, io_.LineSpeed()), 0,
                    static_cast<uint16_t>(blockSize_), displayLetter_);
  env_.efficiency.FormatEfficiency(0, 0);

  SendData(file.get());
  file.Close();
  if (errors_ == -1) {
    op_.ShowError("Disk read error");
    buffer_.reset();
    return false;
  }
  return FinishFile();
}

void XYSender::EndBatch() {
  io_.port().FlowControl(kFlowNone);
  if (Batch()) {
    op_.ShowMessage("Ending batch session");
    header_ = EmptyHeaderBlock();
    SendHeaderBlock();
    return;
  }
  io_.SendByteWhenReady(kEot);
  io_.WaitTenths(10);
  io_.SendByteWhenReady(kEot);
  io_.WaitTenths(10);
}

}  // namespace

bool XYSend(ProtocolEnv& env, const std::string& path, char letter) {
  XYSender sender(env, letter);
  if (path.empty()) {
    sender.EndBatch();
    return true;
  }
  return sender.SendFile(path);
}

}  // namespace vn
