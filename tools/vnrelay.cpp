// vnrelay: puts a line with a speed and faults between this program's line
// (its standard input, a socket or terminal open both ways) and a program
// it starts on a socketpair of its own.
//
//   vnrelay [--bps N] [--corrupt N] [--drop N] [--seed N] [--delay MS]
//           [--delay-to MS] [--delay-from MS] [--buffer N]
//           [--stall-to N[:MS]] [--stall-from N[:MS]] [--hangup-to N] [--hangup-from N]
//           [--telnet-client [--telnet-commands N] [--telnet-idle MS]] -- PROGRAM ARGS...
//
// --bps N      at most N bits a second each way (10 bits a byte); 0 = no limit
// --corrupt N  flip bits of one byte in N (fixed seed), each way
// --drop N     drop one byte in N, each way
// --seed N     seed of the fault generator (default 1)
// --delay MS   each byte arrives MS milliseconds after it was sent, each way;
//              --delay-to / --delay-from set the way to or from PROGRAM alone
// --buffer N   hold at most about N bytes on the way, each way, and ask the
//              kernel for buffers of that size on the line and the socketpair
// --stall-to N[:MS]
//              once N bytes have reached PROGRAM, carry nothing more to it
//              (PROGRAM "stops reading") for MS milliseconds, or for good when
//              MS is left out: then the line stays up even when PROGRAM
//              ends, until the other side hangs up
// --stall-from N[:MS]  the same for the bytes from PROGRAM
// --hangup-to N / --hangup-from N
//              drop the line once N bytes have reached PROGRAM / the line
// --telnet-client
//              play the caller's telnet client towards PROGRAM (run it with
//              VENNICK_COM1=telnet:): FFh doubled towards it and undoubled
//              from it, its commands removed, commands of our own injected
// --telnet-commands N  a command before one byte in N (default 200; 0 none)
// --telnet-idle MS     and one after MS quiet milliseconds (default 50; 0 none)
// Counts go to standard error at the end. Exits with PROGRAM's status.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "relay/relay.h"

namespace {

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: vnrelay [--bps N] [--corrupt N] [--drop N] [--seed N] [--delay MS]\n"
               "               [--delay-to MS] [--delay-from MS] [--buffer N]\n"
               "               [--stall-to N[:MS]] [--stall-from N[:MS]] [--hangup-to N] [--hangup-from N]\n"
               "               [--telnet-client [--telnet-commands N] [--telnet-idle MS]] -- PROGRAM ARGS...\n");
  std::exit(2);
}

unsigned long Number(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno || !end || *end) Usage();
  return v;
}

// N[:MS] for a stall.
void Stall(const char* text, vn::test::RelayFaults& f) {
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(text, &end, 10);
  if (errno || !end || end == text || (*end && *end != ':')) Usage();
  f.stallAfter = n;
  f.stallMs = *end ? static_cast<uint32_t>(Number(end + 1)) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  vn::test::RelayFaults faults;
  // Settings of one way only, laid over the common ones at the end.
  vn::test::RelayFaults to, from;
  long delayTo = -1, delayFrom = -1;
  bool telnet = false;
  uint32_t commandOneIn = 200;
  uint32_t idleMs = 50;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (!std::strcmp(argv[i], "--telnet-client")) {
      telnet = true;
      continue;
    }
    if (i + 1 >= argc) Usage();
    if (!std::strcmp(argv[i], "--telnet-commands")) {
      commandOneIn = static_cast<uint32_t>(Number(argv[++i]));
    } else if (!std::strcmp(argv[i], "--telnet-idle")) {
      idleMs = static_cast<uint32_t>(Number(argv[++i]));
    } else if (!std::strcmp(argv[i], "--bps")) {
      faults.bitsPerSecond = static_cast<uint32_t>(Number(argv[++i]));
    } else if (!std::strcmp(argv[i], "--corrupt")) {
      faults.corruptOneIn = static_cast<uint32_t>(Number(argv[++i]));
    } else if (!std::strcmp(argv[i], "--drop")) {
      faults.dropOneIn = static_cast<uint32_t>(Number(argv[++i]));
    } else if (!std::strcmp(argv[i], "--seed")) {
      faults.seed = Number(argv[++i]);
    } else if (!std::strcmp(argv[i], "--delay")) {
      faults.delayMs = static_cast<uint32_t>(Number(argv[++i]));
    } else if (!std::strcmp(argv[i], "--delay-to")) {
      delayTo = static_cast<long>(Number(argv[++i]));
    } else if (!std::strcmp(argv[i], "--delay-from")) {
      delayFrom = static_cast<long>(Number(argv[++i]));
    } else if (!std::strcmp(argv[i], "--buffer")) {
      faults.bufferBytes = static_cast<uint32_t>(Number(argv[++i]));
    } else if (!std::strcmp(argv[i], "--stall-to")) {
      Stall(argv[++i], to);
    } else if (!std::strcmp(argv[i], "--stall-from")) {
      Stall(argv[++i], from);
    } else if (!std::strcmp(argv[i], "--hangup-to")) {
      to.hangUpAfter = Number(argv[++i]);
    } else if (!std::strcmp(argv[i], "--hangup-from")) {
      from.hangUpAfter = Number(argv[++i]);
    } else {
      Usage();
    }
  }
  if (i + 1 >= argc) Usage();
  std::vector<char*> program(argv + i + 1, argv + argc);
  program.push_back(nullptr);

  // A descriptor inherited by mistake (say, the far end of our own line)
  // would keep the line from ever hanging up.
  close_range(3, ~0U, 0);
  int flags = fcntl(0, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) {
    std::fprintf(stderr, "vnrelay: standard input must be the line, open for reading and writing\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    std::perror("vnrelay: socketpair");
    return 1;
  }
  if (faults.bitsPerSecond || faults.bufferBytes) {
    // Small kernel buffers, so the line's speed is what the programs feel.
    int size = faults.bufferBytes ? static_cast<int>(faults.bufferBytes) : 4096;
    for (int fd : {0, sv[0], sv[1]}) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("vnrelay: fork");
    return 1;
  }
  if (pid == 0) {
    dup2(sv[1], 0);
    dup2(sv[1], 1);
    signal(SIGPIPE, SIG_DFL);
    execvp(program[0], program.data());
    std::fprintf(stderr, "vnrelay: cannot run %s: %s\n", program[0], std::strerror(errno));
    _exit(127);
  }
  close(sv[1]);
  // Standard output is the same line as standard input; only one is used.
  int line = dup(0);
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  close(null);
  vn::test::RelayFaults other = faults;
  other.seed = faults.seed + 1000003;
  if (telnet) {
    // The line (A) is the plain side; PROGRAM (B) is on the telnet side.
    faults.telnet = vn::test::TelnetFraming::kEncode;
    faults.commandOneIn = commandOneIn;
    faults.idleCommandMs = idleMs;
    other.telnet = vn::test::TelnetFraming::kDecode;
  }
  if (delayTo >= 0) faults.delayMs = static_cast<uint32_t>(delayTo);
  if (delayFrom >= 0) other.delayMs = static_cast<uint32_t>(delayFrom);
  faults.stallAfter = to.stallAfter;
  faults.stallMs = to.stallMs;
  faults.hangUpAfter = to.hangUpAfter;
  other.stallAfter = from.stallAfter;
  other.stallMs = from.stallMs;
  other.hangUpAfter = from.hangUpAfter;
  vn::test::Relay relay(line, sv[0], faults, other);
  relay.Run();
  int status = 0;
  waitpid(pid, &status, 0);
  vn::test::RelayCounts c = relay.Counts();
  std::fprintf(stderr,
               "vnrelay: %llu bytes in, %llu bytes out, %llu corrupted, %llu dropped, %llu telnet commands%s%s\n",
               static_cast<unsigned long long>(c.aToB), static_cast<unsigned long long>(c.bToA),
               static_cast<unsigned long long>(c.corrupted), static_cast<unsigned long long>(c.dropped),
               static_cast<unsigned long long>(c.commands), c.stalled ? ", stalled" : "",
               c.hungUp ? ", hung up" : "");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
