// Signal handling. Handlers only set flags and write one byte into a wake-up
// pipe; everything else happens in the program's own flow: the line reads
// the hang-up flag as carrier lost, the keyboard takes the Escape count.
// A fatal signal runs the restore hooks (terminal modes, descriptor flags)
// and then takes its default action, so a crash never leaves a caller's
// terminal in raw mode. Hooks run at most once, whichever path comes first.
#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/platform_internal.h"

namespace vn {
namespace {

constexpr int kMaxHooks = 16;

std::atomic<int> hangup{0};
std::atomic<int> escapes{0};
std::atomic<int> escapesReceived{0};
std::atomic<int> wakeRead{-1};
std::atomic<int> wakeWrite{-1};
std::atomic<void (*)()> hooks[kMaxHooks];
std::atomic<int> hookCount{0};
std::atomic<bool> atexitDone{false};
std::atomic<bool> installed{false};

// Signals whose default action ends the process; each gets the restore hooks
// first. Only those still at their default are taken over.
constexpr int kFatalSignals[] = {SIGQUIT, SIGILL,  SIGABRT, SIGFPE,  SIGSEGV, SIGBUS,    SIGSYS,
                                 SIGTRAP, SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM};

void RunRestoreHooks() {
  int n = hookCount.load();
  if (n > kMaxHooks) n = kMaxHooks;
  // Last registered first, like atexit: the later hook may depend on the
  // earlier state.
  for (int i = n - 1; i >= 0; --i) {
    void (*hook)() = hooks[i].exchange(nullptr);
    if (hook) hook();
  }
}

void Wake() {
  int fd = wakeWrite.load();
  if (fd >= 0) {
    int saved = errno;
    char byte = 0;
    (void)!write(fd, &byte, 1);
    errno = saved;
  }
}

void OnHangup(int) {
  hangup.store(1);
  Wake();
}

void OnEscape(int) {
  escapes.fetch_add(1);
  escapesReceived.fetch_add(1);
  Wake();
}

void OnFatal(int sig) {
  RunRestoreHooks();
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // A synchronous fault returns here only if the signal was blocked; the
  // faulting instruction then runs again under the default action.
}

void Catch(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a signal must end the poll() of a wait at once.
  sa.sa_flags = flags;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void InstallSignalHandlers() {
  if (installed.exchange(true)) return;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wakeRead.store(fds[0]);
    wakeWrite.store(fds[1]);
  }
  signal(SIGPIPE, SIG_IGN);
  Catch(SIGHUP, OnHangup, 0);
  Catch(SIGINT, OnEscape, 0);
  Catch(SIGTERM, OnEscape, 0);
  for (int sig : kFatalSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO)) {
      Catch(sig, OnFatal, SA_NODEFER);
    }
  }
}

bool HangupSignalled() { return hangup.load(std::memory_order_relaxed) != 0; }

bool EscapeSignalPending() { return escapes.load(std::memory_order_relaxed) > 0; }

int EscapeSignalsReceived() { return escapesReceived.load(std::memory_order_relaxed); }

bool TakeEscapeSignal() {
  int n = escapes.load();
  while (n > 0) {
    if (escapes.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void AddRestoreHook(void (*hook)()) {
  if (!hook) return;
  int n = hookCount.load();
  for (int i = 0; i < n && i < kMaxHooks; ++i) {
    if (hooks[i].load() == hook) return;  // once is enough
  }
  int slot = hookCount.fetch_add(1);
  if (slot >= kMaxHooks) {
    hookCount.store(kMaxHooks);
    return;
  }
  hooks[slot].store(hook);
  if (!atexitDone.exchange(true)) std::atexit(RunRestoreHooks);
}

namespace platform_internal {

int SignalWakeFd() { return wakeRead.load(); }

void DrainSignalWake() {
  int fd = wakeRead.load();
  if (fd < 0) return;
  char buffer[64];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace platform_internal
}  // namespace vn
