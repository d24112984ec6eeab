// The relay as the caller's telnet client: towards the host it doubles FFh
// and mixes in commands of its own (while data flows and while the line is
// quiet), and from the host it removes the framing, the same way for the
// same seed.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/telnet_codec.h"
#include "support/peer.h"
#include "relay/relay.h"

namespace vn::test {
namespace {

std::string Decode(const std::string& wire) {
  TelnetDecoder decoder;
  std::string out(wire.size(), '\0');
  out.resize(decoder.Decode(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(),
                            reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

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

// Sends `data` in from side A (pausing halfway for `pauseMs`), closes A and
// returns what reached side B.
std::string Through(const std::string& data, RelayFaults aToB, int pauseMs, RelayCounts* counts) {
  int x[2];
  int y[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, x);
  socketpair(AF_UNIX, SOCK_STREAM, 0, y);
  Relay relay(x[1], y[1], aToB, {});
  relay.Start();
  fcntl(y[0], F_SETFL, O_NONBLOCK);
  std::string got;
  auto drain = [&] {
    char buffer[8192];
    for (ssize_t n; (n = read(y[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  };
  size_t half = data.size() / 2;
  for (size_t sent = 0; sent < data.size();) {
    size_t end = sent < half ? half : data.size();
    ssize_t n = write(x[0], data.data() + sent, end - sent);
    if (n > 0) sent += static_cast<size_t>(n);
    drain();
    if (sent == half && pauseMs) {
      usleep(static_cast<useconds_t>(pauseMs) * 1000);
      pauseMs = 0;
    }
  }
  close(x[0]);
  fcntl(y[0], F_SETFL, 0);
  got += ReadToEnd(y[0]);
  close(y[0]);
  relay.Wait(2000);
  if (counts) *counts = relay.Counts();
  return got;
}

std::string WithFFh(size_t n, uint32_t seed) {
  std::string s = PatternBytes(n, seed);
  for (size_t i = 0; i < n; i += 3) s[i] = '\xFF';
  return s;
}

TEST(TelnetRelay, EncodesWithCommandsThatTheClientsFramingRemoves) {
  const std::string data = WithFFh(200000, 3);
  RelayFaults encode;
  encode.telnet = TelnetFraming::kEncode;
  encode.commandOneIn = 50;
  encode.idleCommandMs = 10;
  encode.seed = 9;
  RelayCounts counts;
  const std::string wire = Through(data, encode, 60, &counts);
  EXPECT_GT(counts.commands, 3000u);
  EXPECT_GT(wire.size(), data.size() + data.size() / 3);
  EXPECT_TRUE(Decode(wire) == data);
  // The same seed injects the same commands (the quiet spell aside).
  encode.idleCommandMs = 0;
  EXPECT_EQ(Through(data, encode, 0, nullptr), Through(data, encode, 0, nullptr));
}

TEST(TelnetRelay, QuietLineGetsCommandsOnly) {
  RelayFaults encode;
  encode.telnet = TelnetFraming::kEncode;
  encode.idleCommandMs = 5;
  RelayCounts counts;
  const std::string wire = Through("xy", encode, 100, &counts);
  EXPECT_GT(counts.commands, 3u);
  EXPECT_EQ(Decode(wire), "xy");
}

TEST(TelnetRelay, DecodesTheHostsFraming) {
  const std::string data = WithFFh(50000, 4);
  RelayFaults encode;
  encode.telnet = TelnetFraming::kEncode;
  encode.commandOneIn = 20;
  const std::string wire = Through(data, encode, 0, nullptr);
  RelayFaults decode;
  decode.telnet = TelnetFraming::kDecode;
  EXPECT_TRUE(Through(wire, decode, 0, nullptr) == data);
}

}  // namespace
}  // namespace vn::test
