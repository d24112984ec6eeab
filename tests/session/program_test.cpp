// The built program, black box, in temporary directories: the notice, the
// direction and letter rules, the exchange file it leaves and its exit
// status. Its line is one end of a socketpair; a test that wants no
// transfer closes the other end at once, so carrier is lost from the start.
// Every run is bounded: a program that does not end is killed and the test
// fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "support/require_peer.h"
#include "session_doubles.h"

namespace vn {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kNotice =
    "This is Vennick for filetransfers used in Quorvane\n"
    "There is no reason why to run it from dos\n";

struct Outcome {
  int exitStatus = -1;  // -1: killed (did not end in time) or crashed
  bool timedOut = false;
  std::string out;  // standard output when it is not the line
  std::string err;
};

// Reads whatever is readable from `fd` into `into` until end of file or
// until `until` passes.
void Drain(int fd, std::string& into, std::chrono::steady_clock::time_point until) {
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    into.append(buffer, static_cast<size_t>(n));
  }
}

enum class Line {
  kHungUp,    // socketpair whose other end is closed at once
  kOutPipe,   // stdin /dev/null, stdout a pipe the test reads (the notice)
  kPeer,      // socketpair; `peer` talks on the other end, then it is closed
};

// Runs the program in `dir` and waits at most `limitSeconds` for it.
Outcome RunProgram(const std::string& dir, Line line, std::function<void(int fd)> peer = {},
                   int limitSeconds = 20, bool noFileWrites = false, std::string extraEnv = {}) {
  int pair[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int errPipe[2];
  if (line == Line::kOutPipe) {
    EXPECT_EQ(pipe(outPipe), 0);
  } else {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  }
  EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);

  pid_t pid = fork();
  if (pid == 0) {
    // No controlling terminal: nothing is drawn on the test runner's screen.
    setsid();
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (noFileWrites) {
      // Writes past the limit fail with EFBIG instead of raising SIGXFSZ.
      signal(SIGXFSZ, SIG_IGN);
      rlimit none{0, 0};
      setrlimit(RLIMIT_FSIZE, &none);
    }
    if (line == Line::kOutPipe) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(outPipe[1], 1);
    } else {
      dup2(pair[1], 0);
      dup2(pair[1], 1);
    }
    dup2(errPipe[1], 2);
    char* argv[] = {const_cast<char*>(VENNICK_BINARY), nullptr};
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"),
                    extraEnv.empty() ? nullptr : extraEnv.data(), nullptr};
    execve(VENNICK_BINARY, argv, envp);
    _exit(127);
  }
  close(errPipe[1]);
  int lineFd = -1;
  if (line == Line::kOutPipe) {
    close(outPipe[1]);
  } else {
    close(pair[1]);
    lineFd = pair[0];
    if (line == Line::kHungUp) {
      close(lineFd);
      lineFd = -1;
    }
  }

  if (line == Line::kPeer && peer) peer(lineFd);
  if (lineFd >= 0) close(lineFd);

  Outcome outcome;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  if (line == Line::kOutPipe) Drain(outPipe[0], outcome.out, until);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      outcome.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Drain(errPipe[0], outcome.err, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  close(errPipe[0]);
  if (line == Line::kOutPipe) close(outPipe[0]);
  if (!outcome.timedOut && WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
  return outcome;
}

// Reads from the line until `pattern` has been seen or `seconds` passed.
bool PeerSees(int fd, const std::string& pattern, int seconds, std::string* seen = nullptr) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buffer[1024];
  while (got.find(pattern) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  if (seen) *seen = got;
  return got.find(pattern) != std::string::npos;
}

bool IsTimeOnly(const std::string& contents) {
  return std::regex_match(contents, std::regex("TIME: [0-9]+\r\n"));
}

// An lrzsz program as the caller's side of the line, run in `dir`.
class LrzszPeer {
 public:
  LrzszPeer(std::vector<std::string> argv, std::string dir) : argv_(std::move(argv)), dir_(std::move(dir)) {}
  ~LrzszPeer() { Reap(5); }
  static bool Available(const std::string& program) {
    return access(("/usr/bin/" + program).c_str(), X_OK) == 0;
  }
  void Start(int fd) {
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      if (chdir(dir_.c_str()) != 0) _exit(126);
      dup2(fd, 0);
      dup2(fd, 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::vector<char*> args;
      for (std::string& a : argv_) args.push_back(a.data());
      args.push_back(nullptr);
      execv(("/usr/bin/" + argv_[0]).c_str(), args.data());
      _exit(127);
    }
  }
  // Exit status, or -1 when it had to be killed.
  int Reap(int seconds) {
    if (pid_ <= 0) return -1;
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::vector<std::string> argv_;
  std::string dir_;
  pid_t pid_ = -1;
};

class ProgramTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string exchange = dir / "QRVNFILE.$$$";
};

TEST_F(ProgramTest, NoticeWhenStartedWithoutAUsableExchangeFile) {
  struct Case {
    const char* what;
    std::optional<std::string> contents;  // nothing: no file at all
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"line 1 not a number", "fast\r\n1\r\nU\r\nZ\r\n/tmp/\r\n"},
      {"line 1 with trailing letters", "2400abc\r\n1\r\nU\r\nZ\r\n/tmp/\r\n"},
      {"line 2 not a number", "2400\r\nCOM1\r\nU\r\nZ\r\n/tmp/\r\n"},
      {"binary garbage", std::string("\x01\xff\x00\x1b[2J\x80\x81", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(exchange.c_str());
    if (c.contents) WriteFile(exchange, *c.contents);
    Outcome o = RunProgram(dir.path(), Line::kOutPipe);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_EQ(o.out, kNotice);
    // The file is left as it was found.
    if (c.contents) {
      EXPECT_EQ(ReadFile(exchange), *c.contents);
    } else {
      EXPECT_NE(access(exchange.c_str(), F_OK), 0);
    }
  }
}

TEST_F(ProgramTest, NoticeWhenTheExchangeFileIsADirectoryOrFifo) {
  ASSERT_EQ(mkdir(exchange.c_str(), 0700), 0);
  Outcome o = RunProgram(dir.path(), Line::kOutPipe);
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_EQ(o.out, kNotice);
  rmdir(exchange.c_str());

  // Nobody writes into this FIFO: reading it must not wait for ever.
  ASSERT_EQ(mkfifo(exchange.c_str(), 0600), 0);
  o = RunProgram(dir.path(), Line::kOutPipe, {}, 10);
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_EQ(o.out, kNotice);
}

TEST_F(ProgramTest, NoTransferLettersWhenReceiving) {
  for (const char* letter : {"3", "B", "z", "zmodem", ""}) {
    SCOPED_TRACE(letter);
    WriteFile(exchange, std::string("2400\r\n1\r\nU\r\n") + letter + "\r\n" + dir.path().string() + "/\r\n");
    Outcome o = RunProgram(dir.path(), Line::kHungUp);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_TRUE(IsTimeOnly(ReadFile(exchange))) << ReadFile(exchange);
  }
}

TEST_F(ProgramTest, NoTransferLettersWhenSending) {
  WriteFile(dir / "file.txt", "contents");
  for (const char* letter : {"3", "B", "z"}) {
    SCOPED_TRACE(letter);
    WriteFile(exchange, std::string("2400\r\n1\r\nD\r\n") + letter + "\r\n" + (dir / "file.txt") + "\r\n");
    Outcome o = RunProgram(dir.path(), Line::kHungUp);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_EQ(ReadFile(exchange), "");
  }
}

TEST_F(ProgramTest, OnlyExactlyUReceives) {
  // With letter 3 nothing is transferred, so the file tells the direction:
  // "TIME: " when receiving, empty when sending.
  struct Case {
    const char* line3;
    bool receives;
  } cases[] = {{"U", true}, {"u", false}, {"U ", false}, {"Upload", false}, {"D", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line3);
    WriteFile(exchange, std::string("2400\n1\n") + c.line3 + "\n3\n" + dir.path().string() + "/\n");
    Outcome o = RunProgram(dir.path(), Line::kHungUp);
    EXPECT_EQ(o.exitStatus, 0);
    std::string result = ReadFile(exchange);
    EXPECT_EQ(IsTimeOnly(result), c.receives) << result;
    if (!c.receives) {
      EXPECT_EQ(result, "");
    }
  }
}

TEST_F(ProgramTest, SpeedZeroAndLargeSpeedsRun) {
  for (const char* speed : {"0", "115200", "4294967296"}) {
    SCOPED_TRACE(speed);
    WriteFile(exchange, std::string(speed) + "\r\n1\r\nU\r\nZ\r\n" + dir.path().string() + "/\r\n");
    Outcome o = RunProgram(dir.path(), Line::kHungUp);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_TRUE(IsTimeOnly(ReadFile(exchange)));
  }
}

TEST_F(ProgramTest, ZmodemWordSelectsZmodem) {
  // The receiver announces itself with a ZRINIT hex header ("**" ZDLE "B01").
  WriteFile(exchange, "2400\r\n1\r\nU\r\nZmodem\r\n" + dir.path().string() + "/\r\n");
  bool sawZrinit = false;
  Outcome o = RunProgram(dir.path(), Line::kPeer,
                         [&](int fd) { sawZrinit = PeerSees(fd, "**\x18" "B01", 10); });
  EXPECT_TRUE(sawZrinit);
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_TRUE(IsTimeOnly(ReadFile(exchange)));

  // The sender starts with ZRQINIT ("**" ZDLE "B00").
  WriteFile(dir / "f.txt", "hello");
  WriteFile(exchange, "2400\r\n1\r\nD\r\nZmodem\r\n" + (dir / "f.txt") + "\r\n");
  bool sawZrqinit = false;
  o = RunProgram(dir.path(), Line::kPeer,
                 [&](int fd) { sawZrqinit = PeerSees(fd, "**\x18" "B00", 10); });
  EXPECT_TRUE(sawZrqinit);
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_EQ(ReadFile(exchange), "");
}

TEST_F(ProgramTest, SendPathsNamingDirectoriesFifosAndDevicesNeverHang) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  mkdir((dir / "sub").c_str(), 0700);
  // Against a line that is gone (the Ymodem letters behave like G and Q
  // here, but spend seconds on their end-of-batch call).
  for (const char* letter : {"Z", "X", "1"}) {
    SCOPED_TRACE(letter);
    WriteFile(exchange, std::string("2400\r\n1\r\nD\r\n") + letter + "\r\n" + (dir / "sub") + "\r\n" +
                            (dir / "fifo") + "\r\n/dev/zero\r\n/dev/tty\r\n");
    Outcome o = RunProgram(dir.path(), Line::kHungUp);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.exitStatus, 0);
    EXPECT_EQ(ReadFile(exchange), "");
  }
}

TEST_F(ProgramTest, ZmodemSendSkipsDirectoriesFifosAndDevicesAgainstRz) {
  VN_REQUIRE_PEER(LrzszPeer::Available("rz"), "lrzsz not installed");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  mkdir((dir / "sub").c_str(), 0700);
  mkdir((dir / "recv").c_str(), 0700);
  WriteFile(dir / "Data.Bin", std::string(5000, 'x'));
  WriteFile(exchange, "115200\r\n1\r\nD\r\nZ\r\n" + (dir / "sub") + "\r\n" + (dir / "fifo") +
                          "\r\n/dev/zero\r\n" + (dir / "Data.Bin") + "\r\n");
  LrzszPeer rz({"rz", "-q"}, dir / "recv");
  Outcome o = RunProgram(dir.path(), Line::kPeer, [&](int fd) { rz.Start(fd); });
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_EQ(rz.Reap(10), 0);
  EXPECT_EQ(ReadFile(exchange), (dir / "Data.Bin") + ",5000\r\n");
  // Only the regular file arrived (under whatever case the sender gave it).
  std::vector<std::string> arrived;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "recv")) {
    arrived.push_back(entry.path().string());
  }
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_TRUE(ReadFile(arrived[0]) == std::string(5000, 'x'));
}

TEST_F(ProgramTest, ZmodemReceiveFromSzReportsEachFile) {
  VN_REQUIRE_PEER(LrzszPeer::Available("sz"), "lrzsz not installed");
  mkdir((dir / "out").c_str(), 0700);
  mkdir((dir / "up").c_str(), 0700);
  WriteFile(dir / "out/a.txt", "first");
  WriteFile(dir / "out/b.txt", std::string(3000, 'b'));
  // The upload directory is written without its separator.
  WriteFile(exchange, "115200\r\n1\r\nU\r\nZ\r\n" + (dir / "up") + "\r\n");
  LrzszPeer sz({"sz", "-q", "a.txt", "b.txt"}, dir / "out");
  Outcome o = RunProgram(dir.path(), Line::kPeer, [&](int fd) { sz.Start(fd); });
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_EQ(sz.Reap(10), 0);
  std::string result = ReadFile(exchange);
  size_t time = result.rfind("TIME: ");
  ASSERT_NE(time, std::string::npos) << result;
  EXPECT_EQ(result.substr(0, time), (dir / "up/A.Txt") + ",5\r\n" + (dir / "up/B.Txt") + ",3000\r\n");
  EXPECT_TRUE(IsTimeOnly(result.substr(time))) << result;
  EXPECT_EQ(ReadFile(dir / "up/A.Txt"), "first");
}

TEST_F(ProgramTest, ReceiveEndsWith101WhenTheExchangeFileCannotBeWritten) {
  // A file-size limit of 0 makes every write to the re-created file fail
  // (as a full disk would), whoever runs the test.
  WriteFile(exchange, "2400\r\n1\r\nU\r\n3\r\n" + dir.path().string() + "/\r\n");
  Outcome o = RunProgram(dir.path(), Line::kHungUp, {}, 20, /*noFileWrites=*/true);
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.exitStatus, 101);
  EXPECT_EQ(ReadFile(exchange), "");

  // Sending ignores the same failure.
  WriteFile(exchange, "2400\r\n1\r\nD\r\nZ\r\n" + (dir / "nothing") + "\r\n");
  o = RunProgram(dir.path(), Line::kHungUp, {}, 20, /*noFileWrites=*/true);
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.exitStatus, 0);
}

TEST_F(ProgramTest, LineThatCannotBeOpenedEndsAsCarrierLost) {
  // Port 2 is redirected to a device that does not exist: the reason goes
  // to standard error and the session ends with its results.
  WriteFile(exchange, "2400\r\n2\r\nU\r\nZ\r\n" + dir.path().string() + "/\r\n");
  Outcome o = RunProgram(dir.path(), Line::kHungUp, {}, 20, false,
                         "VENNICK_COM2=" + (dir / "no-such-device"));
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_FALSE(o.err.empty());
  EXPECT_TRUE(IsTimeOnly(ReadFile(exchange)));
}

TEST_F(ProgramTest, MissingReceiveTargetTransfersNothing) {
  WriteFile(exchange, "2400\r\n1\r\nU\r\nZ\r\n");
  bool quiet = true;
  Outcome o = RunProgram(dir.path(), Line::kPeer, [&](int fd) {
    std::string seen;
    PeerSees(fd, "**", 2, &seen);
    quiet = seen.empty();
  });
  EXPECT_TRUE(quiet);
  EXPECT_EQ(o.exitStatus, 0);
  EXPECT_TRUE(IsTimeOnly(ReadFile(exchange)));
}

}  // namespace
}  // namespace vn
