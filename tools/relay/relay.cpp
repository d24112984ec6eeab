// The relay loop: one poll() over both descriptors and a stop pipe. Each
// direction holds a small buffer (50 ms of line time when the speed is
// limited, so that the relay itself does not hide bytes a purge should have
// reached) and a send schedule: a byte may leave once its 10 bit times have
// passed since the one before, with at most 10 ms of credit after a pause,
// and, with a delay, not before its delay has passed since it was read (the
// buffer then also holds what the line carries during the delay).
// Faults apply to the bytes as read; telnet framing then encodes or decodes
// them, so a buffer may grow past its size by what encoding adds. A stall
// or a hang-up lands on an exact count of delivered bytes: a write never
// goes past it.
#include "relay/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vn::test {
namespace {

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct SplitMix {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

constexpr uint8_t kIac = 0xFF;
constexpr uint8_t kSe = 0xF0;
constexpr uint8_t kSb = 0xFA;
constexpr uint8_t kWill = 0xFB;

struct Direction {
  int src = -1;
  int dst = -1;
  RelayFaults faults;
  SplitMix rng{1};
  std::vector<uint8_t> buf;
  std::vector<int64_t> stamp;  // with a delay: when each held byte was read
  int64_t readAt = 0;          // the stamp of the bytes being put now
  int64_t delayNs = 0;
  size_t cap = 0;  // read no more while this much is pending
  size_t pos = 0;
  size_t len = 0;
  int64_t perByteNs = 0;  // 0: no speed limit
  int64_t burstNs = 0;
  int64_t due = 0;
  int64_t quietSince = 0;  // last byte read or command injected
  enum class Stall : uint8_t { kNo, kNow, kOver } stall = Stall::kNo;
  int64_t stallEnd = 0;  // 0: for good
  bool srcGone = false;  // its source hung up while the line is held
  bool StalledForGood() const { return stall == Stall::kNow && stallEnd == 0; }
  // kDecode: where in a command the bytes read so far end.
  enum class In : uint8_t { kData, kIac, kOption, kSub, kSubIac } in = In::kData;
  size_t Pending() const { return len - pos; }
  // How many of the held bytes have waited out their delay by `now`.
  size_t Due(int64_t now) const {
    if (!delayNs) return Pending();
    auto first = stamp.begin() + static_cast<std::ptrdiff_t>(pos);
    auto last = stamp.begin() + static_cast<std::ptrdiff_t>(len);
    return static_cast<size_t>(std::upper_bound(first, last, now - delayNs) - first);
  }
  // When the first held byte may leave as far as its delay goes.
  int64_t FirstDue() const { return delayNs ? stamp[pos] + delayNs : 0; }
  void Put(uint8_t byte) {
    if (len == buf.size()) {
      if (pos) {
        std::copy(buf.begin() + static_cast<std::ptrdiff_t>(pos), buf.begin() + static_cast<std::ptrdiff_t>(len),
                  buf.begin());
        if (delayNs)
          std::copy(stamp.begin() + static_cast<std::ptrdiff_t>(pos), stamp.begin() + static_cast<std::ptrdiff_t>(len),
                    stamp.begin());
        len -= pos;
        pos = 0;
      }
      if (len == buf.size()) {
        buf.resize(buf.size() * 2);
        if (delayNs) stamp.resize(buf.size());
      }
    }
    if (delayNs) stamp[len] = readAt;
    buf[len++] = byte;
  }
  // What the caller's client might send between two data bytes.
  void PutCommand() {
    static const uint8_t kTwoByte[] = {0xF1, 0xF6, 0xF9, 0xF2};  // NOP, AYT, GA, DM
    switch (rng.Next() % 4) {
      case 0:
        Put(kIac);
        Put(kTwoByte[rng.Next() % 4]);
        break;
      case 1:
      case 2:
        Put(kIac);
        Put(static_cast<uint8_t>(kWill + rng.Next() % 4));  // WILL, WONT, DO, DONT
        Put(static_cast<uint8_t>(rng.Next()));              // any option, FFh included
        break;
      default: {
        // A window size (NAWS, each value possibly FFh, doubled) or a
        // terminal type.
        Put(kIac);
        Put(kSb);
        if (rng.Next() % 2) {
          Put(31);
          for (int i = 0; i < 4; ++i) {
            uint8_t v = rng.Next() % 3 ? static_cast<uint8_t>(rng.Next()) : kIac;
            Put(v);
            if (v == kIac) Put(kIac);
          }
        } else {
          Put(24);
          Put(0);
          for (char c : {'A', 'N', 'S', 'I'}) Put(static_cast<uint8_t>(c));
        }
        Put(kIac);
        Put(kSe);
      }
    }
  }
  // Frames one byte read from the source.
  void Frame(uint8_t byte, std::atomic<uint64_t>& commands) {
    switch (faults.telnet) {
      case TelnetFraming::kNone:
        Put(byte);
        return;
      case TelnetFraming::kEncode:
        if (faults.commandOneIn && rng.Next() % faults.commandOneIn == 0) {
          PutCommand();
          commands.fetch_add(1);
        }
        Put(byte);
        if (byte == kIac) Put(kIac);
        return;
      case TelnetFraming::kDecode:
        switch (in) {
          case In::kData:
            if (byte == kIac) {
              in = In::kIac;
            } else {
              Put(byte);
            }
            return;
          case In::kIac:
            if (byte == kIac) {
              Put(kIac);
              in = In::kData;
            } else if (byte == kSb) {
              in = In::kSub;
            } else {
              in = byte >= kWill ? In::kOption : In::kData;
            }
            return;
          case In::kOption:
            in = In::kData;
            return;
          case In::kSub:
            if (byte == kIac) in = In::kSubIac;
            return;
          case In::kSubIac:
            in = byte == kSe ? In::kData : In::kSub;
            return;
        }
    }
  }
};

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

Relay::Relay(int fdA, int fdB, RelayFaults aToB, RelayFaults bToA) : fds_{fdA, fdB}, faults_{aToB, bToA} {
  if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) stopPipe_[0] = stopPipe_[1] = -1;
}

Relay::~Relay() {
  Stop();
  if (!done_.load()) {
    // Never ran: the descriptors are still ours to close.
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
    done_ = true;
  }
  if (stopPipe_[0] >= 0) close(stopPipe_[0]);
  if (stopPipe_[1] >= 0) close(stopPipe_[1]);
}

void Relay::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Relay::Stop() {
  if (stopPipe_[1] >= 0) {
    char byte = 0;
    (void)!write(stopPipe_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
}

bool Relay::Wait(int timeoutMs) {
  int64_t end = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  while (!done_.load()) {
    if (NowNs() >= end) return false;
    usleep(2000);
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

RelayCounts Relay::Counts() const {
  RelayCounts c;
  c.aToB = delivered_[0].load();
  c.bToA = delivered_[1].load();
  c.corrupted = corrupted_.load();
  c.dropped = dropped_.load();
  c.commands = commands_.load();
  c.stalled = stalled_.load();
  c.hungUp = hungUp_.load();
  return c;
}

void Relay::Run() {
  Direction dir[2];
  for (int i = 0; i < 2; ++i) {
    Direction& d = dir[i];
    d.src = fds_[i];
    d.dst = fds_[1 - i];
    d.faults = faults_[i];
    d.rng.state = faults_[i].seed * 2 + static_cast<uint64_t>(i);
    size_t cap = 64 * 1024;
    if (d.faults.bitsPerSecond) {
      d.perByteNs = 10LL * 1000000000 / d.faults.bitsPerSecond;
      d.burstNs = 10 * 1000000;
      cap = std::max<size_t>(16, d.faults.bitsPerSecond / 10 / 20);
    }
    if (d.faults.bufferBytes) cap = d.faults.bufferBytes;
    if (d.faults.delayMs) {
      d.delayNs = static_cast<int64_t>(d.faults.delayMs) * 1000000;
      // What the line carries while a byte is under way (a window's worth
      // on a fast line).
      cap += d.faults.bitsPerSecond ? static_cast<size_t>(d.faults.bitsPerSecond) / 10 * d.faults.delayMs / 1000
                                    : 256 * 1024;
      d.stamp.resize(cap);
    }
    d.cap = cap;
    d.buf.resize(cap);
    d.due = NowNs();
    d.quietSince = d.due;
    SetNonBlocking(d.src);
  }

  // -1 while both sides are up; else the direction still delivering what
  // it holds after its source hung up (2: nothing left to deliver).
  int closing = -1;
  for (;;) {
    if (closing >= 0 && (closing == 2 || dir[closing].Pending() == 0)) break;
    int64_t now = NowNs();
    bool drop = false;
    for (int i = 0; i < 2; ++i) {
      Direction& d = dir[i];
      uint64_t delivered = delivered_[i].load();
      if (delivered >= d.faults.hangUpAfter) drop = true;
      if (d.stall == Direction::Stall::kNo && delivered >= d.faults.stallAfter) {
        d.stall = Direction::Stall::kNow;
        d.stallEnd = d.faults.stallMs ? now + static_cast<int64_t>(d.faults.stallMs) * 1000000 : 0;
        stalled_ = true;
      }
      if (d.stall == Direction::Stall::kNow && d.stallEnd && now >= d.stallEnd) d.stall = Direction::Stall::kOver;
    }
    if (drop) {
      hungUp_ = true;
      break;
    }
    pollfd fds[5];
    int who[5];  // 0/1: read side of direction; 2/3: write side; 4: stop; 5/6: hang-up watch of a stalled source
    int n = 0;
    int timeout = -1;
    auto wake = [&](int64_t at) {
      int ms = static_cast<int>((at - now + 999999) / 1000000);
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    };
    if (stopPipe_[0] >= 0) {
      fds[n] = pollfd{stopPipe_[0], POLLIN, 0};
      who[n++] = 4;
    }
    for (int i = 0; i < 2; ++i) {
      Direction& d = dir[i];
      if (closing >= 0 && closing != i) continue;
      if (d.stall == Direction::Stall::kNow) {
        // Nothing read, nothing written; in a stall for good, a hang-up of
        // the source is noticed (poll reports it whatever is asked for).
        if (closing < 0 && !d.stallEnd) {
          fds[n] = pollfd{d.src, 0, 0};
          who[n++] = 5 + i;
        }
        if (d.stallEnd) wake(d.stallEnd);
        continue;
      }
      if (closing < 0 && !d.srcGone && d.Pending() < d.cap) {
        fds[n] = pollfd{d.src, POLLIN, 0};
        who[n++] = i;
      }
      if (closing < 0 && !d.srcGone && d.faults.telnet == TelnetFraming::kEncode && d.faults.idleCommandMs &&
          !d.Pending()) {
        int64_t at = d.quietSince + static_cast<int64_t>(d.faults.idleCommandMs) * 1000000;
        if (now >= at) {
          d.readAt = now;
          d.PutCommand();
          commands_.fetch_add(1);
          d.quietSince = now;
        } else {
          wake(at);
        }
      }
      if (d.Pending()) {
        int64_t at = std::max(d.perByteNs ? d.due : 0, d.FirstDue());
        if (now < at) {
          wake(at);
        } else {
          fds[n] = pollfd{d.dst, POLLOUT, 0};
          who[n++] = 2 + i;
        }
      }
    }
    int r = poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) break;
    bool stop = false;
    now = NowNs();
    for (int k = 0; k < n && r > 0; ++k) {
      if (!fds[k].revents) continue;
      if (who[k] == 4) {
        stop = true;
        break;
      }
      if (who[k] >= 5) {
        if (fds[k].revents & (POLLHUP | POLLERR)) {
          // The stalled side went away: nothing it held will be read now.
          closing = 2;
          break;
        }
        continue;
      }
      if (who[k] < 2) {
        Direction& d = dir[who[k]];
        uint8_t scratch[64 * 1024];
        ssize_t got = read(d.src, scratch, std::min(sizeof scratch, d.cap - d.Pending()));
        if (got > 0) {
          d.quietSince = now;
          d.readAt = now;
          for (size_t j = 0; j < static_cast<size_t>(got); ++j) {
            uint8_t byte = scratch[j];
            if (d.faults.dropOneIn && d.rng.Next() % d.faults.dropOneIn == 0) {
              dropped_.fetch_add(1);
              continue;
            }
            if (d.faults.corruptOneIn && d.rng.Next() % d.faults.corruptOneIn == 0) {
              byte ^= static_cast<uint8_t>(1 + d.rng.Next() % 255);
              corrupted_.fetch_add(1);
            }
            d.Frame(byte, commands_);
          }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          if (dir[1 - who[k]].StalledForGood()) {
            // A frozen caller's connection stays open: the side that still
            // talks gets what is on its way and then silence.
            d.srcGone = true;
            continue;
          }
          // This side hung up: deliver what it sent, drop the other way.
          closing = who[k];
          dir[1 - closing].pos = dir[1 - closing].len = 0;
        }
      } else {
        int i = who[k] - 2;
        Direction& d = dir[i];
        if (closing >= 0 && closing != i) continue;
        size_t allowed = d.Due(now);
        if (d.perByteNs) {
          if (d.due < now - d.burstNs) d.due = now - d.burstNs;
          size_t byTime = static_cast<size_t>((now - d.due) / d.perByteNs) + 1;
          allowed = std::min(allowed, byTime);
        }
        // A stall or a hang-up lands exactly on its count.
        uint64_t delivered = delivered_[i].load();
        if (d.stall == Direction::Stall::kNo && d.faults.stallAfter > delivered)
          allowed = static_cast<size_t>(std::min<uint64_t>(allowed, d.faults.stallAfter - delivered));
        if (d.faults.hangUpAfter != RelayFaults::kNever && d.faults.hangUpAfter > delivered)
          allowed = static_cast<size_t>(std::min<uint64_t>(allowed, d.faults.hangUpAfter - delivered));
        if (allowed == 0) continue;
        ssize_t put = send(d.dst, d.buf.data() + d.pos, allowed, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && errno == ENOTSOCK) put = write(d.dst, d.buf.data() + d.pos, allowed);
        if (put > 0) {
          d.pos += static_cast<size_t>(put);
          if (d.pos == d.len) d.pos = d.len = 0;
          delivered_[i].fetch_add(static_cast<uint64_t>(put));
          if (d.perByteNs) d.due += put * d.perByteNs;
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
          // The receiving side is gone: nothing more can be delivered.
          closing = 2;
        }
      }
    }
    if (stop) break;
  }
  for (int fd : fds_) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
  fds_[0] = fds_[1] = -1;
  done_ = true;
}

}  // namespace vn::test
