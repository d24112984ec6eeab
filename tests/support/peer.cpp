// Spawning both programs: each child starts a session of its own (so it has
// no controlling terminal unless it is given its pty slave, and one kill of
// its process group takes whatever it started), gets the line as standard
// input and output and a file as standard error, and closes every other
// descriptor. The parent keeps no copy of a child's end, so that the other
// side sees the hang-up when a program ends.
#include "support/peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vn::test {

struct TempRoot {
  std::string path;
  ~TempRoot() {
    if (path.empty() || std::getenv("VENNICK_KEEP_TEMP")) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

namespace {

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

bool WriteFiles(const std::string& dir, const FileList& files) {
  for (const auto& [name, contents] : files) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (!WriteWholeFile(p.string(), contents)) return false;
  }
  return true;
}

std::vector<std::string> BuildEnvironment(const std::vector<std::string>& extra, bool dropLineSettings) {
  std::vector<std::string> env;
  auto key = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (dropLineSettings && entry.rfind("VENNICK_COM", 0) == 0) continue;
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return key(x) == key(entry); });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct Child {
  pid_t pid = -1;
  bool done = false;
  int64_t doneAt = 0;
  ProcessResult* result = nullptr;
};

// Everything the child needs is prepared before fork(): after it only
// async-signal-safe calls run, since other threads may hold locks.
pid_t Spawn(const ProgramSpec& program, const std::vector<std::string>& env, const std::string& dir, int lineFd,
            int lineWriteFd, bool controllingTerminal, int errFd) {
  if (program.argv.empty()) return -1;
  std::string path = FindProgram(program.argv[0]);
  std::vector<char*> argv;
  for (const std::string& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid != 0) return pid;
  setsid();
  if (controllingTerminal) ioctl(lineFd, TIOCSCTTY, 0);
  if (lineFd == 1) lineFd = dup(lineFd);  // not to be overwritten before it is used
  dup2(lineWriteFd, 1);
  dup2(lineFd, 0);
  dup2(errFd, 2);
  if (chdir(dir.c_str()) != 0) _exit(126);
  close_range(3, ~0U, 0);
  // The test process may ignore or block signals; the program must start
  // with the defaults a host would give it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(path.c_str(), argv.data(), envp.data());
  _exit(127);
}

void Reap(Child& c, bool block) {
  if (c.pid < 0 || c.done) return;
  int status = 0;
  pid_t r = waitpid(c.pid, &status, block ? 0 : WNOHANG);
  if (r != c.pid) return;
  c.done = true;
  c.doneAt = NowMs();
  c.result->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Kill(Child& c) {
  if (c.pid < 0 || c.done) return;
  kill(-c.pid, SIGKILL);
  kill(c.pid, SIGKILL);
  c.result->killed = true;
  Reap(c, true);
}

void MakeRawTerminal(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

// A line: [0] the end given to a child, [1] the other end.
struct LineEnds {
  int child = -1;
  int other = -1;
  bool childIsSlave = false;
  int childWrite = -1;  // pipes: the child's write side (child is its read side)
  int ChildWrite() const { return childWrite >= 0 ? childWrite : child; }
};

bool MakeLine(bool pty, bool raw, LineEnds& ends) {
  if (pty) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (raw) MakeRawTerminal(slave);
    ends.child = slave;
    ends.other = master;
    ends.childIsSlave = true;
    return true;
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  ends.child = sv[0];
  ends.other = sv[1];
  return true;
}

void SmallSocketBuffers(int fd) {
  int size = 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void CloseIf(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

EndToEndResult RunEndToEnd(const EndToEndSetup& setup) {
  EndToEndResult result;
  auto root = std::make_shared<TempRoot>();
  char pattern[] = "/tmp/vennick-e2e.XXXXXX";
  if (!mkdtemp(pattern)) {
    result.vennick.stderrText = "cannot create a temporary directory";
    return result;
  }
  root->path = pattern;
  result.root = root;
  result.vennickDir = root->path + "/vennick";
  result.peerDir = root->path + "/peer";
  mkdir(result.vennickDir.c_str(), 0755);
  mkdir(result.peerDir.c_str(), 0755);
  WriteFiles(result.vennickDir, setup.vennickFiles);
  WriteWholeFile(result.vennickDir + "/QRVNFILE.$$$", setup.exchangeFile);
  WriteFiles(result.peerDir, setup.peer.files);

  const bool ptyPeer = setup.line == LineKind::kPtyPeerOnSlave;
  const bool ptyVennick = setup.line == LineKind::kPtyVennickOnSlave;
  LineEnds vennickLine;  // vennick's end is .child
  LineEnds peerLine;     // the peer's end is .child
  int heldMaster = -1;   // our copy of the pty master: see below
  std::unique_ptr<Relay> relay;
  bool ok = true;
  if (setup.useRelay && setup.line == LineKind::kPipes) {
    result.vennick.stderrText = "the relay needs a line open both ways: no pipes";
    return result;
  }
  if (setup.useRelay) {
    ok = MakeLine(ptyVennick, setup.ptyStartsRaw, vennickLine) && MakeLine(ptyPeer, setup.ptyStartsRaw, peerLine);
    bool limited = setup.toPeer.bitsPerSecond || setup.toVennick.bitsPerSecond;
    if (ok && limited) {
      // Keep the kernel from hiding seconds of line time between the
      // programs and the relay's clocked output.
      for (int fd : {vennickLine.child, vennickLine.other, peerLine.child, peerLine.other}) SmallSocketBuffers(fd);
    }
  } else if (ptyPeer || ptyVennick) {
    LineEnds ends;
    ok = MakeLine(true, setup.ptyStartsRaw, ends);
    if (ok) {
      // The slave goes to whoever is "on the slave"; the master to the other.
      LineEnds& slaveSide = ptyPeer ? peerLine : vennickLine;
      LineEnds& masterSide = ptyPeer ? vennickLine : peerLine;
      slaveSide.child = ends.child;
      slaveSide.childIsSlave = true;
      masterSide.child = ends.other;
      // With vennick on the slave, the line stays up for a moment after the
      // peer ends, as a host's line does after the caller's program exits:
      // the hang-up (SIGHUP and SIGCONT to vennick) then cannot land in the
      // middle of its exit. That matters under LeakSanitizer, whose check at
      // exit stops the process with ptrace: a SIGCONT arriving then cancels
      // the stop and the check waits for ever.
      // The same holds the other way round: a caller's program on the
      // slave (sz) that is still restoring its terminal when vennick ends
      // would be killed by the hang-up (exit 129) although the host's line
      // would have stayed up.
      heldMaster = fcntl(ends.other, F_DUPFD_CLOEXEC, 0);
    }
  } else if (setup.line == LineKind::kPipes) {
    int toVennick[2];
    int toPeer[2];
    ok = pipe2(toVennick, O_CLOEXEC) == 0 && pipe2(toPeer, O_CLOEXEC) == 0;
    if (ok) {
      vennickLine.child = toVennick[0];
      vennickLine.childWrite = toPeer[1];
      peerLine.child = toPeer[0];
      peerLine.childWrite = toVennick[1];
    }
  } else {
    LineEnds ends;
    ok = MakeLine(false, false, ends);
    vennickLine.child = ends.child;
    peerLine.child = ends.other;
  }
  if (!ok) {
    result.vennick.stderrText = std::string("cannot create the line: ") + std::strerror(errno);
    return result;
  }

  int vennickErr = open((root->path + "/vennick.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int peerErr = open((root->path + "/peer.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  ProgramSpec vennickProgram;
  vennickProgram.argv = {setup.vennickBinary};
  Child vennick;
  vennick.result = &result.vennick;
  Child peer;
  peer.result = &result.peer;
  vennick.pid = Spawn(vennickProgram, BuildEnvironment(setup.vennickEnv, true), result.vennickDir, vennickLine.child,
                      vennickLine.ChildWrite(), vennickLine.childIsSlave, vennickErr);
  peer.pid = Spawn(setup.peer, BuildEnvironment(setup.peer.env, false), result.peerDir, peerLine.child,
                   peerLine.ChildWrite(), peerLine.childIsSlave, peerErr);
  result.vennick.started = vennick.pid > 0;
  result.peer.started = peer.pid > 0;
  CloseIf(vennickLine.child);
  CloseIf(vennickLine.childWrite);
  CloseIf(peerLine.child);
  CloseIf(peerLine.childWrite);
  CloseIf(vennickErr);
  CloseIf(peerErr);
  if (setup.useRelay) {
    relay = std::make_unique<Relay>(vennickLine.other, peerLine.other, setup.toPeer, setup.toVennick);
    vennickLine.other = peerLine.other = -1;
    relay->Start();
  }
  if (vennick.pid < 0) vennick.done = true;
  if (peer.pid < 0) peer.done = true;

  const int64_t deadline = NowMs() + setup.timeoutMs;
  while (!(vennick.done && peer.done)) {
    Reap(vennick, false);
    Reap(peer, false);
    int64_t now = NowMs();
    if (now >= deadline) {
      result.timedOut = true;
      Kill(vennick);
      Kill(peer);
      break;
    }
    // When the program on the slave ends, or a second after the one on the
    // master, the line hangs up for good.
    const Child& onSlave = ptyVennick ? vennick : peer;
    const Child& onMaster = ptyVennick ? peer : vennick;
    if (heldMaster >= 0 && (onSlave.done || (onMaster.done && now - onMaster.doneAt >= 1000))) CloseIf(heldMaster);
    if (vennick.done && !peer.done && now - vennick.doneAt >= setup.graceMs) Kill(peer);
    if (peer.done && !vennick.done && now - peer.doneAt >= setup.graceMs) Kill(vennick);
    if (!(vennick.done && peer.done)) usleep(2000);
  }
  CloseIf(heldMaster);
  if (relay) {
    relay->Wait(200);
    relay->Stop();
    result.relay = relay->Counts();
  }

  result.vennick.stderrText = ReadWholeFile(root->path + "/vennick.stderr");
  result.peer.stderrText = ReadWholeFile(root->path + "/peer.stderr");
  result.exchangeFile = ReadWholeFile(result.vennickDir + "/QRVNFILE.$$$");
  return result;
}

std::string EndToEndResult::Describe() const {
  std::ostringstream out;
  auto one = [&](const char* name, const ProcessResult& p) {
    out << name << ": ";
    if (!p.started) {
      out << "not started\n";
    } else {
      out << "exit " << p.exitCode << (p.killed ? " (killed)" : "") << "\n";
    }
    if (!p.stderrText.empty()) out << "  stderr: " << p.stderrText.substr(0, 4000) << "\n";
  };
  if (timedOut) out << "TIMED OUT\n";
  one("vennick", vennick);
  one("peer", peer);
  out << "exchange file:\n" << exchangeFile << "\n";
  out << "vennick dir:";
  for (const std::string& n : ListDirectory(vennickDir)) out << " " << n;
  out << "\npeer dir:";
  for (const std::string& n : ListDirectory(peerDir)) out << " " << n;
  out << "\nrelay: " << relay.aToB << " bytes to the peer, " << relay.bToA << " to vennick, " << relay.corrupted
      << " corrupted, " << relay.dropped << " dropped\n";
  return out.str();
}

ProgramSpec VennickPeer(const std::string& exchangeFile, FileList files, const std::string& binary) {
  ProgramSpec p;
  p.argv = {binary};
  p.files = std::move(files);
  p.files.emplace_back("QRVNFILE.$$$", exchangeFile);
  // Its own line settings must not leak in from the test's environment.
  p.env = {"VENNICK_COM1=", "VENNICK_COM2=", "VENNICK_COM3=", "VENNICK_COM4="};
  return p;
}

std::string ReadWholeFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteWholeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return static_cast<bool>(out);
}

std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string PatternBytes(size_t length, uint32_t seed) {
  std::string s(length, '\0');
  uint64_t state = seed;
  for (size_t i = 0; i < length; ++i) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    s[i] = static_cast<char>((z ^ (z >> 31)) & 0xFF);
  }
  return s;
}

}  // namespace vn::test
