// The Linux line on each kind of descriptor a host can hand over: a
// socketpair, a pty (by device path), a pipe pair on standard input and
// output, and an inherited descriptor. Scenarios that change process-wide
// state (standard input/output, signal handlers, the SIGHUP flag) run in a
// child process and report back what went wrong.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux_clock.h"
#include "platform/linux_line.h"
#include "platform/platform_internal.h"
#include "platform/signals.h"

namespace vn {
namespace {

// Declared so fast that the layer sets no limit until it measures the drain.
constexpr uint32_t kNoLimitSpeed = 4000000000u;

// ---- helpers -------------------------------------------------------------

struct Problems {
  std::string text;
  void Check(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
};

// Runs `body` in a child process; returns what it reported ("" when fine).
std::string InChild(const std::function<void(Problems&)>& body) {
  int report[2];
  if (pipe(report) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    Problems p;
    body(p);
    (void)!write(report[1], p.text.data(), p.text.size());
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char buffer[512];
  for (;;) {
    pollfd fd{report[0], POLLIN, 0};
    if (poll(&fd, 1, 20000) <= 0) {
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

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Reads what arrives within a short while, up to `want` bytes.
std::string ReadSome(int fd, size_t want, int ms = 2000) {
  std::string got;
  while (got.size() < want && Readable(fd, ms)) {
    char buffer[4096];
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, want - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Reads everything readable now, without waiting.
size_t DrainNow(int fd) {
  size_t total = 0;
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  fcntl(fd, F_SETFL, flags);
  return total;
}

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Waits (boundedly) until the line shows something, the way the program
// waits: in the clock's Idle().
bool WaitForStatus(LinuxLine& line, uint16_t bit, bool set) {
  auto clock = MakeLinuxClock();
  clock->WatchLine(line);
  for (int i = 0; i < 100; ++i) {
    if (((line.Status() & bit) != 0) == set) return true;
    clock->Idle(1, WaitSet{.lineInput = true, .lineOutput = true});
  }
  return false;
}

// Gets what the layer holds onto the wire: a second poll without a write
// in between hands the write-behind to the kernel.
void Settle(LinuxLine& line) {
  line.Status();
  line.Status();
}

std::unique_ptr<LinuxLine> OpenWith(const std::string& setting, uint32_t speed, std::string& error,
                                    uint16_t port = 0) {
  const std::string name = "VENNICK_COM" + std::to_string(port + 1);
  if (setting.empty()) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), setting.c_str(), 1);
  }
  auto line = OpenLinuxLine(port, speed, error);
  unsetenv(name.c_str());
  return line;
}

enum class Kind { kSocket, kPty, kPipes };

// A line and the far end of it.
struct Rig {
  std::unique_ptr<LinuxLine> line;
  std::string error;
  int peerRead = -1;
  int peerWrite = -1;
  void ClosePeer() {
    if (peerRead >= 0) close(peerRead);
    if (peerWrite >= 0 && peerWrite != peerRead) close(peerWrite);
    peerRead = peerWrite = -1;
  }
};

// kPipes replaces standard input and output: only in a child process.
Rig MakeRig(Kind kind, uint32_t speed = 65535) {
  Rig rig;
  switch (kind) {
    case Kind::kSocket: {
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      rig.line = OpenWith("fd:" + std::to_string(sv[0]), speed, rig.error);
      rig.peerRead = rig.peerWrite = sv[1];
      break;
    }
    case Kind::kPty: {
      int master = -1;
      int slave = -1;
      openpty(&master, &slave, nullptr, nullptr, nullptr);
      rig.line = OpenWith(ttyname(slave), speed, rig.error);
      close(slave);  // the line holds its own
      rig.peerRead = rig.peerWrite = master;
      break;
    }
    case Kind::kPipes: {
      int toLine[2];
      int fromLine[2];
      (void)!pipe(toLine);
      (void)!pipe(fromLine);
      dup2(toLine[0], 0);
      dup2(fromLine[1], 1);
      close(toLine[0]);
      close(fromLine[1]);
      rig.line = OpenWith("", speed, rig.error);
      rig.peerRead = fromLine[0];
      rig.peerWrite = toLine[1];
      break;
    }
  }
  return rig;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kSocket:
      return "socketpair";
    case Kind::kPty:
      return "pty";
    case Kind::kPipes:
      return "pipes";
  }
  return "?";
}

class LineKinds : public ::testing::TestWithParam<Kind> {};

// ---- every kind of line --------------------------------------------------

TEST_P(LineKinds, CarriesBytesBothWaysAndLosesCarrierWhenThePeerCloses) {
  Kind kind = GetParam();
  EXPECT_EQ(InChild([kind](Problems& p) {
              Rig rig = MakeRig(kind);
              p.Check(rig.line != nullptr, "open: " + rig.error);
              if (!rig.line) return;
              LinuxLine& line = *rig.line;
              uint16_t s = line.Status();
              p.Check(s & kStatusCarrier, "carrier at start");
              p.Check(s & kStatusOutputRoom, "room at start");
              p.Check(s & kStatusOutputEmpty, "empty at start");
              p.Check(!(s & kStatusInputWaiting), "no input at start");

              const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o', 0xFF, 0x00, 0x0D, 0x0A, 0x11, 0x13};
              p.Check(line.WriteBlock(hello, sizeof hello) == sizeof hello, "write accepted whole");
              line.SendNoWait('!');
              Settle(line);
              std::string expect(reinterpret_cast<const char*>(hello), sizeof hello);
              p.Check(ReadSome(rig.peerRead, expect.size() + 1) == expect + "!", "peer got the bytes unchanged");

              WriteAll(rig.peerWrite, std::string("abc\r\n\x00\xFF", 7));
              p.Check(WaitForStatus(line, kStatusInputWaiting, true), "input shows");
              p.Check(line.ReceiveWait() == 'a', "first byte");
              uint8_t buffer[16];
              size_t n = 0;
              for (int i = 0; i < 100 && n < 6; ++i) {
                n += line.ReadBlock(buffer + n, sizeof buffer - n);
                if (n < 6) Readable(line.ReadFd(), 10);
              }
              p.Check(n == 6 && std::memcmp(buffer, "bc\r\n\x00\xFF", 6) == 0, "rest by block read");

              // What was sent before the hang-up still arrives first (a
              // pty's hang-up flushes the slave's input, so read it before).
              WriteAll(rig.peerWrite, "xyz");
              if (kind != Kind::kPty) rig.ClosePeer();
              std::string tail;
              for (int i = 0; i < 200 && tail.size() < 3; ++i) {
                size_t k = line.ReadBlock(buffer, sizeof buffer);
                tail.append(reinterpret_cast<char*>(buffer), k);
                if (!k) Readable(line.ReadFd(), 10);
              }
              p.Check(tail == "xyz", "bytes before the hang-up, got '" + tail + "'");
              rig.ClosePeer();
              p.Check(WaitForStatus(line, kStatusCarrier, false), "carrier lost after the peer closed");
              p.Check(line.WriteBlock(hello, sizeof hello) == sizeof hello, "a dead line swallows writes");
              p.Check(line.Status() & kStatusOutputRoom, "a dead line has room");
            }),
            "")
      << KindName(kind);
}

TEST_P(LineKinds, PurgeInputDiscardsWhatHasArrived) {
  Kind kind = GetParam();
  EXPECT_EQ(InChild([kind](Problems& p) {
              Rig rig = MakeRig(kind);
              if (!rig.line) return p.Check(false, "open: " + rig.error);
              LinuxLine& line = *rig.line;
              WriteAll(rig.peerWrite, std::string(3000, 'q'));
              p.Check(WaitForStatus(line, kStatusInputWaiting, true), "input shows");
              // Let the rest land in the kernel too.
              usleep(20000);
              line.PurgeInput();
              p.Check(!(line.Status() & kStatusInputWaiting), "nothing left after the purge");
              WriteAll(rig.peerWrite, "N");
              p.Check(WaitForStatus(line, kStatusInputWaiting, true), "new input shows");
              p.Check(line.ReceiveWait() == 'N', "the byte after the purge");
              p.Check(line.Status() & kStatusCarrier, "purging keeps carrier");
            }),
            "")
      << KindName(kind);
}

TEST_P(LineKinds, LowerDtrHangsUp) {
  Kind kind = GetParam();
  EXPECT_EQ(InChild([kind](Problems& p) {
              Rig rig = MakeRig(kind);
              if (!rig.line) return p.Check(false, "open: " + rig.error);
              rig.line->LowerDtr();
              p.Check(!(rig.line->Status() & kStatusCarrier), "carrier gone after lowering DTR");
              if (kind != Kind::kPty) {
                // The peer sees the end of the line.
                char c;
                p.Check(Readable(rig.peerRead, 2000) && read(rig.peerRead, &c, 1) == 0, "peer reads end of file");
              }
            }),
            "")
      << KindName(kind);
}

TEST_P(LineKinds, OutputThatNeverDrainsIsTakenPartlyAndNeverBlocks) {
  Kind kind = GetParam();
  EXPECT_EQ(InChild([kind](Problems& p) {
              Rig rig = MakeRig(kind);
              if (!rig.line) return p.Check(false, "open: " + rig.error);
              LinuxLine& line = *rig.line;
              std::vector<uint8_t> block(64 * 1024, 0x55);
              size_t total = 0;
              size_t last = 1;
              for (int i = 0; i < 100 && last; ++i) {
                last = line.WriteBlock(block.data(), block.size());
                total += last;
              }
              p.Check(last == 0, "the line stops taking output");
              p.Check(total > 0, "it took some first");
              // A pty's line discipline may still move a little of what it
              // holds a moment later and so make room again: fill that too
              // (a few rounds at most) before asking for the status.
              uint16_t s = line.Status();
              for (int i = 0; i < 50 && (s & kStatusOutputRoom); ++i) {
                line.WriteBlock(block.data(), block.size());
                usleep(1000);
                s = line.Status();
              }
              p.Check(!(s & kStatusOutputRoom), "no room");
              p.Check(!(s & kStatusOutputEmpty), "not empty");
              p.Check(s & kStatusCarrier, "carrier holds");
              line.SendNoWait('x');  // refused quietly
              line.PurgeOutput();
              p.Check(line.Status() & kStatusOutputRoom, "room after the purge");
              DrainNow(rig.peerRead);
            }),
            "")
      << KindName(kind);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LineKinds, ::testing::Values(Kind::kSocket, Kind::kPty, Kind::kPipes),
                         [](const auto& info) { return std::string(KindName(info.param)); });

// ---- terminals -----------------------------------------------------------

struct PtyPair {
  int master = -1;
  int slave = -1;
  PtyPair() { openpty(&master, &slave, nullptr, nullptr, nullptr); }
  ~PtyPair() {
    close(master);
    close(slave);
  }
};

bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(LinuxLineTerminal, RawWhileOpenAndRestoredExactly) {
  PtyPair pty;
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    std::string error;
    auto line = OpenWith(ttyname(pty.slave), 65535, error);
    ASSERT_NE(line, nullptr) << error;
    termios raw{};
    ASSERT_EQ(tcgetattr(pty.slave, &raw), 0);
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(raw.c_iflag & (ICRNL | IXON | ISTRIP | INLCR | IGNCR));
    EXPECT_FALSE(raw.c_oflag & OPOST);
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(raw.c_cflag & PARENB);
    EXPECT_EQ(cfgetospeed(&raw), cfgetospeed(&before));
    EXPECT_EQ(cfgetispeed(&raw), cfgetispeed(&before));

    // Flow-control masks reach the terminal's modes.
    line->FlowControl(kFlowCtsXonXoff);
    tcgetattr(pty.slave, &raw);
    EXPECT_TRUE(raw.c_iflag & IXON);
    EXPECT_FALSE(raw.c_iflag & IXOFF);
    line->FlowControl(kFlowCtsSendXoff);
    tcgetattr(pty.slave, &raw);
    EXPECT_FALSE(raw.c_iflag & IXON);
    EXPECT_TRUE(raw.c_iflag & IXOFF);
    line->FlowControl(kFlowNone);
    tcgetattr(pty.slave, &raw);
    EXPECT_FALSE(raw.c_iflag & (IXON | IXOFF));
    EXPECT_FALSE(raw.c_cflag & CRTSCTS);

    // Raw means 8-bit clean: no CR translation, no echo.
    uint8_t bytes[] = {'\r', 0x80, 0xFF, 0x03, 0x1A, '\n'};
    EXPECT_EQ(line->WriteBlock(bytes, sizeof bytes), sizeof bytes);
    Settle(*line);
    EXPECT_EQ(ReadSome(pty.master, sizeof bytes), std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
    line->Break(true);  // a pty has no break; it must do no harm
    line->Break(false);
  }
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_TRUE(SameModes(before, after));
}

// The result of the raw-mode call was once ignored: a line left in cooked
// mode silently changes binary data, so it must count as a line that
// cannot be opened, and the terminal must be left as it was found.
TEST(LinuxLineTerminal, RawModeThatDoesNotTakeMeansNoLine) {
  struct Case {
    const char* what;
    platform_internal::SetModesCall call;
    const char* reason;
  } cases[] = {
      {"refused", [](int, int, const termios*) -> int {
         errno = EIO;
         return -1;
       },
       "raw mode"},
      {"partly applied", [](int fd, int when, const termios* modes) -> int {
         termios some = *modes;
         some.c_lflag |= ICANON;  // the kernel kept this one
         return tcsetattr(fd, when, &some);
       },
       "did not take raw mode"},
  };
  for (const Case& c : cases) {
    PtyPair pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    platform_internal::ReplaceSetModesForTest(c.call);
    std::string error;
    auto line = OpenWith(ttyname(pty.slave), 65535, error);
    platform_internal::ReplaceSetModesForTest(nullptr);
    EXPECT_EQ(line, nullptr) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_TRUE(SameModes(before, after)) << c.what;
  }
}

TEST(LinuxLineTerminal, PtyMasterIsLeftAsItsOwnerSetIt) {
  // Vennick on the master side: the slave's modes belong to the program
  // there, and must not be changed.
  PtyPair pty;
  termios before{};
  tcgetattr(pty.slave, &before);
  std::string error;
  auto line = OpenWith("fd:" + std::to_string(pty.master), 65535, error);
  ASSERT_NE(line, nullptr) << error;
  termios now{};
  tcgetattr(pty.slave, &now);
  EXPECT_TRUE(SameModes(before, now));
  EXPECT_TRUE(line->Status() & kStatusCarrier);
}

TEST(LinuxLineTerminal, FatalSignalRestoresTheTerminal) {
  PtyPair pty;
  termios before{};
  tcgetattr(pty.slave, &before);
  std::string path = ttyname(pty.slave);
  pid_t pid = fork();
  if (pid == 0) {
    InstallSignalHandlers();
    std::string error;
    auto line = OpenWith(path, 65535, error);
    termios raw{};
    tcgetattr(pty.slave, &raw);
    if (!line || (raw.c_lflag & ICANON)) _exit(3);
    raise(SIGABRT);  // (sanitizers keep SIGSEGV for themselves)
    _exit(4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  termios after{};
  tcgetattr(pty.slave, &after);
  EXPECT_TRUE(SameModes(before, after));
}

// ---- descriptors, settings, speeds --------------------------------------

TEST(LinuxLineDescriptor, InheritedDescriptorGetsItsFlagsBack) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int flags = fcntl(sv[0], F_GETFL);
  {
    std::string error;
    auto line = OpenWith("fd:" + std::to_string(sv[0]), 65535, error);
    ASSERT_NE(line, nullptr) << error;
    EXPECT_EQ(line->ReadFd(), sv[0]);
    EXPECT_EQ(line->WriteFd(), sv[0]);
    EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
  }
  EXPECT_EQ(fcntl(sv[0], F_GETFL), flags);
  // The host's descriptor stays open.
  EXPECT_EQ(write(sv[0], "k", 1), 1);
  close(sv[0]);
  close(sv[1]);
}

TEST(LinuxLineDescriptor, SettingsThatCannotBeOpenedGiveAReason) {
  struct Case {
    const char* setting;
    const char* reason;
  };
  const Case cases[] = {
      {"/nonexistent/ttyS9", "No such file"},
      {"fd:987", "not open"},
      {"fd:", "descriptor"},
      {"fd:3x", "descriptor"},
      {"telnet:fd:987", "not open"},
      {"telnet:telnet:", "twice"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto line = OpenWith(c.setting, 65535, error, 2);
    EXPECT_EQ(line, nullptr) << c.setting;
    EXPECT_NE(error.find("VENNICK_COM3"), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.setting << ": " << error;
  }
}

TEST(LinuxLineDescriptor, HungUpLineHasNoCarrierAndSwallowsOutput) {
  auto line = MakeHungUpLine();
  uint16_t s = line->Status();
  EXPECT_FALSE(s & kStatusCarrier);
  EXPECT_FALSE(s & kStatusInputWaiting);
  EXPECT_TRUE(s & kStatusOutputRoom);
  EXPECT_TRUE(s & kStatusOutputEmpty);
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(line->WriteBlock(b, 4), 4u);
  EXPECT_EQ(line->ReadBlock(b, 4), 0u);
}

TEST(LinuxLineSpeed, SlowLineKeepsWhatAPurgeCannotReachSmall) {
  // 2400 bit/s is 240 bytes a second: the layer and the kernel together may
  // hold only a fraction of a second of it, and a purge takes back the
  // layer's part.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string error;
  auto line = OpenWith("fd:" + std::to_string(sv[0]), 2400, error);
  ASSERT_NE(line, nullptr) << error;
  std::vector<uint8_t> block(10000, 'd');
  size_t accepted = 0;
  for (int i = 0; i < 20; ++i) {
    accepted += line->WriteBlock(block.data(), block.size());
    line->Status();
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_LE(accepted, 240u);
  EXPECT_FALSE(line->Status() & kStatusOutputRoom);
  line->PurgeOutput();
  size_t received = DrainNow(sv[1]);
  EXPECT_LT(received, accepted);
  // Once the peer has read, the line takes more again.
  const uint8_t z = 'Z';
  EXPECT_TRUE(WaitForStatus(*line, kStatusOutputRoom, true));
  EXPECT_EQ(line->WriteBlock(&z, 1), 1u);
  Settle(*line);
  EXPECT_EQ(ReadSome(sv[1], 1), "Z");
  line.reset();
  close(sv[0]);
  close(sv[1]);
}

TEST(LinuxLineSpeed, FastLineMovesLargeBlocksIntact) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string error;
  auto line = OpenWith("fd:" + std::to_string(sv[0]), 65535, error);
  ASSERT_NE(line, nullptr) << error;
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  // Mixed sizes, so that both the gathering and the direct path are used.
  std::string sent;
  std::string got;
  uint32_t x = 12345;
  const size_t sizes[] = {1, 7, 256, 1024, 20000, 70000, 3, 200000};
  for (size_t size : sizes) {
    std::string chunk(size, '\0');
    for (char& c : chunk) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    sent += chunk;
    size_t done = 0;
    while (done < chunk.size()) {
      done += line->WriteBlock(reinterpret_cast<const uint8_t*>(chunk.data()) + done, chunk.size() - done);
      line->Status();
      char buffer[65536];
      ssize_t n = read(sv[1], buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
  }
  for (int i = 0; i < 100 && got.size() < sent.size(); ++i) {
    Settle(*line);
    got += ReadSome(sv[1], sent.size() - got.size(), 50);
  }
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
  line.reset();
  close(sv[0]);
  close(sv[1]);
}

// A writer held back by the limit on a slow line, and the peer answers
// (as a receiver asks to resend from an earlier point): the layer takes
// the rest of the writer's block into its write-behind, which a purge
// reaches, so that the writer gets to read the answer now rather than
// after the line has drained; once the answer is read, the usual size
// holds again.
TEST(LinuxLineSpeed, AnAnswerLetsAHeldBackWriterFinishItsBlock) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string error;
  auto line = OpenWith("fd:" + std::to_string(sv[0]), 2400, error);
  ASSERT_NE(line, nullptr) << error;
  std::vector<uint8_t> block(1000, 'd');
  for (int i = 0; i < 20; ++i) line->WriteBlock(block.data(), block.size());
  ASSERT_EQ(line->WriteBlock(block.data(), 32), 0u);
  ASSERT_EQ(write(sv[1], "R", 1), 1);
  EXPECT_EQ(line->WriteBlock(block.data(), 32), 32u);
  EXPECT_TRUE(line->Status() & kStatusInputWaiting);
  EXPECT_EQ(line->ReceiveWait(), 'R');
  EXPECT_EQ(line->WriteBlock(block.data(), 32), 0u);
  line->PurgeOutput();
  line.reset();
  close(sv[0]);
  close(sv[1]);
}

// A link that drains far faster than the host declared (a telnet caller
// written down as 2400 bit/s): the far end reads everything at once. The
// declared speed is only where the layer starts; once data has flowed, the
// layer and the kernel take a large block at once, as on a line of unknown
// speed, instead of a few dozen bytes per system call. Measured as what one
// burst of writes is taken while the far end pauses.
TEST(LinuxLineSpeed, ALinkFasterThanDeclaredGetsLargeWrites) {
  for (uint32_t speed : {300u, 2400u, 38400u, 115200u}) {
    SCOPED_TRACE(speed);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    std::string error;
    auto line = OpenWith("fd:" + std::to_string(sv[0]), speed, error);
    ASSERT_NE(line, nullptr) << error;
    auto clock = MakeLinuxClock();
    clock->WatchLine(*line);
    std::atomic<bool> stop{false};
    std::atomic<bool> pause{false};
    std::atomic<bool> paused{false};
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
      std::vector<char> buffer(1 << 20);
      while (!stop.load()) {
        if (pause.load()) {
          paused = true;
          usleep(1000);
          continue;
        }
        paused = false;
        pollfd p{sv[1], POLLIN, 0};
        poll(&p, 1, 1);
        ssize_t n = read(sv[1], buffer.data(), buffer.size());
        if (n > 0) received += static_cast<uint64_t>(n);
        if (n == 0) break;
      }
    });
    std::vector<uint8_t> block(64 * 1024, 'x');
    uint64_t offered = 0;
    // Some data through first: 1 MB, or what a few hundred waits move.
    for (int i = 0; i < 300 && offered < 1024 * 1024; ++i) {
      size_t n = line->WriteBlock(block.data(), block.size());
      offered += n;
      if (n < block.size()) clock->Idle(1, WaitSet{.lineOutput = true});
    }
    for (int i = 0; i < 400 && received.load() < offered; ++i) {
      Settle(*line);
      clock->Idle(1, WaitSet{.lineOutput = true});
    }
    ASSERT_EQ(received.load(), offered);
    pause = true;
    while (!paused.load()) usleep(1000);
    size_t burst = 0;
    while (burst < 4 * block.size()) {
      size_t n = line->WriteBlock(block.data(), block.size());
      if (n == 0) break;
      burst += n;
    }
    EXPECT_GE(burst, 32u * 1024) << "after " << offered << " bytes went through";
    pause = false;
    offered += burst;
    for (int i = 0; i < 400 && received.load() < offered; ++i) {
      Settle(*line);
      clock->Idle(1, WaitSet{.lineOutput = true});
    }
    EXPECT_EQ(received.load(), offered);
    stop = true;
    line.reset();
    reader.join();
    close(sv[0]);
    close(sv[1]);
  }
}

// A line declared faster than any limit whose far end takes only about 100 KB a
// second: once the layer has measured that, the kernel holds about an
// eighth of a second of it instead of all its socket buffer, since nothing
// the kernel holds can be taken back by a purge. Every byte still arrives
// in order.
TEST(LinuxLineSpeed, FastLineThatDrainsSlowlyKeepsTheKernelQueueShort) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int size = 32 * 1024;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::string error;
  auto line = OpenWith("fd:" + std::to_string(sv[0]), kNoLimitSpeed, error);
  ASSERT_NE(line, nullptr) << error;
  auto clock = MakeLinuxClock();
  clock->WatchLine(*line);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::atomic<bool> inOrder{true};
  std::thread reader([&] {
    uint8_t expect = 0;
    char buffer[1000];
    while (!stop.load()) {
      ssize_t n = read(sv[1], buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        if (static_cast<uint8_t>(buffer[i]) != expect++) inOrder = false;
      received += static_cast<uint64_t>(n);
      usleep(10000);
    }
  });

  auto queued = [&] {
    int n = 0;
    ioctl(sv[0], SIOCOUTQ, &n);
    return n;
  };
  uint8_t block[4096];
  uint8_t next = 0;
  size_t pending = 0;  // bytes of `block` not yet taken
  auto keepWriting = [&](int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int most = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (pending == 0) {
        for (uint8_t& b : block) b = next++;
        pending = sizeof block;
      }
      pending -= line->WriteBlock(block + sizeof block - pending, pending);
      if (pending) clock->Idle(1, WaitSet{.lineOutput = true});
      most = std::max(most, queued());
    }
    return most;
  };
  // Unmeasured, the kernel takes all it can; the measurement needs a second.
  const int before = keepWriting(300);
  // Then the queue drains to the budget and stays there.
  int after = 0;
  for (int round = 0; round < 20; ++round) {
    after = keepWriting(300);
    if (after < before / 2) break;
  }
  EXPECT_GE(before, 32 * 1024);
  EXPECT_LT(after, before / 2) << "before " << before;
  const uint64_t written = received.load();
  stop = true;
  line.reset();
  shutdown(sv[0], SHUT_RDWR);
  reader.join();
  EXPECT_TRUE(inOrder.load());
  EXPECT_GT(written, 0u);
  close(sv[0]);
  close(sv[1]);
}

// ---- signals ----------------------------------------------------------------

TEST(LinuxLineSignals, HangupSignalDropsCarrier) {
  EXPECT_EQ(InChild([](Problems& p) {
              InstallSignalHandlers();
              Rig rig = MakeRig(Kind::kSocket);
              if (!rig.line) return p.Check(false, "open: " + rig.error);
              p.Check(rig.line->Status() & kStatusCarrier, "carrier before");
              p.Check(!HangupSignalled(), "no hang-up yet");
              raise(SIGHUP);
              p.Check(HangupSignalled(), "hang-up noted");
              p.Check(!(rig.line->Status() & kStatusCarrier), "carrier lost");
            }),
            "");
}

TEST(LinuxLineSignals, InterruptAndTerminateAreEscapesTakenOneAtATime) {
  EXPECT_EQ(InChild([](Problems& p) {
              InstallSignalHandlers();
              p.Check(!EscapeSignalPending(), "none at start");
              raise(SIGINT);
              raise(SIGTERM);
              p.Check(EscapeSignalPending(), "pending");
              p.Check(TakeEscapeSignal(), "first");
              p.Check(TakeEscapeSignal(), "second");
              p.Check(!TakeEscapeSignal(), "no third");
              p.Check(!EscapeSignalPending(), "none left");
              // A write to a closed line is carrier loss, not death.
              int sv[2];
              socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
              close(sv[1]);
              int fds[2];
              (void)!pipe(fds);
              close(fds[0]);
              p.Check(write(fds[1], "x", 1) < 0 && errno == EPIPE, "SIGPIPE ignored");
            }),
            "");
}

void CountingHook() {
  static int runs = 0;
  ++runs;
  char c = static_cast<char>('0' + runs);
  (void)!write(3, &c, 1);
}

TEST(LinuxLineSignals, RestoreHooksRunOnceAtExit) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(report[1], 3);
    AddRestoreHook(CountingHook);
    AddRestoreHook(CountingHook);  // the same hook twice counts once
    std::exit(0);
  }
  close(report[1]);
  std::string got = ReadSome(report[0], 10);
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(got, "1");
}

}  // namespace
}  // namespace vn
