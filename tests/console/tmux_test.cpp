// The real program on a real terminal: vennick runs in a tmux pane (its
// controlling terminal) with a silent line made of two FIFOs, and the pane
// is read back with capture-pane. The status window must be there, and the
// operator's SIGTERM must reach the session as Escape.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/require_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs argv, returns its standard output; kills it after `timeout`.
struct RunResult {
  int status = -1;
  std::string out;
};

RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 5000ms) {
  RunResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    setenv("TERM", "xterm", 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      result.status = status;
      return result;
    }
    if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return result;
}

bool HaveTmux() { return Run({"tmux", "-V"}).status == 0; }

bool ProcessAlive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// One tmux server of our own, gone at the end whatever happens.
class TmuxServer {
 public:
  TmuxServer() : socket_("vn-test-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr))) {}
  ~TmuxServer() { Tmux({"kill-server"}); }
  RunResult Tmux(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
  }
  std::string Capture() const { return Tmux({"capture-pane", "-p", "-t", "vn"}).out; }

 private:
  std::string socket_;
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vn-tmux-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Polls the pane until `text` shows, within the bound.
bool WaitForText(const TmuxServer& tmux, const std::string& text, std::string& screen,
                 std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  do {
    screen = tmux.Capture();
    if (screen.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(Tmux, UploadWindowAppearsAndSigtermCancels) {
  VN_REQUIRE_PEER(HaveTmux(), "tmux is not installed");
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  fs::create_directory(dir.path() / "up");
  {
    std::ofstream exchange(dir.path() / "QRVNFILE.$$$", std::ios::binary);
    exchange << "2400\r\n1\r\nU\r\nZ\r\n" << (dir.path() / "up").string() << "/\r\n";
  }
  // The line: standard input and output on two FIFOs that nobody else
  // opens, so the peer stays silent and the pane stays the terminal.
  ASSERT_EQ(mkfifo((dir.path() / "in.fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir.path() / "out.fifo").c_str(), 0600), 0);

  TmuxServer tmux;
  const std::string command =
      "cd '" + dir.path().string() + "' && exec '" VENNICK_BINARY "' 0<>in.fifo 1<>out.fifo";
  ASSERT_EQ(tmux.Tmux({"new-session", "-d", "-x", "80", "-y", "25", "-s", "vn", command}).status, 0);
  tmux.Tmux({"set-option", "-t", "vn", "remain-on-exit", "on"});
  const pid_t pid = static_cast<pid_t>(std::atoi(tmux.Tmux({"display", "-p", "-t", "vn", "#{pane_pid}"}).out.c_str()));

  std::string screen;
  const bool drawn = WaitForText(tmux, "Receiving", screen, 10s);
  ASSERT_TRUE(drawn) << "no status window within 10 s; the pane shows:\n" << screen;

  // Rows 8 and 13 as drawn at column 10 (tmux trims trailing blanks).
  std::vector<std::string> rows;
  for (size_t start = 0; start <= screen.size();) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    rows.push_back(screen.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_GE(rows.size(), 21u) << screen;
  EXPECT_EQ(rows[7], "         ╒═══════════════════════╡ Receiving ╞════════════════════════╕");
  EXPECT_EQ(rows[12].substr(0, 9 + 3 + 16), "         │ Protocol      :");
  EXPECT_EQ(rows[20], "         ╘════════════════════════════════════════════════════════════╛");
  EXPECT_EQ(rows[0], "") << "nothing drawn outside the window";

  // The frame is cyan on blue (SGR 36 and 44 in the escape form of the pane).
  const std::string coloured = tmux.Tmux({"capture-pane", "-p", "-e", "-t", "vn"}).out;
  EXPECT_NE(coloured.find("\x1b[36m\x1b[44m"), std::string::npos) << coloured;

  // SIGTERM is the operator's Escape.
  ASSERT_TRUE(ProcessAlive(pid));
  kill(pid, SIGTERM);
  EXPECT_TRUE(WaitForText(tmux, "Transfer cancelled from console", screen, 10s)) << screen;

  // Done with it: end it while the server can still reap it.
  if (ProcessAlive(pid)) kill(pid, SIGKILL);
  for (int i = 0; i < 50; ++i) {
    if (tmux.Tmux({"display", "-p", "-t", "vn", "#{pane_dead}"}).out.rfind("1", 0) == 0) break;
    std::this_thread::sleep_for(50ms);
  }
}

// A session that ends at once (its line is at end of file: carrier lost)
// leaves the terminal as it found it: modes, cursor, a cleared screen.
TEST(Tmux, TerminalIsRestoredAtExit) {
  VN_REQUIRE_PEER(HaveTmux(), "tmux is not installed");
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  fs::create_directory(dir.path() / "up");
  {
    std::ofstream exchange(dir.path() / "QRVNFILE.$$$", std::ios::binary);
    exchange << "2400\r\n1\r\nU\r\nZ\r\n" << (dir.path() / "up").string() << "/\r\n";
  }
  TmuxServer tmux;
  const std::string command = "cd '" + dir.path().string() + "' && '" VENNICK_BINARY
                              "' </dev/null >/dev/null; echo status=$?; stty -a; echo end-of-check; sleep 30";
  ASSERT_EQ(tmux.Tmux({"new-session", "-d", "-x", "80", "-y", "25", "-s", "vn", command}).status, 0);
  std::string screen;
  ASSERT_TRUE(WaitForText(tmux, "end-of-check", screen, 15s)) << screen;
  EXPECT_EQ(screen.rfind("status=0", 0), 0u) << "the screen was cleared, cursor home:\n" << screen;
  EXPECT_EQ(screen.find("Receiving"), std::string::npos) << screen;
  for (const char* mode : {" icanon", " echo ", " icrnl"}) {
    EXPECT_NE(screen.find(mode), std::string::npos) << mode << " not restored:\n" << screen;
  }
  EXPECT_EQ(tmux.Tmux({"display", "-p", "-t", "vn", "#{cursor_flag}"}).out, "1\n") << "cursor shown again";
  std::ifstream exchange(dir.path() / "QRVNFILE.$$$", std::ios::binary);
  const std::string results((std::istreambuf_iterator<char>(exchange)), std::istreambuf_iterator<char>());
  EXPECT_NE(results.find("TIME: "), std::string::npos) << results;
}

}  // namespace
