// The test relay: bytes pass unchanged when no fault is asked for, faults
// repeat exactly for a seed, and a hang-up on one side reaches the other
// after what was already on its way.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/peer.h"
#include "support/relay.h"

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
