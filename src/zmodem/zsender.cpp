// The Zmodem sending side: the handshake, the offer of each file with its
// ZFileInfo, one ZDATA frame of ZCRCG subpackets per run of data, restarts
// from every position the receiver names with ZRPOS, the end-of-file
// exchange and the closing ZFIN.
//
// Rules kept here:
// - While data flows the sender never waits for the line; it only looks at
//   what is already buffered between subpackets, and a waiting ZPAD or CAN
//   stops the frame.
// - The block length halves on every ZRPOS above position 0 (never below
//   32) and doubles back after a run of good subpackets whose length is set
//   by the line speed (BlockRampBytes).
// - Host paths are used exactly as written to find and open the file; the
//   shown form (ProperCase of LowerCase) is only for the status window.
#include "zmodem/zsender.h"

#include <algorithm>
#include <cstring>

#include "console/calendar.h"
#include "console/efficiency.h"
#include "files/text.h"
#include "zmodem/zconst.h"
#include "zmodem/zsession.h"

namespace vn {

namespace {

// Files this large would wrap the protocol's 32-bit positions.
constexpr int64_t kLargestFile = 0x7FFFFFFF;
// The mode field of ZFileInfo: a regular file readable by its owner.
constexpr uint32_t kFileMode = 0x8100;

uint16_t EffectiveSpeed(uint16_t lineSpeed) {
  // The session already maps 0 to 65535; keep the divisions safe anyway.
  return lineSpeed == 0 ? 65535 : lineSpeed;
}

class ZSender {
 public:
  explicit ZSender(ZmodemSession& s)
      : s_(s), link_(s.link), wire_(s.wire), op_(s.env.op), io_(s.env.io), files_(s.env.files) {}

  bool Send(const std::string& path, bool& skipped, bool first);

 private:
  bool Handshake();
  size_t BuildFileInfo(const FoundFile& found);
  int OfferFile(size_t infoLength);
  int StreamFileData();
  int AwaitReceiverReply(int tries);
  int SeekToRxPos();
  void EndSendSession();

  ZmodemSession& s_;
  ZLink& link_;
  ZWire& wire_;
  Operator& op_;
  TimedIo& io_;
  FileServices& files_;

  int handle_ = -1;
  uint16_t MaxBlockLen = kMaxBlockLen;
  uint16_t BlockRampBytes = 0;
  int32_t StartOffset = 0;
  int32_t ZFileSize = 0;
  std::string ZFileName;  // lower-cased bare name, as offered
  std::string ZFilePath;  // shown form of the host path

  // Data phase of one file.
  uint16_t blockLen_ = kMaxBlockLen;
  uint16_t goodBlocks_ = 0;
  uint16_t repeats_ = 10;
  int32_t previousRpos_ = 0;
};

bool ZSender::Send(const std::string& path, bool& skipped, bool first) {
  link_.LinkPurgeOutput();
  link_.LinkDropInput();
  wire_.IsReceiver = false;
  link_.ConsoleAbort = false;
  link_.LinkStatus();
  link_.FlowZmodemData();
  if (link_.CarrierLost) return false;

  const uint16_t speed = EffectiveSpeed(io_.LineSpeed());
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
  ZFileName = LowerCase(found.name);
  handle_ = files_.FileOpen(path, kOpenReadDenyNone);
  if (handle_ != -1 && !listed) {
    // Opened, but the directory search gave no name, size or date to offer
    // (a directory, or a file gone in between): report it as unopenable
    // unless it is a device, which the next step skips.
    if (files_.IsDevice(handle_) == 0) {
      files_.FileClose(handle_);
      handle_ = -1;
    }
  }
  if (handle_ == -1) {
    op_.ShowError("Unable to open ", ZFilePath);
    link_.FlowZmodemData();
    return false;
  }
  if (files_.IsDevice(handle_) != 0) {
    files_.FileClose(handle_);
    handle_ = -1;
    op_.ShowError("File is a device, skipped ", ZFilePath);
    link_.FlowZmodemData();
    skipped = true;
    return true;
  }
  if (found.size > kLargestFile) {
    files_.FileClose(handle_);
    handle_ = -1;
    op_.ShowError("File too large, skipped ", ZFilePath);
    link_.FlowZmodemData();
    skipped = true;
    return true;
  }

  ZFileSize = static_cast<int32_t>(found.size);
  const size_t infoLength = BuildFileInfo(found);

  skipped = false;
  bool result = true;
  const int code = OfferFile(infoLength);
  std::string efficiency = s_.env.efficiency.FormatEfficiency(1, wire_.TxPos - StartOffset);
  if (efficiency.size() > 66) efficiency.resize(66);
  files_.FileClose(handle_);
  handle_ = -1;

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
  wire_.UseCrc32 = (wire_.RxHdr[ZF0] & CANFC32) != 0;
  return true;
}

size_t ZSender::BuildFileInfo(const FoundFile& found) {
  uint8_t* buffer = s_.Buffer;
  std::memset(buffer, 0, kZBufferSize);
  std::string info = ZFileName;
  info.push_back('\0');
  info += NumberToText(ZFileSize);
  info.push_back(' ');
  info += NumberToOctal(static_cast<uint32_t>(UnixFromDos(found.dosDateTime)));
  info.push_back(' ');
  info += NumberToOctal(kFileMode);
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
  link_.LinkPurgeInput();
  link_.FlowZmodemData();

  int c;
  bool offer = true;
  for (;;) {
    if (offer) {
      wire_.StoreHeaderPos(0);
      wire_.SendBinaryHeader(ZFILE);
      wire_.SendSubpacket(s_.Buffer, infoLength, ZCRCW);
    }
    offer = true;
    c = wire_.ReceiveHeader();
    if (c == ZRPOS || c == ZSKIP || c == ZABORT || c == ZFERR || c == kZAborted) break;
    link_.CheckConsoleAbort();
    if (!link_.ConsoleAbort && c == ZRINIT) {
      // A ZRINIT sent before our offer arrived; when another header is
      // already on its way, read that one instead of offering again.
      int b;
      while ((b = link_.LinkGet()) != -1 && b != ZPAD) {
      }
      if (b == ZPAD && !io_.DeadlinePassed(deadline)) {
        offer = false;
        continue;
      }
    }
    c = kZTimeout;
    if (io_.DeadlinePassed(deadline) || link_.ConsoleAbort) break;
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

  StartOffset = wire_.RxPos;
  wire_.TxPos = wire_.RxPos;
  const uint16_t speed = EffectiveSpeed(io_.LineSpeed());
  const int64_t estimate = (static_cast<int64_t>(ZFileSize) - StartOffset) * 10 / (speed + 27);
  op_.ShowFileStart(ZFilePath, ZFileSize, static_cast<uint16_t>(estimate), StartOffset, MaxBlockLen,
                    wire_.UseCrc32 ? '3' : 'Z');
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
  uint8_t* buffer = s_.Buffer;
  int c;
  link_.LinkPurgeInput();

stateA:
  if (link_.LinkPeek() == -1) goto stateD;
  goto stateB;

stateB:
  c = AwaitReceiverReply(1);
  if (c == ZRPOS) {
    goodBlocks_ = 0;
    if (blockLen_ >= 64 && wire_.RxPos > 0) blockLen_ /= 2;
    op_.ShowError("Resending from ", NumberToText(wire_.RxPos));
    op_.ShowProgress(wire_.TxPos, blockLen_);
    link_.FlowZmodemData();
    link_.LinkPurgeOutput();
    link_.LinkPurgeInput();
    goto stateC;
  }
  if (c == ZSKIP || c == ZRINIT || c == ZFERR || c == ZABORT) return c;
  if (c == ZACK) goto stateC;
  return kZError;

stateC:
  link_.FlowZmodemData();
  while (link_.LinkPeek() != -1) {
    const int b = link_.LinkGet();
    if (b == ZPAD || b == CAN) goto stateB;
  }
  goto stateD;

stateD:
  wire_.StoreHeaderPos(wire_.TxPos);
  wire_.SendBinaryHeader(ZDATA);

  for (;;) {
    const int32_t n = files_.FileRead(handle_, buffer, blockLen_);
    // A file that grew past 2 GiB while it was sent ends like a read error
    // rather than wrapping the 32-bit position.
    if (n == -1 || static_cast<int64_t>(wire_.TxPos) + n > kLargestFile) {
      link_.SendCancelSequence();
      return kZError;
    }
    const uint8_t frameEnd = n < blockLen_ ? ZCRCE : ZCRCG;
    wire_.SendSubpacket(buffer, static_cast<size_t>(n), frameEnd);
    wire_.TxPos += n;
    if (blockLen_ != MaxBlockLen) {
      ++goodBlocks_;
      if (goodBlocks_ > BlockRampBytes / blockLen_ && blockLen_ * 2 <= MaxBlockLen) {
        blockLen_ *= 2;
        goodBlocks_ = 0;
      }
    }
    op_.ShowProgress(wire_.TxPos, static_cast<uint16_t>(std::min<int32_t>(n, blockLen_)));
    link_.CheckConsoleAbort();
    if (link_.ConsoleAbort) {
      link_.LinkPurgeOutput();
      link_.SendCancelSequence();
      return kZError;
    }
    link_.LinkStatus();
    if (link_.CarrierLost) return kZError;
    while (link_.LinkPeek() != -1) {
      const int b = link_.LinkGet();
      if (b == ZPAD || b == CAN) {
        link_.LinkPurgeOutput();
        wire_.SendSubpacket(buffer, 0, ZCRCE);  // closes the frame
        goto stateB;
      }
    }
    if (frameEnd == ZCRCE) break;
  }

  for (;;) {  // end of file
    link_.LinkStatus();
    if (link_.CarrierLost) return kZError;
    op_.ShowMessage("Waiting for receiver to acknowledge end of file.", "");
    wire_.StoreHeaderPos(wire_.TxPos);
    wire_.SendBinaryHeader(ZEOF);
    c = AwaitReceiverReply(5);
    if (c == ZRINIT || c == ZSKIP || c == ZABORT || c == ZFERR) return c;
    if (c == ZRPOS) {
      // What is still queued is file data the receiver has just refused.
      // With the large write-behind of a fast Linux line it can be many
      // kilobytes; sent first, it makes a receiver such as rz exhaust its
      // header search and ask again before the restart reaches it.
      link_.LinkPurgeOutput();
      goto stateA;
    }
    if (c != ZACK) return kZError;
  }
}

int ZSender::AwaitReceiverReply(int tries) {
  for (;;) {
    link_.LinkStatus();
    if (link_.CarrierLost) return kZError;
    const int c = wire_.ReceiveHeader();
    link_.LinkPurgeInput();
    switch (c) {
      case ZRPOS:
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
        return ZRPOS;
      case ZFIN:
      case kZAborted:
        return kZError;
      case ZCAN:
      case ZSKIP:
      case ZRINIT:
      case ZACK:
      case ZABORT:
      case ZFERR:
        return c;
      default:
        if (--tries <= 0) return kZError;
        wire_.SendBinaryHeader(ZNAK);
        break;
    }
  }
}

int ZSender::SeekToRxPos() {
  if (files_.FileSeek(handle_, wire_.RxPos, 0) != wire_.RxPos) {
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
  for (;;) {
    wire_.StoreHeaderPos(0);
    wire_.SendBinaryHeader(ZFIN);
    const int c = wire_.ReceiveHeader();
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
