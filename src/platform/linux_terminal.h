// The local operator's terminal on Linux: the screen model drawn on the
// controlling terminal (UTF-8 box drawing, only changed cells, rate-limited)
// and its keys read as BIOS keys. SIGINT and SIGTERM read as Escape even
// when there is no terminal. Nothing is drawn when there is no terminal or
// the terminal is the line itself.
#pragma once
#include <memory>

#include "console/keyboard.h"
#include "console/screen.h"

namespace vn {

class LinuxTerminal : public Keyboard {
 public:
  // -1 when there is no keyboard to watch.
  virtual int KeyboardFd() const = 0;
  // Draws pending changes of the screen when due; returns the milliseconds
  // until a pending draw is due (or a lone ESC becomes Escape), or -1 when
  // nothing is pending.
  virtual int Pump() = 0;
  // Last draw, then the terminal back as it was found.
  virtual void Finish() = 0;
};

// lineReadFd/lineWriteFd: the caller's line, so that a terminal that is the
// line is left alone.
std::unique_ptr<LinuxTerminal> OpenLinuxTerminal(Screen& screen, int lineReadFd, int lineWriteFd);
// The same terminal over descriptors the caller owns (a pty or a pipe in the
// tests): the model is drawn on displayFd, keys are read from keyboardFd (-1
// for none). Both are made non-blocking; neither is closed.
std::unique_ptr<LinuxTerminal> OpenTerminalOnFds(Screen& screen, int displayFd, int keyboardFd);

}  // namespace vn
