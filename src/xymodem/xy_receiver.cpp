// The Xmodem/Ymodem receiver: one file for X, 1 and Q, a batch for B and G.
//
// Rules kept here:
// - Host paths (the single-file target, the receive directory) are used as
//   written; only the name from a peer's block 0 is in its shown form.
// - A block is acknowledged only after it has been written.
// - A file arrives under a temporary name of its own, made new in the
//   target's directory, and is put in place only when it is complete: a
//   failed file leaves whatever had the target's name untouched and takes
//   only its temporary with it. Anything at the target that is not a
//   regular file is never written into, replaced or removed.
// - A file is dated only when block 0 carried a date (true Unix time, set
//   to the second); otherwise it keeps the time it was written. Its
//   permissions are ours (0666 less the umask), never the sender's mode.
// - Sizes and positions are 64-bit: Ymodem's length is decimal text and
//   Xmodem has none, so only the file system limits a file. A Ymodem file that
//   ends short of the length block 0 announced has failed; its result line
//   gives the size stored.
// - Streaming letters (G, Q) acknowledge no data block and end the transfer
//   at the first bad one.
// - Every wait looks at the operator's Escape, and bytes that start nothing
//   never keep a wait going longer than its timeouts would.
#include <algorithm>
#include <memory>

#include "files/file_handle.h"
#include "files/temporary_file.h"
#include "files/text.h"
#include "xymodem/header_block.h"
#include "xymodem/xy_line.h"
#include "xymodem/xymodem.h"

namespace vn {
namespace {

using namespace xy;

// The wait for the next block (or EOT). A sender pauses two seconds after
// its last block before it sends EOT; a wait of the same two seconds ends in
// the same tick, so on a fast line it timed out just before the EOT came.
// For the streaming letters that timeout cancels (and deletes) a file that
// had arrived whole. Three seconds keeps the EOT inside the wait.
constexpr uint16_t kNextBlockTenths = 30;

// The wait for the EOT to come again after we NAKed the first one. Senders
// resend EOT as soon as they read the NAK; five seconds also covers a stray
// 04h seen during a sender's two-second pause before its own EOT. A sender
// answers a NAK for a block with the block at once, so silence here means
// one that has nothing more to send (some repeat EOT only after 20 s): the
// file ends as received.
constexpr uint16_t kEotRepeatTenths = 50;

class XYReceiver {
 public:
  XYReceiver(ProtocolEnv& env, char letter) : env_(env), io_(env.io), op_(env.op), letter_(letter) {}

  bool ReceiveSingle(const std::string& path);
  bool ReceiveBatch(const std::string& directory);

 private:
  bool Streaming() const { return letter_ == 'G' || letter_ == 'Q'; }
  bool Batch() const { return letter_ == 'B' || letter_ == 'G'; }
  void FetchHeaderBlock();
  bool ReceiveFileData();
  bool TargetUsable();
  FileHandle CreateTemporary(std::string& name);
  bool StartWait(int& c);
  void SendStartCharacter();
  bool TakeBlock(int c, int handle);
  void EndOfFile();

  ProtocolEnv& env_;
  TimedIo& io_;
  Operator& op_;
  char letter_;

  std::string directory_;
  std::string target_;
  int64_t fileLength_ = 0;
  int64_t unixDate_ = 0;  // 0: block 0 gave no date
  bool batchDone_ = false;

  // One file's state.
  std::unique_ptr<uint8_t[]> buffer_;
  uint8_t expected_ = 1;
  int64_t bytesReceived_ = 0;
  int64_t bytesWritten_ = 0;
  bool blockAccepted_ = false;
  bool writeFailed_ = false;
  std::string efficiencyText_;
  bool crc_ = true;
  int canRun_ = 0;
  int errors_ = 0;
};

void XYReceiver::FetchHeaderBlock() {
  canRun_ = 0;
  target_.clear();
  fileLength_ = 0;
  unixDate_ = 0;
  int errors = 0;
  op_.ShowMessage("Fetching filename");
  io_.port().PurgeInput();
  uint8_t request = letter_ == 'G' ? 'G' : 'C';
  io_.SendByteWhenReady(request);

  // Bytes that are not a block start are passed over, but a peer that
  // never stops sending them ends the wait when its timeouts would have.
  TickDeadline giveUp = io_.DeadlineAfter(30 * 20);
  int c;
  do {
    c = io_.ReadByteTimed(20);
    if (c < 0) {
      ++errors;
      io_.SendByteWhenReady(request);
    } else if (c != kSoh && io_.DeadlinePassed(giveUp)) {
      errors = 30;
    } else if (c == kCan) {
      if (++canRun_ >= 2) {
        op_.ShowMessage("Transfer cancelled by remote");
        errors = 30;
      }
    } else {
      canRun_ = 0;
    }
    if (!io_.Carrier()) {
      op_.ShowError("Carrier lost");
      errors = 30;
    } else if (EscapePressed(op_)) {
      op_.ShowMessage("Transfer cancelled from console");
      errors = 30;
      io_.SendByteWhenReady(kCan);
      io_.SendByteWhenReady(kCan);
    }
  } while (c != kSoh && errors < 30);
  errors = errors >= 30 ? 10 : 0;
  canRun_ = 0;

  bool accepted = false;
  HeaderBlock block{};
  while (errors < kErrorLimit && !accepted) {
    if (c == kSoh) {
      uint8_t number = static_cast<uint8_t>(io_.ReadByteTimed(20));
      uint8_t complement = static_cast<uint8_t>(io_.ReadByteTimed(20));
      size_t got = io_.ReceiveBlock(block.data(), block.size());
      bool complete = got == block.size();
      if (!complete) {
        op_.ShowError("Fatal timeout");
        errors = kErrorLimit;
      }
      int high = io_.ReadByteTimed(20);
      int low = io_.ReadByteTimed(20);
      canRun_ = 0;
      bool ok = false;
      if (number != static_cast<uint8_t>(~complement)) {
        op_.ShowError("Bad block complement");
      } else if (number != 0) {
        op_.ShowError("Block number mismatch");
      } else {
        BlockCheck check = ComputeCheck(block.data(), block.size(), true);
        if (high < 0 || low < 0 || check.bytes[0] != high || check.bytes[1] != low)
          op_.ShowError("CRC error");
        else
          ok = complete;
      }
      if (EscapePressed(op_)) {
        ok = false;
        errors = kErrorLimit;
        op_.ShowMessage("Transfer cancelled from console");
      }
      if (ok) {
        ParsedHeader header = ParseHeaderBlock(block);
        if (header.endOfBatch) {
          batchDone_ = true;
        } else {
          target_ = directory_ + header.name;
          fileLength_ = header.length;
          unixDate_ = header.hasDate ? header.unixTime : 0;
        }
        io_.SendByteWhenReady(kAck);
        accepted = true;
      } else {
        ++errors;
        io_.port().PurgeInput();
        DrainLine(io_);
        io_.SendByteWhenReady(kNak);
        c = io_.ReadByteTimed(10);
      }
    } else if (c == kCan) {
      // No new byte is read: a lone CAN in place of a block start counts twice.
      if (++canRun_ >= 2) {
        errors = kErrorLimit;
        op_.ShowMessage("Transfer cancelled by remote");
      }
    } else {
      ++errors;
      if (c < 0) {
        op_.ShowError("Timeout, error #", Decimal(errors));
      } else {
        op_.ShowError("Debris, error #", Decimal(errors));
        if (canRun_ > 0) --canRun_;
        io_.port().PurgeInput();
      }
      if (errors < kErrorLimit) {
        DrainLine(io_);
        io_.SendByteWhenReady(kNak);
        c = io_.ReadByteTimed(10);
      }
    }
    if (!io_.Carrier()) {
      errors = kErrorLimit;
      op_.ShowError("Carrier lost");
    } else if (!accepted && errors < kErrorLimit && EscapePressed(op_)) {
      errors = kErrorLimit;
      op_.ShowMessage("Transfer cancelled from console");
    }
  }

  if (errors >= kErrorLimit) {
    batchDone_ = true;
    io_.port().PurgeOutput();
    io_.SendByteWhenReady(kCan);
    io_.WaitTenths(10);
    io_.SendByteWhenReady(kCan);
    io_.WaitTenths(10);
    io_.port().PurgeInput();
  }
}

void XYReceiver::SendStartCharacter() {
  if (Streaming()) {
    io_.SendByteWhenReady('G');
    return;
  }
  if (crc_) {
    io_.SendByteWhenReady('C');
    if (letter_ == 'X') io_.SendByteWhenReady('K');
  } else {
    io_.SendByteWhenReady(kNak);
  }
}

// Until the first block (or EOT) starts; false when the transfer failed.
bool XYReceiver::StartWait(int& c) {
  bool first = true;
  bool timedOut = false;
  // Bytes that start nothing are passed over, but a peer that never stops
  // sending them ends the wait when its timeouts would have.
  TickDeadline giveUp = io_.DeadlineAfter(25 * 15);
  for (;;) {
    c = io_.ReadByteTimed(first ? 1 : 15);
    first = false;
    bool starts = c == kStx || c == kEot || (c == kSoh && timedOut);
    if (c < 0) {
      timedOut = true;
      ++errors_;
      if (!Streaming() && errors_ > 9 && letter_ == 'X') crc_ = !crc_;
      SendStartCharacter();
    } else if (c == kCan) {
      if (++canRun_ >= 2) {
        errors_ = 25;
        op_.ShowMessage("Transfer cancelled by remote");
      }
    } else {
      canRun_ = 0;
    }
    if (!io_.Carrier()) {
      op_.ShowError("Carrier Lost");
      errors_ = 25;
    } else if (EscapePressed(op_)) {
      op_.ShowMessage("Transfer cancelled from console");
      errors_ = 25;
    } else if (!starts && c >= 0 && io_.DeadlinePassed(giveUp)) {
      errors_ = 25;
    }
    if (errors_ >= 25 || starts) break;
  }
  canRun_ = 0;
  bool failed = errors_ >= 25;
  errors_ = failed ? 10 : 0;
  return !failed;
}

// One SOH/STX block: read, check, write, answer. Returns whether it was accepted.
bool XYReceiver::TakeBlock(int c, int handle) {
  size_t length = c == kSoh ? kSmallBlock : kLargeBlock;
  if (c == kStx) crc_ = true;
  uint8_t number = static_cast<uint8_t>(io_.ReadByteTimed(15));
  uint8_t complement = static_cast<uint8_t>(io_.ReadByteTimed(15));
  size_t got = io_.ReceiveBlock(buffer_.get(), length);
  int check[2] = {-1, -1};
  check[0] = io_.ReadByteTimed(15);
  if (crc_) check[1] = io_.ReadByteTimed(15);
  canRun_ = 0;

  auto checkPasses = [&] {
    BlockCheck want = ComputeCheck(buffer_.get(), length, crc_);
    for (size_t i = 0; i < want.count; ++i)
      if (check[i] < 0 || static_cast<uint8_t>(check[i]) != want.bytes[i]) return false;
    return true;
  };

  bool ok = false;
  bool repeat = false;
  if (number != static_cast<uint8_t>(~complement) || got < length) {
    if (number != static_cast<uint8_t>(~complement)) op_.ShowError("Bad block complement");
  } else if (number != expected_) {
    // The previous block again: the sender missed our ACK. Acknowledging it
    // again (without writing it) lets the transfer go on; refusing it would
    // make the sender repeat it until the transfer fails.
    if (!Streaming() && number == static_cast<uint8_t>(expected_ - 1) && checkPasses())
      repeat = true;
    else
      op_.ShowError("Block number mismatch");
  } else if (!checkPasses()) {
    op_.ShowError(crc_ ? "CRC Error" : "Checksum Error");
  } else {
    int64_t toWrite = static_cast<int64_t>(length);
    bytesReceived_ += static_cast<int64_t>(length);
    if (fileLength_ > 0 && bytesReceived_ > fileLength_)
      toWrite = std::max<int64_t>(0, static_cast<int64_t>(length) - (bytesReceived_ - fileLength_));
    int32_t written = toWrite > 0 ? env_.files.FileWrite(handle, buffer_.get(), static_cast<uint32_t>(toWrite)) : 0;
    if (written < toWrite) {
      writeFailed_ = true;
      op_.ShowError("Disk write error");
    } else {
      ok = true;
    }
    if (written > 0) bytesWritten_ += written;
    op_.ShowProgress(bytesReceived_, static_cast<uint16_t>(toWrite));
  }

  if (EscapePressed(op_)) {
    ok = false;
    repeat = false;
    errors_ = kErrorLimit;
    op_.ShowMessage("Transfer cancelled from console");
  }
  if (repeat) {
    io_.SendByteWhenReady(kAck);
    // Block 0 repeated before any data: the sender's start wait follows, so
    // it needs our start character again.
    if (expected_ == 1) SendStartCharacter();
    return blockAccepted_;
  }
  if (ok) {
    ++expected_;
    errors_ = 0;
    if (!Streaming()) io_.SendByteWhenReady(kAck);
    return true;
  }
  if (canRun_ > 0) --canRun_;
  ++errors_;
  if (writeFailed_ || Streaming()) {
    io_.port().PurgeInput();
    SendCancel(io_);
    errors_ = kErrorLimit;
    io_.port().PurgeInput();
  } else {
    io_.port().PurgeInput();
    DrainLine(io_);
    io_.SendByteWhenReady(kNak);
  }
  return false;
}

bool XYReceiver::TargetUsable() {
  FileServices& files = env_.files;
  std::string shown = ShownName(target_);
  // Opening never blocks, even on a FIFO, and is only looked at.
  FileHandle existing(files, files.FileOpen(target_, kOpenReadDenyNone));
  if (!existing.IsOpen()) {
    FoundFile found;
    if (!files.FindFile(target_, kFindAnyFile, found)) return true;  // nothing there yet
    op_.ShowError("Unable to create", shown);
    return false;
  }
  if (files.IsDevice(existing.get()) != 0) {
    op_.ShowError("File is a device", shown);
    return false;
  }
  existing.Close();
  // A file we may not write is not ours to replace (creating over it failed
  // before files arrived under a temporary name).
  FileHandle writable(files, files.FileOpen(target_, kOpenReadWrite));
  if (!writable.IsOpen()) {
    op_.ShowError("Unable to create", shown);
    return false;
  }
  return true;
}

FileHandle XYReceiver::CreateTemporary(std::string& name) {
  FileHandle file = CreateTemporaryBeside(env_.files, target_, name);
  if (!file.IsOpen()) op_.ShowError("Unable to create", ShownName(target_));
  return file;
}

// The sender's EOT came again after our NAK, or nothing did: the file ends
// here. A Ymodem file shorter than block 0 said has failed, and the sender
// hears so by a cancel rather than an ACK.
void XYReceiver::EndOfFile() {
  if (fileLength_ > 0 && bytesWritten_ < fileLength_) {
    op_.ShowError("File ended short of its length", Decimal(bytesWritten_));
    errors_ = kErrorLimit;
    blockAccepted_ = false;
    return;
  }
  efficiencyText_ =
      env_.efficiency.FormatEfficiency(1, bytesReceived_);
  io_.port().PurgeInput();
  io_.SendByteWhenReady(kAck);
}

bool XYReceiver::ReceiveFileData() {
  buffer_ = std::make_unique<uint8_t[]>(kLargeBlock);
  expected_ = 1;
  bytesReceived_ = 0;
  bytesWritten_ = 0;
  blockAccepted_ = false;
  writeFailed_ = false;
  crc_ = true;
  canRun_ = 0;
  errors_ = 0;
  efficiencyText_.clear();
  bool eotSeen = false;

  io_.port().PurgeInput();
  std::string temporary;
  FileHandle file;
  if (TargetUsable()) file = CreateTemporary(temporary);
  int c = -1;
  if (!file.IsOpen()) {
    errors_ = kErrorLimit;
  } else if (StartWait(c)) {
    int64_t shownLength;
    int64_t ideal = kUnknownIdealSeconds;
    uint16_t shownBlock;
    char shownLetter;
    if (Batch()) {
      shownLength = fileLength_;
      ideal = IdealSeconds(fileLength_, io_.LineSpeed());
      shownBlock = kLargeBlock;
      shownLetter = letter_ == 'G' ? 'G' : 'Y';
    } else {
      fileLength_ = -1;
      shownLength = -1;
      shownBlock = letter_ == 'X' ? kSmallBlock : kLargeBlock;
      shownLetter = letter_;
    }
    op_.ShowFileStart(ShownName(target_), shownLength, ideal, 0, shownBlock, shownLetter);
    env_.efficiency.FormatEfficiency(0, 0);

    while (!eotSeen && errors_ < kErrorLimit) {
      if (c == kSoh || c == kStx) {
        blockAccepted_ = TakeBlock(c, file.get());
      } else if (c == kEot) {
        // A lone 04h can be line noise in place of a block start; taking it
        // as the end would cut the file short and report it as received.
        // A real EOT comes again when NAKed, or the sender falls silent; a
        // block start or debris is handled by this loop as usual.
        io_.SendByteWhenReady(kNak);
        c = io_.ReadByteTimed(kEotRepeatTenths);
        if (c >= 0 && c != kEot) continue;
        if (c == kEot || io_.Carrier()) {
          eotSeen = true;
          EndOfFile();
        }
      } else if (c == kCan) {
        if (++canRun_ >= 2) {
          blockAccepted_ = false;
          errors_ = kErrorLimit;
          op_.ShowMessage("Transfer cancelled by remote");
          io_.port().PurgeInput();
        }
      } else if (c < 0 && EscapePressed(op_)) {
        // A wait of the line ends early on the operator's cancel (or SIGINT,
        // SIGTERM): cancel as after a block.
        blockAccepted_ = false;
        errors_ = kErrorLimit;
        op_.ShowMessage("Transfer cancelled from console");
      } else {
        blockAccepted_ = false;
        ++errors_;
        if (c < 0) {
          op_.ShowError("Timeout, error #", Decimal(errors_));
        } else {
          op_.ShowError("Debris, error #", Decimal(errors_));
          canRun_ = 0;
          io_.port().PurgeInput();
        }
        if (Streaming()) {
          SendCancel(io_);
          io_.port().PurgeInput();
          errors_ = kErrorLimit;
        } else {
          DrainLine(io_);
          io_.SendByteWhenReady(kNak);
        }
      }
      if (!io_.Carrier()) {
        errors_ = kErrorLimit;
        op_.ShowError("Carrier lost");
      } else if (!eotSeen && errors_ < kErrorLimit && EscapePressed(op_)) {
        blockAccepted_ = false;
        errors_ = kErrorLimit;
        op_.ShowMessage("Transfer cancelled from console");
      }
      if (!eotSeen && errors_ < kErrorLimit) c = io_.ReadByteTimed(kNextBlockTenths);
    }
  }

  if (errors_ >= kErrorLimit && !blockAccepted_) {
    SendCancel(io_);
    io_.port().PurgeInput();
    DrainLine(io_);
  }
  buffer_.reset();
  bool stored = false;
  if (file.IsOpen()) {
    if (unixDate_ > 0) env_.files.SetFileUnixTime(file.get(), unixDate_);
    // A failed close can mean data that never reached the disk.
    bool closed = file.Close() == 0;
    if (errors_ < kErrorLimit && !closed) op_.ShowError("Disk write error");
    stored = errors_ < kErrorLimit && closed;
    if (stored && env_.files.FileRename(temporary, target_) != 0) {
      op_.ShowError("Unable to rename", ShownName(target_));
      stored = false;
    }
    if (!stored) env_.files.FileDelete(temporary);
  }
  if (!stored) {
    if (Batch()) batchDone_ = true;
    io_.port().PurgeInput();
    DrainLine(io_);
    // The cancel leaves before anything that follows can purge it.
    WaitOutputDrained(io_);
    return false;
  }
  if (Batch()) env_.admission.StoredIncomingFile(target_, bytesWritten_);
  op_.ShowMessage("Transfer completed");
  if (!efficiencyText_.empty()) op_.ShowMessage(efficiencyText_);
  return true;
}

bool XYReceiver::ReceiveSingle(const std::string& path) {
  target_ = path;
  unixDate_ = 0;
  return ReceiveFileData();
}

bool XYReceiver::ReceiveBatch(const std::string& directory) {
  directory_ = directory;
  // Names are appended to the directory text directly. A host that left off
  // the separator of an existing directory still means that directory.
  if (!directory_.empty() && directory_.back() != '/') {
    FileHandle named(env_.files, env_.files.FileOpen(directory_, kOpenReadDenyNone));
    if (named.IsOpen() && env_.files.IsDevice(named.get()) == 1) directory_ += '/';
  }
  batchDone_ = false;
  int files = 0;
  bool listedFileFailed = false;
  while (!batchDone_) {
    unixDate_ = 0;
    FetchHeaderBlock();
    if (!batchDone_) {
      AdmitResult admitted =
          env_.admission.AdmitIncomingFile(target_, unixDate_, fileLength_, letter_);
      if (admitted.skip) batchDone_ = true;
    }
    if (!batchDone_) {
      if (ReceiveFileData())
        ++files;
      else {
        batchDone_ = true;
        listedFileFailed = true;
      }
    }
  }
  return !listedFileFailed && files > 0;
}

}  // namespace

bool XYReceive(ProtocolEnv& env, const std::string& path, char letter) {
  env.io.port().FlowControl(kFlowNone);
  XYReceiver receiver(env, letter);
  if (letter == 'B' || letter == 'G') return receiver.ReceiveBatch(path);
  if (receiver.ReceiveSingle(path)) return true;
  return false;
}

}  // namespace vn
