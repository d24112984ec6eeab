// The caller's line on Linux, in place of the FOSSIL driver: standard
// input/output by default, or what VENNICK_COM<n> names (a device path,
// "fd:<k>", either prefixed "telnet:" for a raw telnet connection).
// Terminal lines go to raw 8-bit mode and are restored on every exit path.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "link/port.h"

namespace vn {

namespace platform_internal {
class LineWaitSource;
}

class LinuxLine : public Port {
 public:
  // Descriptors to watch in poll(): the read side and the write side.
  virtual int ReadFd() const = 0;
  virtual int WriteFd() const = 0;
  // Puts a terminal line back as it was found (also done by the destructor
  // and by the signal path).
  virtual void Restore() = 0;
  // What the clock asks before it sleeps on this line: nullptr once the
  // line is restored (or never was open), when only its descriptors count.
  virtual platform_internal::LineWaitSource* WaitSource() = 0;
};

// portNumber is 0-based (the exchange file's number minus 1). On failure
// returns nullptr and a reason in `error`.
std::unique_ptr<LinuxLine> OpenLinuxLine(uint16_t portNumber, uint32_t lineSpeed, std::string& error);
// A line whose carrier is down from the start: what a session runs on when
// its line cannot be opened, so that it ends as with carrier lost.
std::unique_ptr<LinuxLine> MakeHungUpLine();

}  // namespace vn
