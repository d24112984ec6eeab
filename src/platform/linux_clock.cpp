// The BIOS tick count and the DOS clock on Linux, and the one place the
// program sleeps.
//
// Ticks and the date come from CLOCK_MONOTONIC anchored once, at start, to
// the local time of day: a wall-clock step (NTP, the operator) can neither
// stretch nor cut a wait, and ticks and date never disagree. The day is
// taken as 86400 seconds from the anchor on, so a daylight-saving change
// during a session moves neither.
//
// Idle() blocks in poll() on what the wait watches, with the deadline as
// timeout (rounded up to whole milliseconds, so a wait never ends a poll
// early). The line tells it what can be waited for: a line whose pending
// output is held back by its own budget, or whose kernel queue is draining,
// has no poll event for that, so the sleep is capped instead.
#include "platform/linux_clock.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include "console/calendar.h"
#include "platform/linux_line.h"
#include "platform/platform_internal.h"
#include "platform/signals.h"

namespace vn {
namespace {

constexpr int64_t kMicrosPerDay = 86400LL * 1000000;

using platform_internal::MonotonicMicros;

// Back from days since 1970-01-01 (see DaysFromCivil) to a proleptic
// Gregorian date.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

class LinuxClockImpl final : public LinuxClock {
 public:
  LinuxClockImpl() {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    anchorMono_ = MonotonicMicros();
    time_t seconds = wall.tv_sec;
    tm local{};
    localtime_r(&seconds, &local);
    anchorDay_ = DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                               static_cast<unsigned>(local.tm_mday));
    int second = std::min(local.tm_sec, 59);  // a leap second stays in its minute
    anchorTimeOfDay_ = (static_cast<int64_t>(local.tm_hour) * 3600 + local.tm_min * 60 + second) * 1000000 +
                       wall.tv_nsec / 1000;
  }

  uint32_t Ticks() override {
    int64_t day = 0;
    int64_t micros = 0;
    Split(day, micros);
    return TicksOf(micros);
  }

  DosClockReading Now() override {
    int64_t day = 0;
    int64_t micros = 0;
    Split(day, micros);
    DosClockReading r;
    int64_t year = 0;
    unsigned month = 1;
    unsigned mday = 1;
    CivilFromDays(day, year, month, mday);
    r.year = static_cast<uint16_t>(year);
    r.month = static_cast<uint8_t>(month);
    r.day = static_cast<uint8_t>(mday);
    // 1970-01-01 was a Thursday.
    r.dayOfWeek = static_cast<uint8_t>(((day % 7) + 7 + 4) % 7);
    int64_t seconds = micros / 1000000;
    r.hour = static_cast<uint8_t>(seconds / 3600);
    r.minute = static_cast<uint8_t>(seconds / 60 % 60);
    r.second = static_cast<uint8_t>(seconds % 60);
    r.hundredths = static_cast<uint8_t>(micros / 10000 % 100);
    return r;
  }

  void Idle(uint32_t ticks, WaitSet what) override {
    int timeout = 0;
    if (ticks > 0) {
      double ms = std::ceil(static_cast<double>(ticks) * 1000.0 / kTicksPerSecond);
      timeout = ms > 86400000.0 ? 86400000 : static_cast<int>(ms);
    }
    if (hook_) {
      int cap = hook_();
      if (cap >= 0) timeout = std::min(timeout, cap);
    }

    pollfd fds[5];
    int count = 0;
    int wake = platform_internal::SignalWakeFd();
    if (wake >= 0) fds[count++] = pollfd{wake, POLLIN, 0};

    const int lineRead = line_ ? line_->ReadFd() : -1;
    const int lineWrite = line_ ? line_->WriteFd() : -1;
    platform_internal::LineWaitSource* line = line_ ? line_->WaitSource() : nullptr;
    // Whatever the wait is for, output the layer still holds must be on its
    // way before we sleep, and what the kernel could not take yet must be
    // watched too: the peer may be waiting for it before it answers.
    platform_internal::LineWait held;
    if (line) held = line->Pump();

    auto add = [&](int fd, const platform_internal::LineWait& w) {
      if (w.ready) timeout = 0;
      if (w.skip) return;
      if (w.capMs >= 0) timeout = std::min(timeout, w.capMs);
      if (w.events && fd >= 0) fds[count++] = pollfd{fd, w.events, 0};
    };
    if (what.lineInput && lineRead >= 0) {
      platform_internal::LineWait w;
      if (line) {
        w = line->InputWait();
      } else {
        w.events = POLLIN;
      }
      add(lineRead, w);
    }
    if (what.lineOutput && lineWrite >= 0) {
      platform_internal::LineWait w;
      if (line) {
        w = line->OutputWait();
      } else {
        w.events = POLLOUT;
      }
      add(lineWrite, w);
    } else if (lineWrite >= 0) {
      add(lineWrite, held);
    }
    if (line && (what.lineInput || what.lineOutput)) {
      int cap = line->CarrierPollMs();
      if (cap >= 0) timeout = std::min(timeout, cap);
    }
    if (what.keyboard) {
      if (EscapeSignalPending()) timeout = 0;
      if (keyboard_ >= 0) fds[count++] = pollfd{keyboard_, POLLIN, 0};
    }

    int n = poll(fds, static_cast<nfds_t>(count), timeout);
    if (n > 0 && wake >= 0 && (fds[0].revents & POLLIN)) platform_internal::DrainSignalWake();
  }

  void WatchLine(LinuxLine& line) override { line_ = &line; }
  void WatchKeyboard(int fd) override { keyboard_ = fd; }
  void SetIdleHook(std::function<int()> hook) override { hook_ = std::move(hook); }

 private:
  void Split(int64_t& day, int64_t& micros) const {
    int64_t total = anchorTimeOfDay_ + (MonotonicMicros() - anchorMono_);
    day = anchorDay_ + total / kMicrosPerDay;
    micros = total % kMicrosPerDay;
  }

  static uint32_t TicksOf(int64_t micros) {
    // 18.2065 ticks a second; the day's last 2.6 ticks stay at the top value
    // so the count returns to 0 exactly at midnight.
    int64_t t = micros * 182065 / 10000000000LL;
    return static_cast<uint32_t>(std::min<int64_t>(t, kTicksWrap));
  }

  int64_t anchorMono_ = 0;
  int64_t anchorDay_ = 0;
  int64_t anchorTimeOfDay_ = 0;
  LinuxLine* line_ = nullptr;
  int keyboard_ = -1;
  std::function<int()> hook_;
};

}  // namespace

std::unique_ptr<LinuxClock> MakeLinuxClock() { return std::make_unique<LinuxClockImpl>(); }

int64_t platform_internal::MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace vn
