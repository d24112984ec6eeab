// vnpair: runs two programs joined by one line (a socketpair), the way a
// host joins a caller to an external transfer program.
//
//   vnpair [--fd K] [--log FILE] [--sndbuf N] -- PROGRAM-A ARGS... -- PROGRAM-B ARGS...
//
// PROGRAM-B gets the line as its standard input and output (its standard
// error goes to FILE, or is discarded). PROGRAM-A gets the line as
// descriptor K when --fd is given (its own standard input/output stay the
// terminal, so it can show its screen), else as its standard input/output.
// --sndbuf N limits the kernel's buffering on the line to about N bytes each
// way: a slow line (through vnrelay) then has no hidden queue in front of
// it, as a serial line has none. Exits with A's status, or 1 when B failed. Each program holds only its own
// end of the line, so either sees the other hang up when it exits.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: vnpair [--fd K] [--log FILE] [--sndbuf N] -- PROGRAM-A ARGS... -- PROGRAM-B ARGS...\n");
  std::exit(2);
}

pid_t Start(std::vector<char*>& argv, int line, int asFd, int errFd) {
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    if (asFd >= 0) {
      if (line != asFd) {
        dup2(line, asFd);  // the copy is inherited; the original closes on exec
      } else {
        fcntl(line, F_SETFD, 0);
      }
    } else {
      dup2(line, 0);
      dup2(line, 1);
    }
    if (errFd >= 0) dup2(errFd, 2);
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "vnpair: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  int fdForA = -1;
  const char* log = nullptr;
  int sndbuf = 0;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (!std::strcmp(argv[i], "--fd") && i + 1 < argc) {
      fdForA = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--sndbuf") && i + 1 < argc) {
      sndbuf = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--log") && i + 1 < argc) {
      log = argv[++i];
    } else {
      Usage();
    }
  }
  if (i >= argc) Usage();
  std::vector<char*> a, b;
  for (++i; i < argc && std::strcmp(argv[i], "--") != 0; ++i) a.push_back(argv[i]);
  for (++i; i < argc; ++i) b.push_back(argv[i]);
  if (a.empty() || b.empty()) Usage();

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    std::perror("socketpair");
    return 1;
  }
  if (sndbuf > 0) {
    for (int fd : sv) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
    }
  }
  int errB = open(log ? log : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pb = Start(b, sv[1], -1, errB);
  close(sv[1]);
  pid_t pa = Start(a, sv[0], fdForA, -1);
  close(sv[0]);
  int sa = 0, sb = 0;
  waitpid(pa, &sa, 0);
  waitpid(pb, &sb, 0);
  if (!WIFEXITED(sb) || WEXITSTATUS(sb) != 0) {
    std::fprintf(stderr, "vnpair: %s ended with status %d\n", b[0], WIFEXITED(sb) ? WEXITSTATUS(sb) : 128 + WTERMSIG(sb));
    if (WIFEXITED(sa) && WEXITSTATUS(sa) == 0) return 1;
  }
  return WIFEXITED(sa) ? WEXITSTATUS(sa) : 128 + WTERMSIG(sa);
}
