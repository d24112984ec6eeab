// The caller's line on Linux, standing in for the FOSSIL driver.
//
// Theory of operation:
// - Descriptors are non-blocking for the session; their flags and, for a
//   terminal, its modes are saved first and put back on every exit path
//   (destructor, atexit, fatal signal) from a table the restore hook can
//   walk without allocating.
// - The layer keeps a read-ahead buffer (filled by one non-blocking read, so
//   "input waiting" costs no system call while it holds bytes) and a
//   write-behind buffer (what a purge can still take back).
// - Small writes gather in the write-behind and go out when it fills, when
//   the caller polls twice without writing, or when the clock is about to
//   sleep; large blocks go to the kernel with few system calls.
// - On a socket or pipe, bytes handed to the kernel can never be purged, so
//   what the kernel holds is kept to about an eighth of a second of the
//   queue's drain (on TCP: of bytes not yet sent), and the write-behind to
//   about as much, since the caller's progress counts what it holds. The
//   host's speed is only where the drain estimate starts: the queue is
//   watched on every line, a link found drained sooner than the estimate
//   says is given more (within a few tens of milliseconds it has no limit
//   at all), and one that stays busy is measured. DrainBudget
//   (drain_budget.h) holds those figures; the line looks at the queue
//   about when half of what it holds should have left. On a terminal
//   tcflush() reaches the kernel's queue, so no limit applies there.
// - Carrier: the DCD line on a terminal with modem control; anywhere else it
//   holds until the line hangs up (end of file, EIO, EPIPE, ECONNRESET) or
//   SIGHUP arrives. Lowering DTR on such a line hangs it up from our side.
// - Telnet form (a setting prefixed "telnet:"): the line is the caller's raw
//   telnet connection. Input is decoded as it is read, so the read-ahead
//   and every count the layer reports are data bytes; output is encoded as
//   it enters the write-behind, which therefore holds wire bytes (FFh
//   doubled). A plain line never touches either path.
//
// Its parts live beside it: the setting's forms (line_setting.h), the saved
// state a signal restores (restore_table.h), descriptor kinds (fd_kind.h),
// raw mode (raw_mode.h), the drain-rate budget (drain_budget.h) and the
// telnet output framing (telnet_wire.h, over telnet_codec.h).
#include "platform/linux_line.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/drain_budget.h"
#include "platform/fd_kind.h"
#include "platform/line_setting.h"
#include "platform/platform_internal.h"
#include "platform/raw_mode.h"
#include "platform/restore_table.h"
#include "platform/signals.h"
#include "platform/telnet_codec.h"
#include "platform/telnet_wire.h"
#include "platform/unique_fd.h"

namespace vn {
namespace {

int64_t CoarseMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- The line ------------------------------------------------------------

class LinuxLineImpl final : public LinuxLine, public platform_internal::LineWaitSource {
 public:
  // `owned` is the descriptor the line opened itself (a device path), closed
  // with the line; the host's descriptors are left open.
  LinuxLineImpl(int readFd, int writeFd, UniqueFd owned, uint32_t lineSpeed, bool telnet)
      : rfd_(readFd), wfd_(writeFd), owned_(std::move(owned)), telnet_(telnet), budget_(lineSpeed) {
    inCap_ = 64 * 1024;
    in_.resize(inCap_);
    // Twice the most the write-behind holds: compacting then moves its
    // bytes once per buffer's worth that went out, not at every write.
    out_.resize(2 * kWriteBehind);
    SizeWriteBehind();
  }

  // Returns false with a reason when the descriptors cannot be used.
  bool Setup(std::string& error) {
    rkind_ = KindOf(rfd_);
    wkind_ = KindOf(wfd_);
    if (rkind_ == FdKind::kSocket && wkind_ == FdKind::kSocket) {
      struct stat r {};
      struct stat w {};
      oneSocket_ = fstat(rfd_, &r) == 0 && fstat(wfd_, &w) == 0 && r.st_ino == w.st_ino && r.st_dev == w.st_dev;
    }
    if (wkind_ == FdKind::kSocket) {
      int protocol = 0;
      socklen_t len = sizeof protocol;
      tcp_ = getsockopt(wfd_, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == IPPROTO_TCP;
    }
    // Save everything before changing anything: two descriptors may share
    // one open file or one terminal.
    termios modes{};
    bool readTty = rkind_ == FdKind::kTerminal && tcgetattr(rfd_, &modes) == 0;
    termios wmodes{};
    bool writeTty = wfd_ != rfd_ && wkind_ == FdKind::kTerminal && !(readTty && SameTerminal(rfd_, wfd_)) &&
                    tcgetattr(wfd_, &wmodes) == 0;
    rslot_ = SaveLineState(rfd_, readTty ? &modes : nullptr);
    if (rslot_ < 0) {
      error = "cannot save the line's settings";
      return false;
    }
    if (wfd_ != rfd_) {
      wslot_ = SaveLineState(wfd_, writeTty ? &wmodes : nullptr);
      if (wslot_ < 0) {
        error = "cannot save the line's settings";
        return false;
      }
    }
    AddRestoreHook(RestoreAllLineStates);

    // A line left in cooked mode would silently change binary data (CR
    // to LF, ^C, ^S/^Q, the top bit): such a line cannot be used at all.
    if (readTty && !PutIntoRawMode(rfd_, modes, error)) return false;
    if (writeTty && !PutIntoRawMode(wfd_, wmodes, error)) return false;
    for (int fd : {rfd_, wfd_}) {
      int flags = fcntl(fd, F_GETFL);
      if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    // A terminal with modem control reports DCD; one with CLOCAL, or one
    // without modem lines (a pty slave), holds carrier until hang-up.
    if (rkind_ == FdKind::kTerminal) {
      termios now{};
      int bits = 0;
      modemControl_ = tcgetattr(rfd_, &now) == 0 && !(now.c_cflag & CLOCAL) && ioctl(rfd_, TIOCMGET, &bits) == 0;
      lastDcd_ = (bits & TIOCM_CD) != 0;
      dcdCheckedMs_ = CoarseMs();
    }
    SizeWriteBehind();
    open_ = true;
    return true;
  }

  ~LinuxLineImpl() override { Restore(); }

  // -- LinuxLine --

  int ReadFd() const override { return rfd_; }
  int WriteFd() const override { return wfd_; }
  platform_internal::LineWaitSource* WaitSource() override { return open_ ? this : nullptr; }

  void Restore() override {
    open_ = false;
    if (rslot_ < 0 && wslot_ < 0) return;
    DrainAtExit();
    ReleaseLineState(wslot_, true);
    ReleaseLineState(rslot_, true);
    wslot_ = rslot_ = -1;
  }

  // -- Port --

  uint16_t Status() override {
    if (OutPending() && (!wroteSinceStatus_ || !Gathering())) FlushOut();
    wroteSinceStatus_ = false;
    if (inPos_ == inLen_ && !hungUp_ && ProbeDue()) FillReadAhead();
    uint16_t status = 0;
    if (inPos_ < inLen_) status |= kStatusInputWaiting;
    if (hungUp_) return status | kStatusOutputRoom | kStatusOutputEmpty;
    if (HasRoom()) status |= kStatusOutputRoom;
    if (OutPending() == 0 && KernelQueueEmpty()) status |= kStatusOutputEmpty;
    if (Carrier()) status |= kStatusCarrier;
    return status;
  }

  uint8_t ReceiveWait() override {
    if (inPos_ == inLen_) FillReadAhead();
    if (inPos_ == inLen_) return 0;
    return in_[inPos_++];
  }

  void SendNoWait(uint8_t byte) override {
    if (hungUp_) return;
    if (telnet_) {
      WriteTelnet(&byte, 1);
      return;
    }
    if (Room() == 0) FlushOut();
    if (Room() == 0) return;  // refused, as a full FOSSIL buffer would
    if (outLen_ == out_.size()) Compact();
    out_[outLen_++] = byte;
    wroteSinceStatus_ = true;
    if (!Gathering()) FlushOut();
  }

  size_t ReadBlock(uint8_t* buffer, size_t maximum) override {
    if (maximum == 0) return 0;
    size_t held = inLen_ - inPos_;
    if (held) {
      size_t n = std::min(held, maximum);
      std::memcpy(buffer, in_.data() + inPos_, n);
      inPos_ += n;
      return n;
    }
    if (hungUp_ || !ProbeDue()) return 0;
    inPos_ = inLen_ = 0;
    if (maximum >= inCap_ / 2) {
      size_t n = ReadData(buffer, maximum);
      if (n == 0) {
        probeArmed_ = false;
        emptyProbeMs_ = CoarseMs();
      }
      return n;
    }
    FillReadAhead();
    size_t n = std::min(inLen_ - inPos_, maximum);
    std::memcpy(buffer, in_.data() + inPos_, n);
    inPos_ += n;
    return n;
  }

  size_t WriteBlock(const uint8_t* buffer, size_t count) override {
    if (hungUp_) return count;  // a dead line swallows everything, as a FOSSIL would
    if (telnet_) return WriteTelnet(buffer, count);
    size_t accepted = 0;
    if (Room() < count && inPos_ == inLen_ && heldByBudget_ && AnswerEvent()) FillReadAhead();
    while (accepted < count) {
      size_t rest = count - accepted;
      if (OutPending() == 0 && rest >= kDirectWrite) {
        size_t k = KernelWrite(buffer + accepted, rest);
        accepted += k;
        if (k == rest || hungUp_) break;
        rest -= k;
      }
      size_t copy = std::min(rest, Room());
      if (outLen_ + copy > out_.size()) Compact();
      if (copy) {
        std::memcpy(out_.data() + outLen_, buffer + accepted, copy);
        outLen_ += copy;
        accepted += copy;
      }
      if (Gathering()) break;
      size_t before = OutPending();
      FlushOut();
      if (OutPending() == before || hungUp_) break;
    }
    wroteSinceStatus_ = true;
    return hungUp_ ? count : accepted;
  }

  void PurgeOutput() override {
    if (telnet_) {
      // When the kernel took the first byte of an IAC IAC (or IAC BRK) and
      // the second is still here, the second must go anyway: a lone IAC
      // on the wire would make the caller's client take our next byte as
      // a command. For the same reason the kernel's queue is never
      // flushed on a telnet line, even a terminal: it could cut a pair.
      if (wireEnd_.MidPair() && OutPending()) {
        out_[0] = out_[outPos_];
        outPos_ = 0;
        outLen_ = 1;
      } else {
        outPos_ = outLen_ = 0;
      }
      return;
    }
    outPos_ = outLen_ = 0;
    if (wkind_ == FdKind::kTerminal) tcflush(wfd_, TCOFLUSH);
  }

  void PurgeInput() override {
    inPos_ = inLen_ = 0;
    if (hungUp_) return;
    if (rkind_ == FdKind::kTerminal && !telnet_) {
      tcflush(rfd_, TCIFLUSH);
      return;
    }
    // What is readable now, and no more: a peer that keeps sending must not
    // hold the purge forever.
    //
    // On a telnet line the discarded bytes still go through the decoder,
    // and its state is kept rather than reset: the bytes after the purge
    // continue the same command stream, so a command cut by the purge
    // (IAC read and discarded, its option byte still to come) must still
    // be removed whole, and an IAC IAC pair must not turn into an IAC that
    // swallows the next data byte. The read-ahead already holds decoded
    // data, so dropping it leaves the decoder where the stream is. A
    // terminal is read rather than flushed for the same reason: tcflush()
    // would discard bytes the decoder never saw.
    for (size_t total = 0; total < 4 * inCap_;) {
      size_t n = KernelRead(in_.data(), inCap_);
      if (n == 0) break;
      if (telnet_) decoder_.Decode(in_.data(), n, in_.data());
      total += n;
    }
    inPos_ = inLen_ = 0;
  }

  void FlowControl(uint8_t mask) override {
    // The Zmodem link switches modes around every header; a terminal's
    // modes are only set when the bits that matter change.
    const int bits = mask & 0x0B;
    if (bits == flowBits_) return;
    flowBits_ = bits;
    for (int fd : TerminalFds()) {
      termios t{};
      if (tcgetattr(fd, &t) != 0) continue;
      if (mask & 0x02) {
        t.c_cflag |= CRTSCTS;
      } else {
        t.c_cflag &= ~CRTSCTS;
      }
      if (mask & 0x01) {
        t.c_iflag |= IXON;
      } else {
        t.c_iflag &= ~IXON;
      }
      if (mask & 0x08) {
        t.c_iflag |= IXOFF;
      } else {
        t.c_iflag &= ~IXOFF;
      }
      tcsetattr(fd, TCSANOW, &t);
    }
  }

  void LowerDtr() override {
    if (rkind_ == FdKind::kTerminal || wkind_ == FdKind::kTerminal) {
      int dtr = TIOCM_DTR;
      for (int fd : TerminalFds()) ioctl(fd, TIOCMBIC, &dtr);
      // With modem control the modem drops DCD and Status() sees it; a
      // local line has no carrier signal to follow, so the hang-up is ours.
      if (!modemControl_) hungUp_ = true;
      return;
    }
    if (rkind_ == FdKind::kSocket) shutdown(rfd_, SHUT_RDWR);
    if (wkind_ == FdKind::kSocket && wfd_ != rfd_) shutdown(wfd_, SHUT_RDWR);
    if (wkind_ == FdKind::kPipe || wkind_ == FdKind::kPtyMaster || wkind_ == FdKind::kOther) {
      // Closing the write side tells the peer; /dev/null keeps the number
      // taken so a later open cannot land on it.
      UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
      if (null.valid()) dup2(null.get(), wfd_);
    }
    outPos_ = outLen_ = 0;
    hungUp_ = true;
  }

  void Break(bool on) override {
    for (int fd : TerminalFds()) ioctl(fd, on ? TIOCSBRK : TIOCCBRK);
    // Telnet has its own break signal: IAC BRK, in the data stream (the
    // client removes it; a gateway to a serial line turns it into one).
    if (telnet_ && on && !hungUp_) {
      if (Room() < 2) FlushOut();
      if (Room() < 2) return;
      if (out_.size() - outLen_ < 2) Compact();
      out_[outLen_++] = kTelnetIac;
      out_[outLen_++] = kTelnetBrk;
      FlushOut();
    }
  }

  // -- LineWaitSource --

  platform_internal::LineWait InputWait() override {
    probeArmed_ = true;
    platform_internal::LineWait w;
    if (hungUp_) {
      w.skip = true;
    } else if (inPos_ < inLen_) {
      w.ready = true;
    } else {
      w.events = POLLIN;
    }
    return w;
  }

  platform_internal::LineWait OutputWait() override {
    platform_internal::LineWait w;
    if (hungUp_) {
      w.ready = true;
      return w;
    }
    if (OutPending()) FlushOut();
    if (OutPending()) {
      if (heldByBudget_) {
        // No poll event tells when the kernel's queue has drained below
        // the limit: look again when about half of it should have.
        w.capMs = budget_.WaitMs();
        w.events = AnswerEvent();
      } else {
        w.events = POLLOUT;
      }
      return w;
    }
    if (KernelQueueEmpty()) {
      w.ready = true;
    } else {
      // No poll event says "the kernel's queue drained": look again soon.
      w.capMs = budget_.DrainMs(QueuedInKernel());
    }
    return w;
  }

  platform_internal::LineWait Pump() override {
    probeArmed_ = true;
    platform_internal::LineWait w;
    if (!OutPending() || hungUp_) return w;
    FlushOut();
    if (OutPending() && !hungUp_) {
      if (heldByBudget_) {
        w.capMs = budget_.WaitMs();
        w.events = AnswerEvent();
      } else {
        w.events = POLLOUT;
      }
    }
    return w;
  }

  int CarrierPollMs() const override { return modemControl_ ? 250 : -1; }

 private:
  static constexpr size_t kDirectWrite = 16 * 1024;
  static constexpr size_t kWriteBehind = 128 * 1024;
  static constexpr size_t kGatherMost = 32 * 1024;

  size_t OutPending() const { return outLen_ - outPos_; }
  // What the write-behind may still take; a limit that just shrank may
  // leave it holding more than its size for a while.
  // While the peer's answer waits in the read-ahead, the write-behind takes
  // up to twice its size: a writer held back by the limit then finishes
  // its block and reads the answer (often "resend from here", which makes
  // everything still queued worthless) instead of waiting for the next look.
  size_t Room() const {
    const size_t cap = inPos_ < inLen_ ? 2 * outCap_ : outCap_;
    return OutPending() >= cap ? 0 : cap - OutPending();
  }

  // A writer held back by the limit also wakes when the peer answers, on a
  // line whose one descriptor (a socket) carries both ways; once the answer
  // is in the read-ahead it no longer wakes anything.
  short AnswerEvent() const {
    return oneSocket_ && inPos_ == inLen_ ? POLLIN : 0;
  }

  // The write-behind holds about what the kernel may: what the caller
  // counts as sent stays near what the line has taken.
  void SizeWriteBehind() {
    if (!budget_.Limited()) {
      outCap_ = kWriteBehind;
    } else {
      outCap_ = std::clamp(budget_.Limit(), DrainBudget::kMinLimit, kWriteBehind);
    }
    flushAt_ = std::min(std::max<size_t>(outCap_ / 2, 1), kGatherMost);
  }

  // Room for one more byte; on a telnet line an FFh takes two.
  // Whether a write leaves what it put in the write-behind there for now.
  // Once the kernel has refused bytes, retrying with every small write
  // would only trickle a few bytes at a time into a full queue, costing a
  // system call each and handing the peer its data in crumbs: the
  // write-behind fills instead, and then the clock waits until the queue
  // has room and the whole of it goes out in one write.
  bool Gathering() const {
    return OutPending() < flushAt_ || (kernelRefused_ && OutPending() < outCap_);
  }
  bool HasRoom() const { return Room() >= (telnet_ ? 2u : 1u); }

  // Reads from the kernel and returns the data bytes. On a telnet line the
  // commands are removed in place; a read that brought only commands is
  // followed by another, a few times, so that the caller sees "nothing"
  // only when nothing is readable or the client sends nothing but commands.
  size_t ReadData(uint8_t* buffer, size_t maximum) {
    if (!telnet_) return KernelRead(buffer, maximum);
    for (int tries = 0; tries < 4; ++tries) {
      size_t raw = KernelRead(buffer, maximum);
      if (raw == 0) return 0;
      size_t n = decoder_.Decode(buffer, raw, buffer);
      if (n) return n;
    }
    return 0;
  }

  // WriteBlock on a telnet line: everything goes through the write-behind,
  // encoded; what it accepted is counted in data bytes.
  size_t WriteTelnet(const uint8_t* buffer, size_t count) {
    size_t accepted = 0;
    while (accepted < count) {
      size_t rest = count - accepted;
      if (outPos_ && outLen_ + Room() > out_.size()) Compact();
      size_t produced = 0;
      const size_t room = std::min(Room(), out_.size() - outLen_);
      accepted += TelnetEncodeInto(buffer + accepted, rest, out_.data() + outLen_, room, produced);
      outLen_ += produced;
      if (Gathering()) break;
      size_t before = OutPending();
      FlushOut();
      if (OutPending() == before || hungUp_) break;
    }
    wroteSinceStatus_ = true;
    return hungUp_ ? count : accepted;
  }

  void Compact() {
    size_t n = OutPending();
    if (n && outPos_) std::memmove(out_.data(), out_.data() + outPos_, n);
    outPos_ = 0;
    outLen_ = n;
  }

  bool Carrier() {
    if (hungUp_ || HangupSignalled()) return false;
    if (!modemControl_) return true;
    int64_t now = CoarseMs();
    if (now - dcdCheckedMs_ >= 20) {
      int bits = 0;
      if (ioctl(rfd_, TIOCMGET, &bits) == 0) lastDcd_ = (bits & TIOCM_CD) != 0;
      dcdCheckedMs_ = now;
    }
    return lastDcd_;
  }

  std::vector<int> TerminalFds() const {
    std::vector<int> fds;
    if (rkind_ == FdKind::kTerminal) fds.push_back(rfd_);
    if (wfd_ != rfd_ && wkind_ == FdKind::kTerminal && !(rkind_ == FdKind::kTerminal && SameTerminal(rfd_, wfd_)))
      fds.push_back(wfd_);
    return fds;
  }

  void NoteHangup() { hungUp_ = true; }

  size_t KernelRead(uint8_t* buffer, size_t maximum) {
    for (;;) {
      ssize_t n = read(rfd_, buffer, maximum);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        NoteHangup();
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) NoteHangup();
      return 0;
    }
  }

  void FillReadAhead() {
    inPos_ = 0;
    inLen_ = ReadData(in_.data(), inCap_);
    if (inLen_ == 0) {
      probeArmed_ = false;
      emptyProbeMs_ = CoarseMs();
    }
  }

  // Status() is asked many times per block on a busy line; an empty read
  // per call would cost more than the data. After one came back empty, the
  // next probe waits for the coarse clock to move (a few ms) unless the
  // clock has slept since, which is when new input is likely.
  bool ProbeDue() const { return probeArmed_ || CoarseMs() != emptyProbeMs_; }

  // Bytes the kernel still holds for the peer; 0 when it cannot say.
  size_t QueuedInKernel() const {
    int n = 0;
    switch (wkind_) {
      case FdKind::kTerminal:
        if (ioctl(wfd_, TIOCOUTQ, &n) != 0) n = 0;
        break;
      case FdKind::kSocket:
        if (ioctl(wfd_, SIOCOUTQ, &n) != 0) n = 0;
        break;
      case FdKind::kPipe:
        if (ioctl(wfd_, FIONREAD, &n) != 0) n = 0;
        break;
      default:
        n = 0;
    }
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  // "Output empty" looks into the kernel for terminals and sockets only;
  // a pipe counts as empty once the layer holds nothing.
  bool KernelQueueEmpty() {
    if (!kernelMaybeQueued_) return true;
    if (wkind_ != FdKind::kTerminal && wkind_ != FdKind::kSocket) return true;
    if (QueuedInKernel() > 0) return false;
    kernelMaybeQueued_ = false;
    return true;
  }

  // What the budget counts: on TCP only the bytes not yet sent,
  // since those in flight are the connection's own business (counting them
  // would cap a long path below its speed); elsewhere all the kernel holds.
  size_t HeldBackInKernel() const {
    if (tcp_) {
      int n = 0;
      if (ioctl(wfd_, SIOCOUTQNSD, &n) != 0) n = 0;
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
    return QueuedInKernel();
  }

  // Only a socket or pipe drains at a pace worth measuring; a terminal's
  // queue is never limited, since tcflush() reaches it.
  bool Budgeted() const { return wkind_ == FdKind::kSocket || wkind_ == FdKind::kPipe; }

  // How much more the kernel may take now. An unlimited line only looks at
  // its queue while a measurement runs (after the kernel refused bytes).
  size_t KernelAllowance() {
    if (!Budgeted() || (!budget_.Limited() && !budget_.Measuring())) return SIZE_MAX;
    const uint64_t before = budget_.Rate();
    size_t allowed = budget_.Look(platform_internal::MonotonicMicros(), HeldBackInKernel());
    if (budget_.Rate() != before) SizeWriteBehind();
    return allowed;
  }

  size_t KernelWrite(const uint8_t* buffer, size_t count) {
    size_t allowed = std::min(count, KernelAllowance());
    heldByBudget_ = allowed < count;
    if (allowed == 0) {
      kernelRefused_ = true;  // gather meanwhile
      return 0;
    }
    for (;;) {
      ssize_t n = wkind_ == FdKind::kSocket ? send(wfd_, buffer, allowed, MSG_NOSIGNAL | MSG_DONTWAIT)
                                            : write(wfd_, buffer, allowed);
      if (n > 0) {
        kernelMaybeQueued_ = true;
        kernelRefused_ = false;
        budget_.Took(static_cast<size_t>(n));
        return static_cast<size_t>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        heldByBudget_ = false;
        kernelRefused_ = true;
        if (Budgeted()) budget_.Refused(platform_internal::MonotonicMicros(), HeldBackInKernel());
        return 0;
      }
      NoteHangup();
      return 0;
    }
  }

  void FlushOut() {
    while (OutPending()) {
      size_t n = KernelWrite(out_.data() + outPos_, OutPending());
      if (n == 0) break;
      if (telnet_) wireEnd_.Sent(out_.data() + outPos_, n);
      outPos_ += n;
    }
    if (!OutPending()) outPos_ = outLen_ = 0;
  }

  // What the session left in the write-behind still goes out, as a FOSSIL
  // driver kept sending after the program ended; a peer that stopped
  // reading cannot hold the exit for long.
  void DrainAtExit() {
    if (hungUp_ || wfd_ < 0) return;
    int64_t lastProgress = CoarseMs();
    while (OutPending() && !hungUp_) {
      size_t before = OutPending();
      FlushOut();
      if (OutPending() != before) lastProgress = CoarseMs();
      if (!OutPending() || CoarseMs() - lastProgress > 500) break;
      pollfd p{wfd_, POLLOUT, 0};
      poll(&p, 1, heldByBudget_ ? budget_.WaitMs() : 50);
    }
  }

  int rfd_;
  int wfd_;
  UniqueFd owned_;
  bool telnet_;
  TelnetDecoder decoder_;
  TelnetWireEnd wireEnd_;  // whether the kernel took an IAC whose second byte is still here
  FdKind rkind_ = FdKind::kOther;
  FdKind wkind_ = FdKind::kOther;
  int rslot_ = -1;
  int wslot_ = -1;
  bool open_ = false;  // set up and not yet restored
  DrainBudget budget_;
  bool modemControl_ = false;
  bool lastDcd_ = false;
  int64_t dcdCheckedMs_ = 0;
  bool hungUp_ = false;
  bool heldByBudget_ = false;
  bool kernelMaybeQueued_ = false;
  bool tcp_ = false;
  bool oneSocket_ = false;  // both directions on one socket (maybe two descriptors)
  bool kernelRefused_ = false;  // the last write found the kernel's queue (or budget) full
  bool wroteSinceStatus_ = false;
  bool probeArmed_ = true;
  int flowBits_ = -1;
  int64_t emptyProbeMs_ = 0;

  std::vector<uint8_t> in_;
  size_t inCap_ = 0;
  size_t inPos_ = 0;
  size_t inLen_ = 0;
  std::vector<uint8_t> out_;
  size_t outCap_ = 0;
  size_t outPos_ = 0;
  size_t outLen_ = 0;
  size_t flushAt_ = 1;
};

// A line whose carrier never came up.
class HungUpLine final : public LinuxLine {
 public:
  int ReadFd() const override { return -1; }
  int WriteFd() const override { return -1; }
  void Restore() override {}
  platform_internal::LineWaitSource* WaitSource() override { return nullptr; }
  uint16_t Status() override { return kStatusOutputRoom | kStatusOutputEmpty; }
  uint8_t ReceiveWait() override { return 0; }
  void SendNoWait(uint8_t) override {}
  size_t ReadBlock(uint8_t*, size_t) override { return 0; }
  size_t WriteBlock(const uint8_t*, size_t count) override { return count; }
  void PurgeOutput() override {}
  void PurgeInput() override {}
  void FlowControl(uint8_t) override {}
  void LowerDtr() override {}
  void Break(bool) override {}
};

}  // namespace

std::unique_ptr<LinuxLine> OpenLinuxLine(uint16_t portNumber, uint32_t lineSpeed, std::string& error) {
  // A write to a line the peer closed is carrier loss, never a fatal signal.
  signal(SIGPIPE, SIG_IGN);
  const std::string name = "VENNICK_COM" + std::to_string(static_cast<unsigned>(portNumber) + 1);
  const char* value = std::getenv(name.c_str());
  LineSource source;
  std::string reason;
  if (!ParseLineSetting(value ? value : "", source, reason)) {
    error = name + "=" + source.text + ": " + reason;
    return nullptr;
  }
  int readFd = 0;
  int writeFd = 1;
  UniqueFd owned;
  switch (source.form) {
    case LineSource::Form::kStdio:
      if (fcntl(0, F_GETFL) < 0 || fcntl(1, F_GETFL) < 0) {
        error = "the line (standard input and output) is not open";
        return nullptr;
      }
      break;
    case LineSource::Form::kFd:
      if (fcntl(source.fd, F_GETFL) < 0) {
        error = name + "=" + source.text + ": descriptor " + std::to_string(source.fd) + " is not open";
        return nullptr;
      }
      readFd = writeFd = source.fd;
      break;
    case LineSource::Form::kDevice: {
      owned.Reset(open(source.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      if (!owned.valid()) {
        error = name + "=" + source.text + ": " + std::strerror(errno);
        return nullptr;
      }
      readFd = writeFd = owned.get();
      break;
    }
  }
  auto line = std::make_unique<LinuxLineImpl>(readFd, writeFd, std::move(owned), lineSpeed, source.telnet);
  if (!line->Setup(error)) {
    error = name + ": " + error;
    return nullptr;  // the destructor puts back what Setup changed
  }
  return line;
}

std::unique_ptr<LinuxLine> MakeHungUpLine() { return std::make_unique<HungUpLine>(); }

}  // namespace vn
