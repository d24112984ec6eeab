// The Zmodem sending side: the handshake, the offer of each file with its
// ZFileInfo, ZDATA frames of ZCRCG subpackets (a ZCRCW, answered by ZACK,
// every time the receiver's announced buffer is full), restarts from the
// positions the receiver names with ZRPOS, the end-of-file exchange and the
// closing ZFIN.
//
// Rules kept here:
// - While data flows the sender never waits for the line; it only looks at
//   what is already buffered between subpackets. A header that comes in is
//   read whole before anything is decided, and only a decision to restart
//   or stop ends the frame (the output still queued is dropped and an empty
//   ZCRCE closes it).
// - On a line with delay the receiver's answers cross our own messages: a
//   ZRINIT that answered an earlier invitation arrives after our offer, and
//   a ZRPOS the receiver repeated before our restart reached it arrives
//   after the restart. Neither is acted on: the offer is not repeated for a
//   ZRINIT within a few seconds of it, and a ZRPOS for the position just
//   restarted at, within about one round trip of the restart (measured
//   from the offer to its answer), is passed over.
// - Only a ZRINIT in answer to our ZEOF at the announced size means the
//   file arrived. One during the data means the receiver started over: the
//   file is offered again, a few times at most.
// - The block length halves on every ZRPOS above position 0 (never below
//   32) and doubles back after a run of good subpackets whose length is set
//   by the line speed (BlockRampBytes).
// - Host paths are used exactly as written to find and open the file; the
//   shown form (ProperCase of LowerCase) is only for the status window.
//   The offer carries the file's own name byte for byte, its true Unix
//   date and its permission bits; a file of 4 GiB or more, which the 32-bit
//   wire positions cannot carry, is never offered.
#include "zmodem/zsender.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "console/efficiency.h"
#include "files/file_handle.h"
#include "files/text.h"
#include "zmodem/zconst.h"
#include "zmodem/zelapsed.h"
#include "zmodem/zsession.h"

namespace vn {

namespace {

// The mode field of ZFileInfo: a regular file (S_IFREG) with the file's
// own permission bits. Set-id and sticky bits are never offered.
constexpr uint32_t kRegularFile = 0100000;
constexpr uint32_t kPermissionBits = 0777;

// Outcomes inside the data phase, beside the frame types and error codes
// that end a file.
constexpr int kGoOn = 0x200;       // nothing to act on: keep streaming
constexpr int kRestarted = 0x201;  // a ZRPOS was honoured: new frame there
constexpr int kNextFrame = 0x202;  // a ZCRCW was acknowledged
constexpr int kFileEnd = 0x203;    // the last subpacket is out
constexpr int kOfferAgain = 0x204; // the receiver started over
// Offers of one file in all, counting those after the receiver started over.
constexpr int kMostOffers = 3;
// Damaged or unexpected headers in a row, and unanswered ZEOFs, that end a
// file.
constexpr int kMostJunk = 10;
// ZEOFs sent for one end of file, and answers to each that may be missing
// or damaged.
constexpr int kMostEofs = 10;
constexpr int kEofAnswerTries = 5;
// A ZRINIT within this time of our offer answered an earlier invitation.
constexpr uint32_t kStaleZrinit = 300;  // hundredths of a second
// A ZRPOS repeated for the position just restarted at, within the round
// trip of the offer and a quarter more and this (hundredths of a second),
// crossed the restart. Kept short: one that answers the restart (its first
// subpacket was damaged) must not wait for the receiver's next attempt.
constexpr uint32_t kCrossingMargin = 5;
// Tenths to wait for the rest of a header that began while data flows.
constexpr uint16_t kMidFrameHeaderTenths = 10;
// ZFINs sent before the session is given up as ended.
constexpr int kMostZfins = 10;

class ZSender {
 public:
  explicit ZSender(ZmodemSession& s)
      : s_(s), link_(s.link), wire_(s.wire), op_(s.env.op), io_(s.env.io), files_(s.env.files) {}

  bool Send(const std::string& path, bool& skipped, bool first);

 private:
  bool Handshake();
  void TakeReceiverInit();
  size_t BuildFileInfo(const FoundFile& found);
  int OfferFile(size_t infoLength);
  int StreamFileData();
  int SendFrame();
  int HeardFromReceiver();
  int AwaitSubpacketAck();
  int EndOfFile();
  bool AlreadyServing();
  int Restart(bool shown = true);
  void CloseFrame();
  int Junk();
  int SeekToRxPos();
  void EndSendSession();

  ZmodemSession& s_;
  ZLink& link_;
  ZWire& wire_;
  Operator& op_;
  TimedIo& io_;
  FileServices& files_;

  FileHandle file_;
  uint16_t MaxBlockLen = kMaxBlockLen;
  uint16_t BlockRampBytes = 0;
  uint32_t StartOffset = 0;
  int64_t ZFileSize = 0;  // at most kZLargestFile
  std::string ZFileName;  // the file's own bare name, as offered
  std::string ZFilePath;  // shown form of the host path

  // Data phase of one file.
  uint16_t blockLen_ = kMaxBlockLen;
  uint16_t goodBlocks_ = 0;
  uint16_t repeats_ = 10;
  uint32_t previousRpos_ = 0;
  int junk_ = 0;              // damaged or unexpected headers in a row
  uint32_t sinceAck_ = 0;     // bytes since the receiver's buffer was empty
  Elapsed offered_;           // the last ZFILE went out
  uint32_t roundTrip_ = 0;    // hundredths of a second from that offer to its answer
  uint32_t servedPos_ = 0;    // the position of the last (re)start ...
  Elapsed served_;            // ... and when it began
};

bool ZSender::Send(const std::string& path, bool& skipped, bool first) {
  link_.LinkPurgeOutput();
  link_.LinkDropInput();
  wire_.IsReceiver = false;
  link_.ConsoleAbort = false;
  link_.LinkStatus();
  link_.FlowZmodemData();
  if (link_.CarrierLost) return false;

  // The session gave the wire the speed that waits are sized from.
  const uint16_t speed = wire_.LineSpeed;
  MaxBlockLen = kMaxBlockLen;
  BlockRampBytes = static_cast<uint16_t>(std::min<unsigned>((speed / 300u) * 256u, 8192u));

  if (first && !Handshake()) {
    link_.FlowZmodemData();
    link_.SendCancelSequence();
    return false;
  }
  if (path.empty()) {
    EndSendSession();
    link_.FlowZmodemData();
    return true;
  }

  link_.ReadTimeout = static_cast<uint16_t>(std::max<unsigned>(614400u / speed, 100u));

  ZFilePath = ShownName(path);
  FoundFile found;
  const bool listed = files_.FindFile(path, kFindAnyFile, found);
  ZFileName = found.name;
  file_ = FileHandle(files_, files_.FileOpen(path, kOpenReadDenyNone));
  // Opened, but the directory search gave no name, size or date to offer
  // (a directory, or a file gone in between): report it as unopenable
  // unless it is a device, which the next step skips.
  if (file_.IsOpen() && !listed && files_.IsDevice(file_.get()) == 0) file_.Close();
  if (!file_.IsOpen()) {
    op_.ShowError("Unable to open ", ZFilePath);
    link_.FlowZmodemData();
    return false;
  }
  if (files_.IsDevice(file_.get()) != 0) {
    file_.Close();
    op_.ShowError("File is a device, skipped ", ZFilePath);
    link_.FlowZmodemData();
    skipped = true;
    return true;
  }
  // Wire positions are 32-bit unsigned: a larger file is never offered.
  if (found.size > kZLargestFile) {
    file_.Close();
    op_.ShowError("File too large, skipped ", ZFilePath);
    link_.FlowZmodemData();
    skipped = true;
    return true;
  }

  ZFileSize = found.size;
  const size_t infoLength = BuildFileInfo(found);

  skipped = false;
  bool result = true;
  int code = OfferFile(infoLength);
  for (int offers = 1; code == kOfferAgain; ++offers) {
    if (offers == kMostOffers) {
      op_.ShowError("Transfer aborted due to too many errors.", "");
      code = kZError;
      break;
    }
    op_.ShowError("Receiver started over, offering again ", ZFileName);
    code = OfferFile(infoLength);
  }
  // The efficiency figure takes 32 bits; beyond that it is only shown.
  const int64_t moved = int64_t{wire_.TxPos} - StartOffset;
  std::string efficiency = s_.env.efficiency.FormatEfficiency(1, moved);
  if (efficiency.size() > kEfficiencyWidth) efficiency.resize(kEfficiencyWidth);
  file_.Close();

  switch (code) {
    case ZRINIT:
      op_.ShowMessage("Sent ", ZFilePath);
      if (!efficiency.empty()) op_.ShowMessage(efficiency, "");
      break;
    case ZSKIP:
      op_.ShowMessage("Receiver requested to skip ", ZFileName);
      skipped = true;
      break;
    case ZABORT:
    case ZFERR:
      op_.ShowMessage("Receiver requested to abort session", "");
      result = false;
      break;
    default:
      result = false;
      break;
  }
  link_.FlowZmodemData();
  return result;
}

bool ZSender::Handshake() {
  link_.LinkPut('r');
  link_.LinkPut('z');
  link_.LinkPut('\r');
  link_.LinkFlush();
  wire_.StoreHeaderPos(0);
  wire_.SendHexHeader(ZRQINIT);
  Elapsed invited;
  invited.Start(io_.clock());
  link_.ReadTimeout = 30;
  const TickDeadline deadline = io_.DeadlineAfter(200);
  int c;
  do {
    c = wire_.ReceiveHeader();
    link_.ReadTimeout = 30;
    if (c == ZCHALLENGE) {
      wire_.StoreHeaderPos(wire_.RxPos);
      wire_.SendHexHeader(ZACK);
    } else if (c != ZRINIT) {
      op_.ShowMessage("Synchronizing with receiver", "");
      wire_.StoreHeaderPos(0);
      wire_.SendHexHeader(ZRQINIT);
      link_.CheckConsoleAbort();
    }
  } while (c != ZRINIT && c != ZCAN && c != kZAborted && !link_.ConsoleAbort &&
           !io_.DeadlinePassed(deadline));
  if (c != ZRINIT || link_.ConsoleAbort) return false;
  s_.HandshakeTime = invited.Since(io_.clock());
  TakeReceiverInit();
  return true;
}

// The receiver's capabilities from the ZRINIT just read.
void ZSender::TakeReceiverInit() {
  wire_.UseCrc32 = (wire_.RxHdr[ZF0] & CANFC32) != 0;
  s_.ReceiverBuffer = static_cast<uint16_t>(wire_.RxHdr[ZP0] | wire_.RxHdr[ZP1] << 8);
}

size_t ZSender::BuildFileInfo(const FoundFile& found) {
  uint8_t* buffer = s_.Buffer;
  std::memset(buffer, 0, kZBufferSize);
  std::string info = ZFileName;
  info.push_back('\0');
  info += NumberToText(ZFileSize);
  info.push_back(' ');
  // True Unix time, as Unix receivers read it; a date the field cannot
  // carry is left out (0), so the receiver keeps its own.
  const int64_t date = found.unixTime > 0 && found.unixTime <= int64_t{UINT32_MAX} ? found.unixTime : 0;
  info += NumberToOctal(static_cast<uint32_t>(date));
  info.push_back(' ');
  info += NumberToOctal(kRegularFile | (found.permissions & kPermissionBits));
  info.push_back('\0');
  // A bare name is at most 255 bytes on Linux, so this always fits.
  const size_t length = std::min(info.size(), kZBufferSize);
  std::memcpy(buffer, info.data(), length);
  return length;
}

int ZSender::OfferFile(size_t infoLength) {
  StartOffset = 0;
  wire_.RxPos = 0;
  wire_.TxPos = 0;
  const uint16_t savedTimeout = link_.ReadTimeout;
  link_.ReadTimeout = 50;
  const TickDeadline deadline = io_.DeadlineAfter(300);
  const uint32_t staleZrinit = std::max(kStaleZrinit, 2 * s_.HandshakeTime + 100);
  link_.LinkPurgeInput();
  link_.FlowZmodemData();

  int c;
  bool offer = true;
  for (;;) {
    if (offer) {
      wire_.StoreHeaderPos(0);
      wire_.SendBinaryHeader(ZFILE);
      wire_.SendSubpacket(s_.Buffer, infoLength, ZCRCW);
      offered_.Start(io_.clock());
    }
    offer = false;
    c = wire_.ReceiveHeader();
    if (c == ZRPOS || c == ZSKIP || c == ZABORT || c == ZFERR || c == ZCAN || c == kZAborted) break;
    link_.CheckConsoleAbort();
    if (link_.ConsoleAbort || io_.DeadlinePassed(deadline)) {
      c = kZTimeout;
      break;
    }
    if (c == ZRINIT) {
      // One that answered an earlier invitation, or crossed the offer: the
      // answer to the offer is on its way.
      if (offered_.Since(io_.clock()) < staleZrinit) continue;
      // When another header is already on its way, read that one instead
      // of offering again.
      int b;
      while ((b = link_.LinkGet()) != -1 && b != ZPAD) {
      }
      if (b != ZPAD) {
        TakeReceiverInit();
        offer = true;
      }
    } else if (c == kZTimeout || c == ZNAK) {
      offer = true;
    }
    // A damaged header, or one that does not answer an offer: read on.
  }
  link_.ReadTimeout = savedTimeout;

  if (c == ZRPOS) {
    if (SeekToRxPos() != 0) return kZError;
  } else if (c == ZSKIP || c == ZABORT || c == ZFERR) {
    return c;
  } else {
    link_.SendCancelSequence();
    return kZError;
  }
  roundTrip_ = offered_.Since(io_.clock());
  servedPos_ = wire_.RxPos;
  served_.Start(io_.clock());

  StartOffset = wire_.RxPos;
  wire_.TxPos = wire_.RxPos;
  op_.ShowFileStart(ZFilePath, ZFileSize, IdealSeconds(int64_t{ZFileSize} - StartOffset, io_.LineSpeed()),
                    StartOffset, MaxBlockLen, wire_.UseCrc32 ? '3' : 'Z');
  if (wire_.RxPos != 0) {
    op_.ShowMessage("Resuming from ", NumberToText(wire_.RxPos));
    link_.LinkPurgeOutput();
    link_.FlowCtsOnly();
    link_.LinkPut(XON);
    link_.LinkFlush();
    link_.FlowCtsSendXoff();
  }
  op_.ShowMessage("Sending file", "");
  link_.LinkPurgeInput();
  s_.env.efficiency.FormatEfficiency(0, 0);
  return StreamFileData();
}

int ZSender::StreamFileData() {
  repeats_ = 10;
  previousRpos_ = 0;
  blockLen_ = MaxBlockLen;
  goodBlocks_ = 0;
  junk_ = 0;
  sinceAck_ = 0;
  link_.LinkPurgeInput();
  for (;;) {
    int r = SendFrame();
    if (r == kFileEnd) r = EndOfFile();
    if (r != kRestarted && r != kNextFrame) return r;
  }
}

// One ZDATA frame from TxPos: until the end of the file, a restart, an
// acknowledged ZCRCW or the end of the file's transfer.
int ZSender::SendFrame() {
  link_.FlowZmodemData();
  wire_.StoreHeaderPos(wire_.TxPos);
  wire_.SendBinaryHeader(ZDATA);
  uint8_t* buffer = s_.Buffer;
  const uint32_t receiverBuffer = s_.ReceiverBuffer;

  for (;;) {
    uint16_t want = blockLen_;
    if (receiverBuffer != 0) {
      want = static_cast<uint16_t>(std::min<uint32_t>(want, receiverBuffer - sinceAck_));
    }
    const int32_t n = files_.FileRead(file_.get(), buffer, want);
    // A file that grew past 4 GiB - 1 while it was sent ends like a read
    // error rather than wrapping the 32-bit position.
    if (n == -1 || int64_t{wire_.TxPos} + n > kZLargestFile) {
      link_.SendCancelSequence();
      return kZError;
    }
    uint8_t frameEnd = n < want ? ZCRCE : ZCRCG;
    // A receiver that cannot stream gets its buffer's worth, then writes.
    if (frameEnd == ZCRCG && receiverBuffer != 0 && sinceAck_ + static_cast<uint32_t>(n) >= receiverBuffer)
      frameEnd = ZCRCW;
    wire_.SendSubpacket(buffer, static_cast<size_t>(n), frameEnd);
    wire_.TxPos += n;
    sinceAck_ += static_cast<uint32_t>(n);
    if (blockLen_ != MaxBlockLen) {
      ++goodBlocks_;
      if (goodBlocks_ > BlockRampBytes / blockLen_ && blockLen_ * 2 <= MaxBlockLen) {
        blockLen_ *= 2;
        goodBlocks_ = 0;
      }
    }
    // The empty subpacket that ends a file of whole blocks carries none.
    op_.ShowProgress(wire_.TxPos, n > 0 ? static_cast<uint16_t>(std::min<int32_t>(n, blockLen_)) : blockLen_);
    link_.CheckConsoleAbort();
    if (link_.ConsoleAbort) {
      link_.LinkPurgeOutput();
      link_.SendCancelSequence();
      return kZError;
    }
    link_.LinkStatus();
    if (link_.CarrierLost) return kZError;
    if (frameEnd == ZCRCE) return kFileEnd;
    if (frameEnd == ZCRCW) return AwaitSubpacketAck();
    const int r = HeardFromReceiver();
    if (r != kGoOn) return r;
  }
}

// Between two subpackets: whatever the receiver sent so far. Bytes that
// start no header (the XON after a hex header, noise) are dropped; a header
// is read whole and then acted on.
int ZSender::HeardFromReceiver() {
  for (size_t looked = 0; looked < ZLink::kReceiveBufferSize; ++looked) {
    const int b = link_.LinkPeek();
    if (b == -1) return kGoOn;
    if (b != ZPAD && b != CAN) {
      link_.LinkGet();
      continue;
    }
    const uint16_t savedTimeout = link_.ReadTimeout;
    link_.ReadTimeout = kMidFrameHeaderTenths;
    const int c = wire_.ReceiveHeader();
    link_.ReadTimeout = savedTimeout;
    switch (c) {
      case ZRPOS:
        if (AlreadyServing()) break;
        CloseFrame();
        return Restart();
      case ZACK:
        junk_ = 0;
        break;
      case ZRINIT:
        CloseFrame();
        TakeReceiverInit();
        return kOfferAgain;
      case ZSKIP:
      case ZABORT:
      case ZFERR:
        CloseFrame();
        return c;
      case ZCAN:
      case ZFIN:
      case kZAborted:
        return kZError;
      default:
        if (Junk() != kGoOn) return kZError;
        break;
    }
  }
  return kGoOn;
}

// After a ZCRCW: the receiver's ZACK once its buffer is written.
int ZSender::AwaitSubpacketAck() {
  for (;;) {
    link_.LinkStatus();
    if (link_.CarrierLost) return kZError;
    const int c = wire_.ReceiveHeader();
    switch (c) {
      case ZACK:
        junk_ = 0;
        sinceAck_ = 0;
        return kNextFrame;
      case ZRPOS:
        if (AlreadyServing()) break;
        link_.LinkPurgeOutput();
        return Restart();
      case ZRINIT:
        TakeReceiverInit();
        return kOfferAgain;
      case ZSKIP:
      case ZABORT:
      case ZFERR:
        return c;
      case ZCAN:
      case ZFIN:
      case kZAborted:
        return kZError;
      case kZTimeout:
        // The ZACK was lost, or the subpacket and the ZRPOS about it: a new
        // frame from here settles either.
        if (Junk() != kGoOn) return kZError;
        sinceAck_ = 0;
        return kNextFrame;
      default:
        if (Junk() != kGoOn) return kZError;
        break;
    }
  }
}

// ZEOF at the end of the data, and the receiver's answer to it. Silence or
// a damaged answer is met with ZNAK, four times at most; a ZACK brings the
// ZEOF again.
int ZSender::EndOfFile() {
  for (int sent = 0; sent < kMostEofs; ++sent) {
    link_.LinkStatus();
    if (link_.CarrierLost) return kZError;
    op_.ShowMessage("Waiting for receiver to acknowledge end of file.", "");
    wire_.StoreHeaderPos(wire_.TxPos);
    wire_.SendBinaryHeader(ZEOF);
    int tries = kEofAnswerTries;
    while (tries > 0) {
      link_.LinkStatus();
      if (link_.CarrierLost) return kZError;
      // Nothing is purged between answers: a header right behind a damaged
      // or stale one (a ZRPOS repeated before our restart reached the
      // receiver) may be the ZRINIT that ends the file.
      const int c = wire_.ReceiveHeader();
      switch (c) {
        case ZRINIT:
          // The file arrived, if it was the file we announced.
          if (wire_.TxPos != ZFileSize) {
            op_.ShowError("File changed size while it was sent ", ZFilePath);
            return kZError;
          }
          return ZRINIT;
        case ZSKIP:
        case ZABORT:
        case ZFERR:
          return c;
        case ZRPOS:
          if (AlreadyServing()) break;
          // What is still queued is file data the receiver has just
          // refused. With the large write-behind of a fast Linux line it
          // can be many kilobytes; sent first, it makes a receiver such as
          // rz exhaust its header search and ask again before the restart
          // reaches it.
          link_.LinkPurgeOutput();
          return Restart(false);
        case ZCAN:
        case ZFIN:
        case kZAborted:
          return kZError;
        case ZACK:
          tries = -1;  // say it again
          break;
        default:
          link_.CheckConsoleAbort();
          if (link_.ConsoleAbort) {
            link_.SendCancelSequence();
            return kZError;
          }
          if (--tries > 0) wire_.SendBinaryHeader(ZNAK);
          break;
      }
    }
    if (tries == 0) return kZError;
  }
  op_.ShowError("Transfer aborted due to too many errors.", "");
  return kZError;
}

// A ZRPOS for the position we restarted at, before the restart can have
// reached the receiver: it asked again before it saw the restart.
bool ZSender::AlreadyServing() {
  if (wire_.RxPos != servedPos_) return false;
  if (served_.Since(io_.clock()) > roundTrip_ + roundTrip_ / 4 + kCrossingMargin) return false;
  junk_ = 0;
  return true;
}

// Goes back to the position the receiver named with ZRPOS. One in answer
// to our ZEOF is not shown and keeps the block length.
int ZSender::Restart(bool shown) {
  junk_ = 0;
  if (wire_.RxPos == previousRpos_) {
    if (--repeats_ == 0) {
      op_.ShowError("Transfer aborted due to too many errors.", "");
      return kZError;
    }
  } else {
    repeats_ = 10;
  }
  previousRpos_ = wire_.RxPos;
  if (SeekToRxPos() != 0) return kZError;
  wire_.TxPos = wire_.RxPos;
  servedPos_ = wire_.RxPos;
  served_.Start(io_.clock());
  sinceAck_ = 0;
  if (!shown) return kRestarted;
  goodBlocks_ = 0;
  if (blockLen_ >= 64 && wire_.RxPos > 0) blockLen_ /= 2;
  op_.ShowError("Resending from ", NumberToText(wire_.RxPos));
  op_.ShowProgress(wire_.TxPos, blockLen_);
  link_.FlowZmodemData();
  link_.LinkPurgeOutput();
  link_.LinkPurgeInput();
  return kRestarted;
}

// Ends the frame under way: the output still queued is dropped and an
// empty ZCRCE closes what went before it.
void ZSender::CloseFrame() {
  link_.LinkPurgeOutput();
  wire_.SendSubpacket(s_.Buffer, 0, ZCRCE);
}

// A damaged header, silence or a header that means nothing here. A few in
// a row are line noise; more end the file. The operator may end it sooner.
int ZSender::Junk() {
  link_.CheckConsoleAbort();
  if (link_.ConsoleAbort) {
    link_.SendCancelSequence();
    return kZError;
  }
  if (++junk_ < kMostJunk) return kGoOn;
  op_.ShowError("Transfer aborted due to too many errors.", "");
  return kZError;
}

int ZSender::SeekToRxPos() {
  if (files_.FileSeek(file_.get(), wire_.RxPos, 0) != wire_.RxPos) {
    op_.ShowError("File seek error", NumberToText(wire_.RxPos));
    return kZError;
  }
  return 0;
}

void ZSender::EndSendSession() {
  link_.FlowZmodemData();
  link_.LinkFlush();
  op_.ShowMessage("Session completed", "");
  link_.ReadTimeout = 30;
  for (int sent = 0; sent < kMostZfins; ++sent) {
    wire_.StoreHeaderPos(0);
    wire_.SendBinaryHeader(ZFIN);
    const int c = wire_.ReceiveHeader();
    link_.CheckConsoleAbort();
    if (link_.ConsoleAbort) return;
    if (c == ZFIN) {
      link_.FlowCtsOnly();
      link_.LinkPut('O');
      link_.LinkPut('O');
      link_.LinkFlush();
      link_.FlowCtsSendXoff();
      return;
    }
    if (c == ZCAN || c == ZABORT || c == kZAborted || c == kZTimeout) return;
  }
}

}  // namespace

bool RunZmodemSend(ZmodemSession& session, const std::string& path, bool& skipped, bool first) {
  ZSender sender(session);
  return sender.Send(path, skipped, first);
}

}  // namespace vn
