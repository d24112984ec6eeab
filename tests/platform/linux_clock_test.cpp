// The Linux tick clock: its readings agree with each other and with the
// local time, and Idle() sleeps in poll() but wakes for what it watches.
// Waits here are short real ones; a wait that fails to wake shows as a
// tick count near the full timeout, not as a hang.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux_clock.h"
#include "platform/linux_line.h"
#include "platform/signals.h"

namespace vn {
namespace {

uint32_t TicksBetween(uint32_t from, uint32_t to) { return to >= from ? to - from : to + kTicksWrap - from; }

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::unique_ptr<LinuxLine> LineOn(int fd) {
  setenv("VENNICK_COM1", ("fd:" + std::to_string(fd)).c_str(), 1);
  std::string error;
  auto line = OpenLinuxLine(0, 65535, error);
  unsetenv("VENNICK_COM1");
  return line;
}

struct SocketPair {
  int a = -1;
  int b = -1;
  SocketPair() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    a = sv[0];
    b = sv[1];
  }
  ~SocketPair() {
    close(a);
    close(b);
  }
};

TEST(LinuxClock, TicksAndDateAgreeWithTheLocalTime) {
  auto clock = MakeLinuxClock();
  time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  DosClockReading now = clock->Now();
  uint32_t ticks = clock->Ticks();
  ASSERT_LE(ticks, kTicksWrap);
  // Skip the few seconds around midnight, where the two may fall on
  // different days.
  int secondOfDay = now.hour * 3600 + now.minute * 60 + now.second;
  if (secondOfDay < 5 || secondOfDay > 86395) GTEST_SKIP() << "too close to midnight";
  EXPECT_EQ(now.year, local.tm_year + 1900);
  EXPECT_EQ(now.month, local.tm_mon + 1);
  EXPECT_EQ(now.day, local.tm_mday);
  EXPECT_EQ(now.dayOfWeek, local.tm_wday);
  int localSecond = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  EXPECT_LE(std::abs(secondOfDay - localSecond), 2);
  EXPECT_LT(now.hundredths, 100);
  // The tick count is the time of day at 18.2065 a second.
  double fromNow = (secondOfDay + now.hundredths / 100.0) * kTicksPerSecond;
  EXPECT_NEAR(static_cast<double>(ticks), fromNow, 3.0);
}

TEST(LinuxClock, TicksNeverGoBackWithinADay) {
  auto clock = MakeLinuxClock();
  uint32_t last = clock->Ticks();
  for (int i = 0; i < 1000; ++i) {
    uint32_t t = clock->Ticks();
    EXPECT_LT(TicksBetween(last, t), 10u);
    last = t;
  }
}

TEST(LinuxClock, IdleWakesWhenTheLineGetsInput) {
  SocketPair sp;
  auto line = LineOn(sp.a);
  ASSERT_NE(line, nullptr);
  auto clock = MakeLinuxClock();
  clock->WatchLine(*line);
  std::thread peer([&] {
    usleep(30000);
    (void)!write(sp.b, "k", 1);
  });
  uint32_t start = clock->Ticks();
  clock->Idle(200, WaitSet{.lineInput = true});  // 11 s if nothing woke it
  uint32_t slept = TicksBetween(start, clock->Ticks());
  peer.join();
  EXPECT_LT(slept, 100u);
  EXPECT_TRUE(line->Status() & kStatusInputWaiting);
}

TEST(LinuxClock, IdleReturnsAtOnceWhenTheReadAheadHoldsInput) {
  SocketPair sp;
  auto line = LineOn(sp.a);
  ASSERT_NE(line, nullptr);
  ASSERT_EQ(write(sp.b, "ab", 2), 2);
  pollfd p{line->ReadFd(), POLLIN, 0};
  poll(&p, 1, 2000);
  ASSERT_TRUE(line->Status() & kStatusInputWaiting);
  line->ReceiveWait();  // 'b' stays in the layer: the kernel has nothing
  auto clock = MakeLinuxClock();
  clock->WatchLine(*line);
  uint32_t start = clock->Ticks();
  clock->Idle(200, WaitSet{.lineInput = true});
  EXPECT_LT(TicksBetween(start, clock->Ticks()), 100u);
  EXPECT_EQ(line->ReceiveWait(), 'b');
}

TEST(LinuxClock, IdleSendsWhatTheLayerHoldsBeforeSleeping) {
  SocketPair sp;
  auto line = LineOn(sp.a);
  ASSERT_NE(line, nullptr);
  const uint8_t ask[] = {'?', '?'};
  ASSERT_EQ(line->WriteBlock(ask, 2), 2u);  // gathered, not yet written
  auto clock = MakeLinuxClock();
  clock->WatchLine(*line);
  std::thread peer([&] {
    char buffer[2];
    pollfd p{sp.b, POLLIN, 0};
    if (poll(&p, 1, 5000) > 0 && read(sp.b, buffer, 2) > 0) (void)!write(sp.b, "!", 1);
  });
  uint32_t start = clock->Ticks();
  clock->Idle(200, WaitSet{.lineInput = true});
  uint32_t slept = TicksBetween(start, clock->Ticks());
  peer.join();
  EXPECT_LT(slept, 100u);
  EXPECT_TRUE(line->Status() & kStatusInputWaiting);
}

// The clock waits on the line it was given, not on whichever open line
// happens to use the same descriptor numbers: here an earlier line on the
// same socket holds nothing, and the watched one's gathered bytes must
// still be handed to the kernel before the sleep.
TEST(LinuxClock, IdlePumpsTheLineItWatchesAmongLinesOnTheSameDescriptor) {
  SocketPair sp;
  auto earlier = LineOn(sp.a);
  ASSERT_NE(earlier, nullptr);
  auto line = LineOn(sp.a);
  ASSERT_NE(line, nullptr);
  const uint8_t ask[] = {'?', '?'};
  ASSERT_EQ(line->WriteBlock(ask, 2), 2u);  // gathered, not yet written
  auto clock = MakeLinuxClock();
  clock->WatchLine(*line);
  clock->Idle(1, WaitSet{.lineInput = true});
  char buffer[4];
  EXPECT_EQ(recv(sp.b, buffer, sizeof buffer, MSG_DONTWAIT), 2);
}

TEST(LinuxClock, WaitForInputStillMovesOutputTheKernelCouldNotTakeYet) {
  // The layer holds more than the kernel took; the peer answers only once
  // it has all of it, while we wait for that answer alone.
  SocketPair sp;
  auto line = LineOn(sp.a);
  ASSERT_NE(line, nullptr);
  std::vector<uint8_t> block(64 * 1024, 2);
  size_t total = 0;
  for (size_t k = 1; k;) total += (k = line->WriteBlock(block.data(), block.size()));
  std::thread peer([&] {
    std::vector<char> buffer(1 << 16);
    size_t got = 0;
    while (got < total) {
      ssize_t n = read(sp.b, buffer.data(), buffer.size());
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    (void)!write(sp.b, "!", 1);
  });
  auto clock = MakeLinuxClock();
  clock->WatchLine(*line);
  uint32_t start = clock->Ticks();
  while (!(line->Status() & kStatusInputWaiting) && TicksBetween(start, clock->Ticks()) < 200) {
    clock->Idle(200, WaitSet{.lineInput = true});
  }
  uint32_t waited = TicksBetween(start, clock->Ticks());
  shutdown(sp.b, SHUT_RDWR);
  peer.join();
  EXPECT_LT(waited, 100u);
  EXPECT_TRUE(line->Status() & kStatusInputWaiting);
}

TEST(LinuxClock, IdleHookCapsTheSleep) {
  auto clock = MakeLinuxClock();
  int calls = 0;
  clock->SetIdleHook([&] {
    ++calls;
    return 0;
  });
  uint32_t start = clock->Ticks();
  clock->Idle(200, WaitSet{});
  EXPECT_LT(TicksBetween(start, clock->Ticks()), 100u);
  EXPECT_EQ(calls, 1);
}

TEST(LinuxClock, IdleWakesForTheKeyboard) {
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  auto clock = MakeLinuxClock();
  clock->WatchKeyboard(keys[0]);
  ASSERT_EQ(write(keys[1], "\x1b", 1), 1);
  uint32_t start = clock->Ticks();
  clock->Idle(200, WaitSet{.keyboard = true});
  EXPECT_LT(TicksBetween(start, clock->Ticks()), 100u);
  close(keys[0]);
  close(keys[1]);
}

TEST(LinuxClock, WaitingOnASilentLineCostsNoCpu) {
  // Half a second of the loops a session runs while nothing happens:
  // waiting for input, and waiting for output that the peer never reads to
  // drain (no poll event exists for that).
  SocketPair sp;
  auto line = LineOn(sp.a);
  ASSERT_NE(line, nullptr);
  std::vector<uint8_t> block(64 * 1024, 1);
  while (line->WriteBlock(block.data(), block.size()) > 0) {
  }
  auto clock = MakeLinuxClock();
  clock->WatchLine(*line);
  double cpu = CpuSeconds();
  // First with the layer's own buffer full, then with only the kernel's
  // queue left after a purge.
  for (int round = 0; round < 2; ++round) {
    uint32_t start = clock->Ticks();
    while (TicksBetween(start, clock->Ticks()) < 5) {
      if (line->Status() & kStatusOutputEmpty) break;
      clock->Idle(2, WaitSet{.lineInput = true, .lineOutput = true});
    }
    EXPECT_FALSE(line->Status() & kStatusOutputEmpty) << round;
    line->PurgeOutput();
  }
  EXPECT_LT(CpuSeconds() - cpu, 0.1);
}

TEST(LinuxClock, SignalEndsTheSleep) {
  pid_t pid = fork();
  if (pid == 0) {
    InstallSignalHandlers();
    auto clock = MakeLinuxClock();
    std::thread t([] {
      usleep(30000);
      kill(getpid(), SIGTERM);
    });
    uint32_t start = clock->Ticks();
    clock->Idle(200, WaitSet{});
    uint32_t slept = TicksBetween(start, clock->Ticks());
    t.join();
    _exit(slept < 100 && TakeEscapeSignal() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vn
