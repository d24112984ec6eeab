#include "platform/fd_kind.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace vn {

FdKind KindOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return FdKind::kOther;
  if (S_ISSOCK(st.st_mode)) return FdKind::kSocket;
  if (S_ISFIFO(st.st_mode)) return FdKind::kPipe;
  if (isatty(fd)) {
    // The master side of a pty answers isatty() too, but its modes are the
    // slave's: the program on the other side owns them.
    int n = 0;
    if (ioctl(fd, TIOCGPTN, &n) == 0) return FdKind::kPtyMaster;
    return FdKind::kTerminal;
  }
  return FdKind::kOther;
}

bool SameTerminal(int a, int b) {
  struct stat sa {}, sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace vn
