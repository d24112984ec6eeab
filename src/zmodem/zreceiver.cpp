// The Zmodem receiving side: ZRINIT, the sender's offers, the data phase of
// each file and the closing ZFIN exchange.
//
// Theory of operation: the receiver only ever asks. It announces itself
// with a hex ZRINIT (full duplex, overlapped I/O, CRC-32), takes a ZFILE
// offer, lets IncomingFile decide skip, resume or create, asks for the data
// with ZRPOS at the position it holds, and from then on checks that every
// ZDATA header names exactly that position. Any doubt (a bad position, a
// damaged subpacket, silence) is answered with the attention string and a
// new ZRPOS; ten such failures in a row are tolerated, the eleventh ends
// the session. Nothing is acknowledged except ZCRCQ and ZCRCW subpackets.
//
// After a ZRPOS the line still brings what the sender sent before it heard
// the question: data, headers of earlier frames (behind the position asked
// for: a sender never runs ahead of what it was asked), a repeated offer. For
// about two round trips (measured from each question to the ZDATA that
// answers it) such stale traffic is passed over, neither asked about again
// nor counted; only silence, or stale traffic after that time, asks again.
//
// Rules kept here:
// - The file position is the offset of the next byte expected; only
//   WriteReceivedData raises it, so every ZACK and ZRPOS carries the
//   position after the data written.
// - Every file this side closes is dated, also on failure.
// - Each subpacket is written with one write before the next is read.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "console/efficiency.h"
#include "files/file_handle.h"
#include "zmodem/zconst.h"
#include "zmodem/zelapsed.h"
#include "zmodem/zfile_in.h"
#include "zmodem/zreceiver.h"
#include "zmodem/zsession.h"

namespace vn {
namespace {

// ZRINIT's ZF0: full duplex, can receive during disk I/O, CRC-32.
constexpr uint8_t kReceiverCaps = CANFDX | CANOVIO | CANFC32;
// Returned by AwaitFileOffer when the sender's ZFIN has been answered.
constexpr int kSessionComplete = ZCOMPL;
constexpr uint16_t kOfferDeadlineTenths = 600;
constexpr int kRetries = 10;
// While a ZRPOS waits for its ZDATA, the header search gives up after this
// many stray bytes, so that the time limit on stale traffic is looked at
// often on a fast line.
constexpr uint16_t kAskingStrayBudget = 4096;
// Stale traffic after a ZRPOS is passed over for twice the round trip plus
// a second, and for no more than ten seconds (hundredths of a second).
constexpr uint32_t kStaleMargin = 100;
constexpr uint32_t kStaleMost = 1000;
constexpr uint32_t kLongestRoundTrip = 300;

class Receiver {
 public:
  explicit Receiver(ZmodemSession& s)
      : s_(s), link_(s.link), wire_(s.wire), op_(s.env.op), io_(s.env.io), file_(s) {}

  int ZmodemReceive(const std::string& directory);

 private:
  // `announce` false: a header is already waiting, read it before saying
  // ZRINIT (a ZRINIT crossing sz's next offer or ZFIN makes it repeat that).
  int AwaitFileOffer(bool announce = true);
  void AnswerZFin();
  int ReceiveBatch();
  int ReceiveZmodemFile();
  void SendZAck(int64_t position);
  std::string UploadDirFor(const std::string& directory);

  ZmodemSession& s_;
  ZLink& link_;
  ZWire& wire_;
  Operator& op_;
  TimedIo& io_;
  IncomingFile file_;
  std::string efficiencyLine_;
  // Hundredths of a second from a ZRPOS to the ZDATA that answered it,
  // most recent ones weighing most; half a second until measured.
  uint32_t roundTrip_ = 50;
};

// The host's directory is used exactly as written. The receive target is
// meant to end with its separator, since names are appended to it directly;
// a host that leaves it off would otherwise get files named "upfoo" beside
// the directory "up", so the separator is added when the text names an
// existing directory.
std::string Receiver::UploadDirFor(const std::string& directory) {
  if (directory.empty() || directory.back() == '/') return directory;
  FileServices& files = s_.env.files;
  FoundFile found;
  if (files.FindFile(directory, kFindAnyFile, found)) return directory;  // a plain file
  FileHandle opened(files, files.FileOpen(directory, kOpenReadDenyNone));
  if (!opened.IsOpen()) return directory;
  return files.IsDevice(opened.get()) == 1 ? directory + "/" : directory;
}

int Receiver::ZmodemReceive(const std::string& directory) {
  s_.UploadDir = UploadDirFor(directory);

  link_.LinkPurgeOutput();
  link_.LinkPurgeInput();
  wire_.IsReceiver = true;
  link_.ConsoleAbort = false;
  link_.LinkStatus();
  link_.FlowZmodemData();

  link_.ReadTimeout = 50;
  int r = AwaitFileOffer();
  link_.ReadTimeout = 100;

  if (r == kSessionComplete || (r == ZFILE && ReceiveBatch() == 0)) {
    link_.FlowZmodemData();
    return 0;
  }
  link_.SendCancelSequence();
  link_.LinkPurgeOutput();
  if (file_.IsOpen()) s_.env.admission.WithdrawIncomingFile(file_.ZFilePath);
  file_.CloseReceivedFile();
  link_.FlowZmodemData();
  return 1;
}

int Receiver::AwaitFileOffer(bool announce) {
  TickDeadline deadline = io_.DeadlineAfter(kOfferDeadlineTenths);
  while (!io_.DeadlinePassed(deadline) && !link_.ConsoleAbort) {
    op_.ShowMessage("Synchronizing with sender", "");
    const bool announced = announce;
    if (announce) {
      wire_.StoreHeaderPos(0);
      wire_.TxHdr[ZF0] = kReceiverCaps;
      wire_.SendHexHeader(ZRINIT);
    }
    announce = true;

    bool announceAgain = false;
    while (!announceAgain && !io_.DeadlinePassed(deadline) && !link_.ConsoleAbort) {
      link_.CheckConsoleAbort();
      int c = wire_.ReceiveHeader();
      switch (c) {
        case ZFILE: {
          std::memset(s_.Buffer, 0, sizeof s_.Buffer);
          if (wire_.ReceiveSubpacket(s_.Buffer, kZBufferSize) == GOTCRCW) {
            op_.ShowMessage("Receiving file", "");
            return ZFILE;
          }
          wire_.SendHexHeader(ZNAK);
          break;
        }
        case ZSINIT: {
          // Received aside: a damaged subpacket must not leave stray bytes
          // in the attention string that is later sent to the peer.
          uint8_t attn[kAttnMax] = {};
          if (wire_.ReceiveSubpacket(attn, kAttnMax) == GOTCRCW) {
            std::memcpy(s_.AttnString, attn, kAttnMax);
            s_.AttnString[kAttnMax] = 0;
            wire_.StoreHeaderPos(1);
            wire_.SendHexHeader(ZACK);
          } else {
            wire_.SendHexHeader(ZNAK);
          }
          break;
        }
        case ZRQINIT:
        // A sender repeating its ZEOF, or saying ZNAK, did not hear our
        // ZRINIT: say it again now rather than after our own timeout.
        case ZEOF:
        case ZNAK:
          announceAgain = true;
          break;
        case ZFIN:
          op_.ShowMessage("Session completed", "");
          AnswerZFin();
          return kSessionComplete;
        case ZCAN:
        case kZAborted:
          return -1;
        default:
          link_.FlowZmodemData();
          if (c == kZTimeout || !announced) announceAgain = true;
          break;
      }
    }
  }
  if (link_.ConsoleAbort) link_.SendCancelSequence();
  return -1;
}

void Receiver::AnswerZFin() {
  for (int sent = 0; sent < 4; ++sent) {
    wire_.StoreHeaderPos(0);
    wire_.SendHexHeader(ZFIN);
    int c = link_.LinkReadTimed(10);
    if (c == 'O') {
      link_.LinkReadTimed(1);  // the second "O"
      return;
    }
    if (c == kZTimeout) return;
    link_.LinkStatus();
    if (link_.CarrierLost) return;
  }
}

int Receiver::ReceiveBatch() {
  for (;;) {
    int r = ReceiveZmodemFile();
    // A file whose close fails may not be all on disk: it did not arrive.
    if (r == ZEOF && file_.CloseReceivedFile(true) != 0) {
      op_.ShowError("Unable to write to disk.", "");
      s_.env.admission.WithdrawIncomingFile(file_.ZFilePath);
      return -1;
    }
    if (r != ZEOF && r != ZSKIP) {
      // The file that failed did not arrive whole: it leaves the received
      // list here, so that a session failing later (while waiting for the
      // next offer) costs no file that did arrive its line.
      if (file_.IsOpen()) s_.env.admission.WithdrawIncomingFile(file_.ZFilePath);
      file_.CloseReceivedFile();
      return r;
    }
    int s = AwaitFileOffer(r != ZSKIP || link_.Buffered() == 0);
    if (s == kSessionComplete) return 0;
    if (s != ZFILE) return -1;
  }
}

void Receiver::SendZAck(int64_t position) {
  wire_.StoreHeaderPos(static_cast<uint32_t>(position));
  wire_.SendHexHeader(ZACK);
}

int Receiver::ReceiveZmodemFile() {
  int o = file_.OpenIncomingFile(s_.Buffer, wire_.RxCount);
  if (o == ZSKIP || o == ZABORT) {
    wire_.StoreHeaderPos(0);
    wire_.SendHexHeader(o);
    // The refused offer is read whole; what may still come from before the
    // answer is its XON or a repeat of it. A sender such as sz offers its
    // next file (or ends with ZFIN) the moment it reads the ZSKIP, without
    // waiting for our ZRINIT: that header is kept.
    wire_.PassOverStale(5);
    return o;
  }

  int retries = kRetries;
  // Never past kZLargestFile (WriteReceivedData sees to it): it fits the wire.
  int64_t position = file_.StartOffset;
  s_.env.efficiency.FormatEfficiency(0, 0);
  Clock& clock = io_.clock();

  // A failure that the caller survives ten times in a row.
  auto failed = [&retries] { return --retries < 0; };
  auto showTimeout = [&] {
    link_.FlowZmodemData();
    op_.ShowError("Timeout", NumberToText(kRetries + 1 - retries));
  };

  // A ZRPOS is outstanding from `asked` on until its ZDATA arrives.
  bool asking = false;
  Elapsed asked;
  auto stale = [&] {
    const uint32_t limit = std::min(2 * roundTrip_ + kStaleMargin, kStaleMost);
    return asking && asked.Since(clock) < limit;
  };

  // Headers that ask for nothing (stale ones, a nonsense end of file) can
  // come without end: the operator may end that.
  auto cancelled = [&] {
    link_.CheckConsoleAbort();
    if (!link_.ConsoleAbort) return false;
    link_.SendCancelSequence();
    return true;
  };

  enum class Step { Ask, Header, Data } step = Step::Ask;
  for (;;) {
    switch (step) {
      case Step::Ask:
        wire_.StoreHeaderPos(static_cast<uint32_t>(position));
        wire_.SendHexHeader(ZRPOS);
        asking = true;
        asked.Start(clock);
        step = Step::Header;
        break;

      case Step::Header: {
        if (cancelled()) return -1;
        int c = wire_.ReceiveHeader(asking ? std::min(wire_.LineSpeed, kAskingStrayBudget) : wire_.LineSpeed);
        switch (c) {
          case ZDATA:
            if (wire_.RxPos == position) {
              // A sender that answered only after a long wait of its own
              // says little about the line.
              if (asking) {
                const uint32_t sample = std::min(asked.Since(clock), kLongestRoundTrip);
                roundTrip_ = std::max(sample, roundTrip_ - roundTrip_ / 4);
              }
              asking = false;
              step = Step::Data;
            } else if (wire_.RxPos > position || !stale()) {
              op_.ShowError("Bad pos: ", NumberToText(position) + "/" + NumberToText(wire_.RxPos));
              if (failed()) return -1;
              wire_.SendAttention(s_.AttnString);
              step = Step::Ask;
            }
            break;
          case ZFILE:  // the sender repeats its offer: ask again
            wire_.ReceiveSubpacket(s_.Buffer, kZBufferSize);
            // One that crossed our ZRPOS has its answer on the way.
            if (!stale()) step = Step::Ask;
            break;
          case ZEOF:
            if (wire_.RxPos == position && position >= file_.ZFileSize) {
              // The efficiency figure takes 32 bits; beyond that it is only shown.
              const int64_t moved = int64_t{wire_.RxPos} - file_.StartOffset;
              efficiencyLine_ = s_.env.efficiency.FormatEfficiency(1, moved);
              if (efficiencyLine_.size() > kEfficiencyWidth) efficiencyLine_.resize(kEfficiencyWidth);
              op_.ShowMessage("Received ", file_.ZFilePath);
              if (!efficiencyLine_.empty()) op_.ShowMessage(efficiencyLine_, "");
              return ZEOF;
            }
            op_.ShowError("Nonsense end of file received, ignored.", "");
            // After a ZRPOS and its round trip, the sender missed it: it is
            // waiting for an answer.
            if (asking && !stale()) {
              if (failed()) return -1;
              step = Step::Ask;
            }
            break;  // read the next header
          case kZTimeout:
          case ZNAK:
            showTimeout();
            if (failed()) return -1;
            step = Step::Ask;
            break;
          case kZAborted:
            link_.SendCancelSequence();
            return -1;
          case kZError:  // a damaged header, or stray bytes past the budget
            // A ZCRCW subpacket ended: its sender waits for our answer.
            if (stale() && !wire_.SawZcrcw) break;
            if (failed()) return -1;
            step = Step::Ask;
            break;
          default:  // ZFIN, ZCAN, ZRQINIT and the rest do not belong here
            link_.LinkPurgeInput();
            return -1;
        }
        break;
      }

      case Step::Data: {
        int d = wire_.ReceiveSubpacket(s_.Buffer, kZBufferSize);
        switch (d) {
          case GOTCRCG:
          case GOTCRCE:
          case GOTCRCQ:
          case GOTCRCW:
            retries = kRetries;
            if (file_.WriteReceivedData(position) != 0) return ZABORT;
            if (d == GOTCRCQ || d == GOTCRCW) SendZAck(position);
            if (d == GOTCRCE || d == GOTCRCW) step = Step::Header;
            break;
          case ZCAN:
            op_.ShowError("Transfer cancelled", "");
            return -1;
          case kZAborted:
            link_.SendCancelSequence();
            return -1;
          case kZError:
            if (failed()) return -1;
            wire_.SendAttention(s_.AttnString);
            step = Step::Ask;
            break;
          case kZTimeout:
            showTimeout();
            if (failed()) return -1;
            step = Step::Ask;
            break;
          default:
            step = Step::Ask;
            break;
        }
        break;
      }
    }
  }
}

}  // namespace

int RunZmodemReceive(ZmodemSession& session, const std::string& directory) {
  Receiver receiver(session);
  return receiver.ZmodemReceive(directory);
}

}  // namespace vn
