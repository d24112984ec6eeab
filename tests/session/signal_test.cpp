// The built program stopped by its host: SIGTERM while the caller stays
// connected but never reads (a suspended client, a TCP window at zero) or
// never writes. The program must end on its own within a few seconds and
// leave a well-formed exchange file with the results of the files already
// done. The caller's side is scripted here on the other end of a socketpair.
// Every run is bounded: a program that does not end is killed and the test
// fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "link/crc.h"
#include "session_doubles.h"

namespace vn {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Clock = std::chrono::steady_clock;

// What a program that hangs is given before it counts as hung: far more
// than the few seconds it needs, far less than any of its own limits.
constexpr int kEndLimitSeconds = 15;

class Program {
 public:
  Program(const TempDir& dir, const std::string& exchange, std::string extraEnv = {}) {
    WriteFile(dir / "QRVNFILE.$$$", exchange);
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      dup2(pair[1], 0);
      dup2(pair[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      char* argv[] = {const_cast<char*>(VENNICK_BINARY), nullptr};
      char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"),
                      extraEnv.empty() ? nullptr : extraEnv.data(), nullptr};
      execve(VENNICK_BINARY, argv, envp);
      _exit(127);
    }
    close(pair[1]);
    line_ = pair[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (line_ >= 0) close(line_);
  }

  int line() const { return line_; }
  pid_t pid() const { return pid_; }

  // Sends `sig` and waits for the end; false when it did not end in time
  // (it is then killed).
  bool StopWith(int sig) {
    kill(pid_, sig);
    return WaitEnd(kEndLimitSeconds);
  }
  bool WaitEnd(int seconds) {
    auto until = Clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (Clock::now() >= until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    exitedNormally_ = WIFEXITED(status);
    return true;
  }
  bool exitedNormally() const { return exitedNormally_; }

  // Reads what comes until the line has been quiet for `quietMs` (or `maxMs`
  // passed in all).
  std::string ReadUntilQuiet(int quietMs, int maxMs = 10000) {
    std::string got;
    auto until = Clock::now() + std::chrono::milliseconds(maxMs);
    char buffer[65536];
    while (Clock::now() < until) {
      pollfd p{line_, POLLIN, 0};
      if (poll(&p, 1, quietMs) <= 0) break;
      ssize_t n = read(line_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  // Reads exactly n bytes (or fewer when nothing comes for `maxMs`).
  std::string ReadExactly(size_t n, int maxMs = 10000) {
    std::string got;
    char buffer[4096];
    while (got.size() < n) {
      pollfd p{line_, POLLIN, 0};
      if (poll(&p, 1, maxMs) <= 0) break;
      ssize_t r = read(line_, buffer, std::min(sizeof buffer, n - got.size()));
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
    }
    return got;
  }
  void Write(const std::string& bytes) {
    EXPECT_EQ(write(line_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  pid_t pid_ = -1;
  int line_ = -1;
  bool exitedNormally_ = false;
};

// A Zmodem hex header as a receiver sends it.
std::string HexHeader(uint8_t type, uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3) {
  const uint8_t bytes[5] = {type, p0, p1, p2, p3};
  uint16_t crc = Crc16Update(0, bytes, 5);
  static const char* digits = "0123456789abcdef";
  std::string h = "**\x18" "B";
  auto hex = [&](uint8_t b) {
    h += digits[b >> 4];
    h += digits[b & 15];
  };
  for (uint8_t b : bytes) hex(b);
  hex(static_cast<uint8_t>(crc >> 8));
  hex(static_cast<uint8_t>(crc & 0xFF));
  h += "\r\x8a\x11";
  return h;
}

// One Xmodem/Ymodem block or the EOT from a sender: the lead byte, or -1.
int ReadXyBlock(Program& p, std::string* data = nullptr) {
  std::string lead = p.ReadExactly(1);
  if (lead.empty()) return -1;
  const uint8_t c = static_cast<uint8_t>(lead[0]);
  if (c == 0x04) return c;
  if (c != 0x01 && c != 0x02) return -2;
  std::string rest = p.ReadExactly((c == 0x02 ? 1024 : 128) + 4);
  if (data && rest.size() > 2) *data = rest.substr(2, rest.size() - 4);
  return c;
}

std::string Big(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

bool WellFormed(const std::string& contents) {
  return std::regex_match(contents, std::regex("([^\r\n,]+,[0-9]+\r\n)*(TIME: [0-9]+\r\n)?"));
}

// ---- a caller that stops reading -------------------------------------------

struct StalledSend {
  const char* what;
  std::string letter;
  std::function<void(Program&)> caller;  // runs the start, then stops reading
};

class SigtermOnStalledSend : public ::testing::TestWithParam<StalledSend> {};

// These once held the program for ever: SIGTERM did nothing, and the host's
// SIGKILL then left an empty exchange file.
TEST_P(SigtermOnStalledSend, EndsWithinSecondsWithAWellFormedExchangeFile) {
  TempDir dir;
  const std::string big = dir / "big.bin";
  WriteFile(big, Big(8 << 20));
  Program p(dir, "65535\n1\nD\n" + GetParam().letter + "\n" + big + "\n");
  GetParam().caller(p);
  // Let the kernel's queue fill: the program is now waiting on the output.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(p.StopWith(SIGTERM)) << GetParam().what << ": still running";
  EXPECT_TRUE(p.exitedNormally()) << GetParam().what;
  EXPECT_EQ(ReadFile(dir / "QRVNFILE.$$$"), "") << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Callers, SigtermOnStalledSend,
    ::testing::Values(
        StalledSend{"Zmodem", "Z",
                    [](Program& p) {
                      p.ReadUntilQuiet(300);
                      p.Write(HexHeader(1, 0, 0, 0, 0x23));  // ZRINIT
                      p.ReadUntilQuiet(300);                 // ZFILE
                      p.Write(HexHeader(9, 0, 0, 0, 0));     // ZRPOS 0
                    }},
        StalledSend{"Xmodem-1K-G", "Q", [](Program& p) { p.Write("G"); }},
        StalledSend{"Ymodem-G", "G",
                    [](Program& p) {
                      p.Write("G");
                      ReadXyBlock(p);  // block 0
                      p.Write("G");
                    }}),
    [](const ::testing::TestParamInfo<StalledSend>& info) { return info.param.letter; });

// Ymodem-G: the first file arrives whole, then the caller stops reading in
// the middle of the second.
TEST(SigtermOnStalledSend, KeepsTheLinesOfFilesAlreadySent) {
  TempDir dir;
  const std::string first = dir / "first.txt";
  const std::string second = dir / "second.bin";
  WriteFile(first, std::string(3000, 'f'));
  WriteFile(second, Big(8 << 20));
  Program p(dir, "65535\n1\nD\nG\n" + first + "\n" + second + "\n");
  p.Write("G");
  ASSERT_EQ(ReadXyBlock(p), 0x01);  // block 0 of the first file
  p.Write("G");
  for (int c = ReadXyBlock(p); c != 0x04; c = ReadXyBlock(p)) ASSERT_GT(c, 0);
  p.Write("\x06");                   // the EOT acknowledged
  p.ReadUntilQuiet(200, 1000);       // a repeated EOT, if any
  p.Write("G");
  ASSERT_GT(ReadXyBlock(p), 0);      // block 0 of the second file
  p.Write("G");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(p.StopWith(SIGTERM)) << "still running";
  EXPECT_EQ(ReadFile(dir / "QRVNFILE.$$$"), first + ",3000\r\n");
}

// ---- a caller that never writes --------------------------------------------

class SigtermOnSilentReceive : public ::testing::TestWithParam<char> {};

// The receivers once acted on SIGTERM only after their own limits (35 s
// and more).
TEST_P(SigtermOnSilentReceive, EndsWithinSecondsWithTheTimeLine) {
  TempDir dir;
  const char letter = GetParam();
  const bool single = letter == 'X' || letter == '1';
  const std::string target = single ? dir / "in.bin" : dir / "up/";
  if (!single) mkdir((dir / "up").c_str(), 0700);
  Program p(dir, std::string("65535\n1\nU\n") + letter + "\n" + target + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(p.StopWith(SIGTERM)) << letter << ": still running";
  EXPECT_TRUE(p.exitedNormally()) << letter;
  EXPECT_TRUE(std::regex_match(ReadFile(dir / "QRVNFILE.$$$"), std::regex("TIME: [0-9]+\r\n")))
      << letter << ": " << ReadFile(dir / "QRVNFILE.$$$");
}

INSTANTIATE_TEST_SUITE_P(Letters, SigtermOnSilentReceive, ::testing::Values('Z', 'Y', 'G', 'X', '1'));

// With a log every report passes through the logging layer, which must
// not hide the cancel from the line's waits or the protocol.
TEST(SigtermOnSilentReceive, WithALogEndsTheSameAndSaysSo) {
  TempDir dir;
  mkdir((dir / "up").c_str(), 0700);
  Program p(dir, "65535\n1\nU\nZ\n" + dir / "up/" + "\n", "VENNICK_LOG=" + dir / "v.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(p.StopWith(SIGTERM)) << "still running";
  EXPECT_TRUE(p.exitedNormally());
  const std::string log = ReadFile(dir / "v.log");
  EXPECT_NE(log.find("Transfer cancelled from console"), std::string::npos) << log;
  EXPECT_NE(log.find("session end: 0 files"), std::string::npos) << log;
}

// A host that insists: a second SIGTERM right after the first, on a caller
// that stopped reading in the middle of a Zmodem file.
TEST(SecondSigterm, EndsTheSessionWithAWellFormedExchangeFile) {
  TempDir dir;
  const std::string big = dir / "big.bin";
  WriteFile(big, Big(8 << 20));
  Program p(dir, "65535\n1\nD\nZ\n" + big + "\n");
  p.ReadUntilQuiet(300);
  p.Write(HexHeader(1, 0, 0, 0, 0x23));
  p.ReadUntilQuiet(300);
  p.Write(HexHeader(9, 0, 0, 0, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  kill(p.pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(p.StopWith(SIGTERM)) << "still running";
  EXPECT_TRUE(p.exitedNormally());
  EXPECT_TRUE(WellFormed(ReadFile(dir / "QRVNFILE.$$$")));
}

}  // namespace
}  // namespace vn
