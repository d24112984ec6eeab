// The test relay: bytes pass unchanged when no fault is asked for (and
// when the line only delays, buffers little or pauses), faults repeat
// exactly for a seed, a hang-up on one side reaches the other after what
// was already on its way, a delay holds one way only, and a stall or a
// hang-up asked for lands on its exact byte count.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "support/peer.h"
#include "relay/relay.h"

namespace vn::test {
namespace {

struct Ends {
  int a = -1;  // our end towards the relay's A side
  int b = -1;  // our end towards the relay's B side
  std::unique_ptr<Relay> relay;
};

Ends Make(RelayFaults aToB = {}, RelayFaults bToA = {}) {
  int x[2];
  int y[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, x);
  socketpair(AF_UNIX, SOCK_STREAM, 0, y);
  Ends e;
  e.a = x[0];
  e.b = y[0];
  e.relay = std::make_unique<Relay>(x[1], y[1], aToB, bToA);
  e.relay->Start();
  return e;
}

// Reads until end of file (or nothing for two seconds).
std::string ReadToEnd(int fd) {
  std::string got;
  char buffer[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Sends `data` from A, closes A, and returns what reached B.
std::string PassThrough(const std::string& data, RelayFaults faults, RelayCounts* counts = nullptr) {
  Ends e = Make(faults);
  std::string got;
  size_t sent = 0;
  fcntl(e.a, F_SETFL, O_NONBLOCK);
  while (sent < data.size()) {
    ssize_t n = write(e.a, data.data() + sent, data.size() - sent);
    if (n > 0) sent += static_cast<size_t>(n);
    char buffer[8192];
    pollfd p{e.b, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      ssize_t k = read(e.b, buffer, sizeof buffer);
      if (k > 0) got.append(buffer, static_cast<size_t>(k));
    }
  }
  close(e.a);
  got += ReadToEnd(e.b);
  e.relay->Wait(2000);
  if (counts) *counts = e.relay->Counts();
  close(e.b);
  return got;
}

TEST(Relay, CleanLineDeliversEveryByteAndCountsThem) {
  const std::string data = PatternBytes(300000, 3);
  RelayCounts c;
  EXPECT_TRUE(PassThrough(data, {}, &c) == data);
  EXPECT_EQ(c.aToB, data.size());
  EXPECT_EQ(c.corrupted, 0u);
  EXPECT_EQ(c.dropped, 0u);
}

TEST(Relay, FaultsRepeatExactlyForASeed) {
  const std::string data = PatternBytes(100000, 4);
  RelayFaults f;
  f.corruptOneIn = 1000;
  f.dropOneIn = 3000;
  f.seed = 9;
  RelayCounts c1, c2;
  std::string first = PassThrough(data, f, &c1);
  std::string second = PassThrough(data, f, &c2);
  EXPECT_TRUE(first == second);
  EXPECT_EQ(c1.corrupted, c2.corrupted);
  EXPECT_EQ(c1.dropped, c2.dropped);
  // About one in a thousand, one in three thousand.
  EXPECT_GT(c1.corrupted, 50u);
  EXPECT_LT(c1.corrupted, 200u);
  EXPECT_GT(c1.dropped, 10u);
  EXPECT_LT(c1.dropped, 80u);
  EXPECT_EQ(first.size(), data.size() - c1.dropped);
  f.seed = 10;
  EXPECT_FALSE(PassThrough(data, f) == first);
}

TEST(Relay, HangUpReachesTheOtherSideAfterThePendingBytes) {
  RelayFaults slow;
  slow.bitsPerSecond = 100000;  // 10,000 bytes a second: still on its way at the hang-up
  Ends e = Make(slow);
  const std::string data = PatternBytes(3000, 5);
  ASSERT_EQ(write(e.a, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(e.a);
  EXPECT_TRUE(ReadToEnd(e.b) == data);
  EXPECT_TRUE(e.relay->Wait(2000));
  // The far side sees the line gone both ways.
  EXPECT_LT(send(e.b, "x", 1, MSG_NOSIGNAL), 0);
  close(e.b);
}

// Lines that only slow or pause the bytes still deliver all of them, in
// order.
struct IntactCase {
  const char* name;
  RelayFaults faults;
};

class RelayIntact : public testing::TestWithParam<IntactCase> {};

TEST_P(RelayIntact, EveryByteArrivesInOrder) {
  const std::string data = PatternBytes(200000, 6);
  RelayCounts c;
  EXPECT_TRUE(PassThrough(data, GetParam().faults, &c) == data);
  EXPECT_EQ(c.aToB, data.size());
  EXPECT_FALSE(c.hungUp);
}

RelayFaults Delayed(uint32_t ms, uint32_t bps = 0) {
  RelayFaults f;
  f.delayMs = ms;
  f.bitsPerSecond = bps;
  return f;
}
RelayFaults SmallBuffer(uint32_t bytes) {
  RelayFaults f;
  f.bufferBytes = bytes;
  return f;
}
RelayFaults PausedAfter(uint64_t bytes, uint32_t ms) {
  RelayFaults f;
  f.stallAfter = bytes;
  f.stallMs = ms;
  return f;
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayIntact,
                         testing::Values(IntactCase{"Delay", Delayed(30)},
                                         IntactCase{"DelayAtASpeed", Delayed(20, 4000000)},
                                         IntactCase{"TinyBuffer", SmallBuffer(16)},
                                         IntactCase{"PauseAtStart", PausedAfter(0, 100)},
                                         IntactCase{"PauseMidway", PausedAfter(77777, 150)}),
                         [](const testing::TestParamInfo<IntactCase>& i) { return std::string(i.param.name); });

// Reads from fd until `want` bytes came (or nothing for two seconds).
std::string ReadBytes(int fd, size_t want) {
  std::string got;
  char buffer[8192];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, want - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

TEST(Relay, DelayHoldsOneWayOnly) {
  // A long delay towards B, none back: B's answer reaches A while A's byte
  // is still on its way.
  Ends e = Make(Delayed(1500));
  ASSERT_EQ(write(e.a, "x", 1), 1);
  ASSERT_EQ(write(e.b, "y", 1), 1);
  EXPECT_EQ(ReadBytes(e.a, 1), "y");
  EXPECT_FALSE(Readable(e.b, 0));
  EXPECT_EQ(ReadBytes(e.b, 1), "x");
  e.relay->Stop();
  close(e.a);
  close(e.b);
}

TEST(Relay, StallForGoodDeliversExactlyItsCountAndKeepsTheLineUp) {
  Ends e = Make(PausedAfter(1000, 0));
  const std::string data = PatternBytes(3000, 7);
  ASSERT_EQ(write(e.a, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(ReadBytes(e.b, 1000) == data.substr(0, 1000));
  EXPECT_FALSE(Readable(e.b, 300));
  // Nothing is read from A any more: its writes soon block.
  fcntl(e.a, F_SETFL, O_NONBLOCK);
  const std::string more = PatternBytes(64 * 1024, 8);
  ssize_t n = 0;
  for (int i = 0; i < 1000; ++i) {
    n = write(e.a, more.data(), more.size());
    if (n < 0) break;
  }
  EXPECT_LT(n, 0);
  EXPECT_EQ(errno, EAGAIN);
  // B going away does not reach A: the frozen caller's line stays open.
  close(e.b);
  EXPECT_FALSE(Readable(e.a, 300));
  EXPECT_FALSE(e.relay->Done());
  EXPECT_TRUE(e.relay->Counts().stalled);
  // A going away ends the relay.
  close(e.a);
  EXPECT_TRUE(e.relay->Wait(2000));
}

TEST(Relay, HangUpLandsOnItsCountAndClosesBothSides) {
  RelayFaults f;
  f.hangUpAfter = 1000;
  Ends e = Make(f);
  const std::string data = PatternBytes(3000, 9);
  ASSERT_EQ(write(e.a, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(ReadToEnd(e.b) == data.substr(0, 1000));
  EXPECT_TRUE(e.relay->Wait(2000));
  EXPECT_TRUE(e.relay->Counts().hungUp);
  char c;
  EXPECT_EQ(read(e.a, &c, 1), 0);
  close(e.a);
  close(e.b);
}

TEST(Relay, StopEndsAStuckLine) {
  Ends e = Make();
  e.relay->Stop();
  EXPECT_TRUE(e.relay->Done());
  char c;
  pollfd p{e.a, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, 2000), 0);
  EXPECT_EQ(read(e.a, &c, 1), 0);
  close(e.a);
  close(e.b);
}

}  // namespace
}  // namespace vn::test
