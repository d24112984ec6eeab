// The Linux line in telnet form: what the layer reports is counted in data
// bytes, commands are removed even when a read cuts them in two, FFh goes
// out doubled however the kernel splits the writes, purges keep the
// command stream in step, and carrier, hang-up and break keep working.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux_line.h"
#include "platform/telnet_codec.h"

namespace vn {
namespace {

const std::string kIac = "\xFF";
const std::string kNop = "\xFF\xF1";
const std::string kAyt = "\xFF\xF6";
const std::string kWillEcho = std::string("\xFF\xFB\x01", 3);
const std::string kDoBinary = std::string("\xFF\xFD\x00", 3);
// Terminal type subnegotiation, with a doubled FFh inside it.
const std::string kSubneg = std::string("\xFF\xFA\x18\x00xterm\xFF\xFFz\xFF\xF0", 14);

std::unique_ptr<LinuxLine> OpenSetting(const std::string& setting, uint32_t speed, std::string& error) {
  setenv("VENNICK_COM1", setting.c_str(), 1);
  auto line = OpenLinuxLine(0, speed, error);
  unsetenv("VENNICK_COM1");
  return line;
}

// A telnet-form line on one end of a socketpair; the test holds the other.
struct SocketRig {
  int peer = -1;
  int lineFd = -1;
  std::unique_ptr<LinuxLine> line;
  std::string error;
  explicit SocketRig(uint32_t speed = 65535, int sendBuffer = 0) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    lineFd = sv[0];
    peer = sv[1];
    if (sendBuffer) {
      setsockopt(lineFd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
      setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &sendBuffer, sizeof sendBuffer);
    }
    line = OpenSetting("telnet:fd:" + std::to_string(lineFd), speed, error);
  }
  ~SocketRig() {
    line.reset();
    if (lineFd >= 0) close(lineFd);
    if (peer >= 0) close(peer);
  }
  void Send(const std::string& s) const {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = write(peer, s.data() + done, s.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Bytes the kernel still holds for the line to read.
  int Unread() const {
    int n = 0;
    ioctl(lineFd, FIONREAD, &n);
    return n;
  }
};

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Reads from the line until the kernel holds nothing more for it (so that
// every byte sent so far has been through the decoder), boundedly.
std::string ReadAll(SocketRig& rig) {
  std::string got;
  uint8_t buffer[256];
  for (int i = 0; i < 2000; ++i) {
    size_t n = rig.line->ReadBlock(buffer, sizeof buffer);
    got.append(reinterpret_cast<char*>(buffer), n);
    if (n == 0 && rig.Unread() == 0) {
      // The layer may hold decoded bytes ahead of a call that came up empty.
      if (!(rig.line->Status() & kStatusInputWaiting)) break;
    }
    if (n == 0) usleep(200);
  }
  return got;
}

void Settle(LinuxLine& line) {
  line.Status();
  line.Status();
}

std::string Pattern(size_t length, uint32_t seed, int ffPercent) {
  std::string s(length, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(static_cast<int>((x >> 8) % 100) < ffPercent ? 0xFF : (x >> 16) & 0xFF);
  }
  return s;
}

// ---- input --------------------------------------------------------------

TEST(TelnetLineInput, CommandsAreRemovedAndCountsAreInDataBytes) {
  SocketRig rig;
  ASSERT_NE(rig.line, nullptr) << rig.error;
  rig.Send("ab" + kNop + "c" + kIac + kIac + "d" + kWillEcho + "e" + kSubneg + "f" + kDoBinary + kAyt);
  ASSERT_TRUE(Readable(rig.lineFd, 2000));
  // One block read takes the whole burst and reports the data bytes only.
  uint8_t buffer[64];
  size_t n = rig.line->ReadBlock(buffer, sizeof buffer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "abc\xFF" "def");
  EXPECT_FALSE(rig.line->Status() & kStatusInputWaiting);

  // The same through the read-ahead: a byte at a time.
  rig.Send(kAyt + "x" + kIac + kIac + kNop + "y");
  ASSERT_TRUE(Readable(rig.lineFd, 2000));
  std::string got;
  for (int i = 0; i < 100 && got.size() < 3; ++i) {
    if (rig.line->Status() & kStatusInputWaiting) {
      got += static_cast<char>(rig.line->ReceiveWait());
    } else {
      usleep(1000);
    }
  }
  EXPECT_EQ(got, "x\xFFy");

  // A large block read goes past the read-ahead, straight into the
  // caller's buffer: the count is still data bytes.
  rig.Send(kNop + std::string(1000, 'q') + kIac + kIac + kSubneg + "r" + kWillEcho);
  ASSERT_TRUE(Readable(rig.lineFd, 2000));
  std::vector<uint8_t> large(64 * 1024);
  n = rig.line->ReadBlock(large.data(), large.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(large.data()), n), std::string(1000, 'q') + "\xFFr");
}

TEST(TelnetLineInput, OnlyCommandsNeverShowAsInput) {
  SocketRig rig;
  ASSERT_NE(rig.line, nullptr) << rig.error;
  rig.Send(kNop + kWillEcho + kSubneg + kAyt);
  ASSERT_TRUE(Readable(rig.lineFd, 2000));
  for (int i = 0; i < 50 && rig.Unread(); ++i) {
    EXPECT_FALSE(rig.line->Status() & kStatusInputWaiting);
    usleep(1000);
  }
  EXPECT_EQ(rig.Unread(), 0);
  EXPECT_FALSE(rig.line->Status() & kStatusInputWaiting);
  uint8_t b[8];
  EXPECT_EQ(rig.line->ReadBlock(b, sizeof b), 0u);
  rig.Send("k");
  EXPECT_EQ(ReadAll(rig), "k");
}

TEST(TelnetLineInput, ACommandCutBetweenTwoReadsIsStillRemoved) {
  // Cut the same stream at every position: the first part is read (and
  // decoded) before the second is sent.
  const std::string stream =
      "a" + kWillEcho + "b" + kIac + kIac + "c" + kSubneg + "d" + kNop + kIac + kIac + kIac + kIac + "e" + kDoBinary;
  const std::string data = "ab\xFF" "cd\xFF\xFF" "e";
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SocketRig rig;
    ASSERT_NE(rig.line, nullptr) << rig.error;
    rig.Send(stream.substr(0, cut));
    std::string got = ReadAll(rig);
    rig.Send(stream.substr(cut));
    got += ReadAll(rig);
    EXPECT_EQ(got, data) << "cut after " << cut << " bytes";
  }
}

TEST(TelnetLineInput, PurgeInTheMiddleOfACommandKeepsTheStreamInStep) {
  struct Case {
    const char* name;
    std::string before;  // arrives, then the purge
    std::string after;   // arrives after the purge
    std::string data;    // what the line must then read
  };
  const Case cases[] = {
      // The option byte of a negotiation comes after the purge.
      {"negotiation", "junk" + kIac + "\xFB", "\x01Z", "Z"},
      {"negotiation before its verb", "junk" + kIac, "\xFD\x03Z", "Z"},
      // The rest of a subnegotiation, with an FFh and "Z"s inside it.
      {"subnegotiation", "j" + kSubneg.substr(0, 6), kSubneg.substr(6) + "Z", "Z"},
      {"subnegotiation at its IAC SE", "j" + kSubneg.substr(0, 13), kSubneg.substr(13) + "Z", "Z"},
      // A data FFh whose second half arrives after the purge is data.
      {"doubled FFh", "junk" + kIac, kIac + "Z", "\xFFZ"},
  };
  for (const Case& c : cases) {
    for (bool readFirst : {false, true}) {
      // readFirst: the line has already decoded the first part (the
      // read-ahead holds it); otherwise the purge finds it in the kernel.
      SocketRig rig;
      ASSERT_NE(rig.line, nullptr) << rig.error;
      rig.Send(c.before);
      ASSERT_TRUE(Readable(rig.lineFd, 2000));
      if (readFirst) {
        for (int i = 0; i < 100 && rig.Unread(); ++i) rig.line->Status();
        EXPECT_TRUE(rig.line->Status() & kStatusInputWaiting) << c.name;
      }
      rig.line->PurgeInput();
      EXPECT_FALSE(rig.line->Status() & kStatusInputWaiting) << c.name;
      rig.Send(c.after);
      EXPECT_EQ(ReadAll(rig), c.data) << c.name << (readFirst ? " (read first)" : "");
    }
  }
}

// ---- output -------------------------------------------------------------

struct WriteCase {
  const char* name;
  uint32_t speed;
  size_t length;
  int ffPercent;
};

class TelnetLineOutput : public testing::TestWithParam<WriteCase> {};

TEST_P(TelnetLineOutput, FFhGoesOutDoubledAndCountsAreInDataBytes) {
  // A small socket buffer makes the kernel take partial writes that cut
  // pairs; the peer reads a little at a time while the line writes.
  const WriteCase& c = GetParam();
  SocketRig rig(c.speed, 4096);
  ASSERT_NE(rig.line, nullptr) << rig.error;
  fcntl(rig.peer, F_SETFL, O_NONBLOCK);
  const std::string data = Pattern(c.length, 7, c.ffPercent);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  TelnetDecoder decoder;
  std::string wire;
  std::string got;
  size_t accepted = 0;
  size_t rounds = 0;
  auto peerRead = [&] {
    uint8_t buffer[1000];
    ssize_t n = read(rig.peer, buffer, sizeof buffer);
    if (n <= 0) return;
    wire.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    size_t k = decoder.Decode(buffer, static_cast<size_t>(n), buffer);
    got.append(reinterpret_cast<char*>(buffer), k);
  };
  while (accepted < data.size() && ++rounds < 200000) {
    size_t chunk = std::min<size_t>(data.size() - accepted, 1 + rounds * 7919 % 20000);
    size_t k = rig.line->WriteBlock(bytes + accepted, chunk);
    ASSERT_LE(k, chunk);
    accepted += k;
    if (rounds % 3 == 0 && accepted < data.size() && (rig.line->Status() & kStatusOutputRoom)) {
      rig.line->SendNoWait(bytes[accepted++]);
    }
    rig.line->Status();
    peerRead();
  }
  for (int i = 0; i < 20000 && got.size() < data.size(); ++i) {
    Settle(*rig.line);
    peerRead();
    if (got.size() < data.size()) Readable(rig.peer, 1);
  }
  EXPECT_EQ(accepted, data.size());
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
  size_t ffs = 0;
  for (char ch : data) ffs += static_cast<uint8_t>(ch) == 0xFF;
  EXPECT_EQ(wire.size(), data.size() + ffs);
  EXPECT_FALSE(decoder.InCommand());
}

INSTANTIATE_TEST_SUITE_P(Lines, TelnetLineOutput,
                         testing::Values(WriteCase{"FastRandom", 65535, 300000, 0},
                                         WriteCase{"FastHalfFFh", 65535, 300000, 50},
                                         WriteCase{"FastAllFFh", 65535, 200000, 100},
                                         WriteCase{"SlowHalfFFh", 2400, 3000, 50},
                                         WriteCase{"SlowAllFFh", 2400, 2000, 100}),
                         [](const testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

TEST(TelnetLineOutputSlow, WhatThePurgeCannotReachStaysSmallInWireBytes) {
  // 2400 bit/s: a quarter second is 60 bytes on the wire, whatever the
  // data; with every byte FFh that is 30 data bytes or so.
  SocketRig rig(2400);
  ASSERT_NE(rig.line, nullptr) << rig.error;
  std::vector<uint8_t> block(5000, 0xFF);
  size_t accepted = 0;
  for (int i = 0; i < 20; ++i) {
    accepted += rig.line->WriteBlock(block.data(), block.size());
    rig.line->Status();
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_LE(accepted, 64u);
  EXPECT_FALSE(rig.line->Status() & kStatusOutputRoom);
}

// Runs `body` in a child process (it replaces standard input and output);
// returns what went wrong, "" when nothing did.
std::string InChild(const std::function<std::string()>& body) {
  int report[2];
  if (pipe(report) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    std::string text = body();
    (void)!write(report[1], text.data(), text.size());
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char buffer[512];
  for (;;) {
    if (!Readable(report[0], 20000)) {
      kill(pid, SIGKILL);
      text += "child did not finish\n";
      break;
    }
    ssize_t n = read(report[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "child ended abnormally\n";
  return text;
}

// Trailing FFh of the wire bytes so far.
size_t TrailingFF(const std::string& wire) {
  size_t t = 0;
  while (t < wire.size() && static_cast<uint8_t>(wire[wire.size() - 1 - t]) == 0xFF) ++t;
  return t;
}

TEST(TelnetLineOutputPurge, APairTheKernelCutStaysWholeAcrossAPurge) {
  // A run of FFh followed by one other byte, written into a pipe holding a
  // byte already: the kernel takes part of it, and for some lengths it
  // stops inside a pair (its first half sent, the second still in the
  // layer). The purge must let that second half go, or the client would
  // take the next byte, "Z", for a command. Lengths are tried until the
  // kernel cuts a pair, which on Linux's page-merging pipes is at once.
  EXPECT_EQ(InChild([] {
              for (size_t k = 3048; k < 3048 + 40; ++k) {
                int toLine[2];
                int fromLine[2];
                if (pipe(toLine) != 0 || pipe(fromLine) != 0) return std::string("pipes");
                fcntl(fromLine[1], F_SETPIPE_SZ, 4096);
                fcntl(fromLine[0], F_SETFL, O_NONBLOCK);
                dup2(toLine[0], 0);
                dup2(fromLine[1], 1);
                close(toLine[0]);
                close(fromLine[1]);
                std::string error;
                auto line = OpenSetting("telnet:stdio", 4000000000u, error);  // no limit: the kernel takes all it can
                if (!line) return "open: " + error;
                const uint8_t a = 'a';
                line->WriteBlock(&a, 1);
                Settle(*line);
                std::vector<uint8_t> block(k, 0xFF);
                block.push_back('b');
                if (line->WriteBlock(block.data(), block.size()) != block.size()) return std::string("block not taken");
                Settle(*line);
                std::string wire;
                char buffer[65536];
                for (ssize_t n; (n = read(fromLine[0], buffer, sizeof buffer)) > 0;) wire.append(buffer, static_cast<size_t>(n));
                const bool cut = TrailingFF(wire) % 2 == 1;
                if (cut) {
                  line->PurgeOutput();
                  const uint8_t z = 'Z';
                  line->WriteBlock(&z, 1);
                  for (int i = 0; i < 200 && (wire.empty() || wire.back() != 'Z'); ++i) {
                    Settle(*line);
                    ssize_t n = read(fromLine[0], buffer, sizeof buffer);
                    if (n > 0) {
                      wire.append(buffer, static_cast<size_t>(n));
                    } else {
                      usleep(1000);
                    }
                  }
                  TelnetDecoder decoder;
                  std::string got(wire.size(), '\0');
                  got.resize(decoder.Decode(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(),
                                            reinterpret_cast<uint8_t*>(got.data())));
                  const size_t sent = (wire.size() - 2) / 2;  // FFh that went out whole
                  std::string want = "a" + std::string(sent, '\xFF') + "Z";
                  if (got != want) return "after the purge the client read " + std::to_string(got.size()) +
                                          " bytes, want " + std::to_string(want.size());
                }
                line.reset();
                close(0);
                close(1);
                close(toLine[1]);
                close(fromLine[0]);
                if (cut) return std::string();
              }
              return std::string("the kernel never cut a pair");
            }),
            "");
}

// ---- carrier, hang-up, break --------------------------------------------

TEST(TelnetLineCarrier, DataBeforeAHangUpArrivesThenCarrierIsLost) {
  SocketRig rig;
  ASSERT_NE(rig.line, nullptr) << rig.error;
  EXPECT_TRUE(rig.line->Status() & kStatusCarrier);
  // The connection ends inside a command.
  rig.Send("abc" + kIac + kIac + "d" + kIac + "\xFB");
  close(rig.peer);
  rig.peer = -1;
  std::string got;
  uint8_t buffer[64];
  bool lost = false;
  for (int i = 0; i < 1000 && !lost; ++i) {
    size_t n = rig.line->ReadBlock(buffer, sizeof buffer);
    got.append(reinterpret_cast<char*>(buffer), n);
    lost = !(rig.line->Status() & kStatusCarrier);
    if (!n && !lost) usleep(1000);
  }
  EXPECT_EQ(got, "abc\xFF" "d");
  EXPECT_TRUE(lost);
  uint8_t x = 0xFF;
  EXPECT_EQ(rig.line->WriteBlock(&x, 1), 1u) << "a dead line swallows writes";
}

TEST(TelnetLineCarrier, LowerDtrHangsUpAndBreakIsTelnetBreak) {
  SocketRig rig;
  ASSERT_NE(rig.line, nullptr) << rig.error;
  rig.line->Break(true);
  rig.line->Break(false);
  Settle(*rig.line);
  ASSERT_TRUE(Readable(rig.peer, 2000));
  char wire[8];
  ssize_t n = read(rig.peer, wire, sizeof wire);
  EXPECT_EQ(std::string(wire, static_cast<size_t>(std::max<ssize_t>(n, 0))), "\xFF\xF3");
  rig.line->LowerDtr();
  EXPECT_FALSE(rig.line->Status() & kStatusCarrier);
  char c;
  EXPECT_TRUE(Readable(rig.peer, 2000) && read(rig.peer, &c, 1) == 0) << "the peer reads end of file";
}

}  // namespace
}  // namespace vn
