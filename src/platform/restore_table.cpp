/*
 * Keeps up to 32 descriptors' file status flags and optional terminal modes in a fixed array.
 * SaveLineState fills a free slot under the mutex, and ReleaseLineState gives one back.
 * RestoreAllLineStates walks the array without the mutex, claiming each slot through its atomic
 * active flag. Whichever path clears that flag first is the only one that restores it.
 */
#include "platform/restore_table.h"

#include <fcntl.h>

#include <atomic>
#include <mutex>

namespace vn {
namespace {

struct SavedFd {
  std::atomic<bool> active{false};
  int fd = -1;
  int flags = 0;
  bool hasTermios = false;
  termios modes{};
};

constexpr int kSavedSlots = 32;
SavedFd savedFds[kSavedSlots];
std::mutex savedMutex;

void RestoreSlot(SavedFd& slot) {
  if (slot.hasTermios) tcsetattr(slot.fd, TCSANOW, &slot.modes);
  fcntl(slot.fd, F_SETFL, slot.flags);
}

}  // namespace

// Later slots first, so that two descriptors sharing one open file end with
// the flags the first one found.
void RestoreAllLineStates() {
  for (int i = kSavedSlots - 1; i >= 0; --i) {
    if (savedFds[i].active.exchange(false)) RestoreSlot(savedFds[i]);
  }
}

int SaveLineState(int fd, const termios* modes) {
  std::lock_guard<std::mutex> lock(savedMutex);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  for (int i = 0; i < kSavedSlots; ++i) {
    SavedFd& slot = savedFds[i];
    if (slot.active.load()) continue;
    slot.fd = fd;
    slot.flags = flags;
    slot.hasTermios = modes != nullptr;
    if (modes) slot.modes = *modes;
    // The slot is marked active only after its fields are written, so a restore that sees it
    // active finds them filled.
    slot.active.store(true);
    return i;
  }
  return -1;
}

void ReleaseLineState(int slot, bool restore) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(savedMutex);
  if (savedFds[slot].active.exchange(false) && restore) RestoreSlot(savedFds[slot]);
}

}  // namespace vn
