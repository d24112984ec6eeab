#include "platform/raw_mode.h"

#include <cerrno>
#include <cstring>

#include "platform/platform_internal.h"

namespace vn {
namespace {

platform_internal::SetModesCall setModes = nullptr;  // tests only; tcsetattr otherwise

void MakeRaw(termios& t) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(CSIZE | PARENB);
  t.c_cflag |= CS8 | CREAD;
  // VMIN 1 keeps a read of 0 bytes meaning end of file, never "nothing yet".
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

bool IsRaw(const termios& t) {
  return !(t.c_iflag & (BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY)) &&
         !(t.c_oflag & OPOST) && !(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN)) &&
         (t.c_cflag & (CSIZE | PARENB)) == CS8 && (t.c_cflag & CREAD) && t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0;
}

}  // namespace

// tcsetattr() succeeds when any one of the changes took, so the modes are
// read back: only a line that really is raw counts.
bool PutIntoRawMode(int fd, const termios& found, std::string& error) {
  termios raw = found;
  MakeRaw(raw);
  int r = setModes ? setModes(fd, TCSANOW, &raw) : tcsetattr(fd, TCSANOW, &raw);
  if (r != 0) {
    error = std::string("cannot put the line into raw mode: ") + std::strerror(errno);
    return false;
  }
  termios now{};
  if (tcgetattr(fd, &now) != 0) {
    error = std::string("cannot read the line's modes back: ") + std::strerror(errno);
    return false;
  }
  if (!IsRaw(now)) {
    error = "the line did not take raw mode";
    return false;
  }
  return true;
}

namespace platform_internal {

void ReplaceSetModesForTest(SetModesCall call) { setModes = call; }

}  // namespace platform_internal

}  // namespace vn
