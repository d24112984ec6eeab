// A terminal line in raw 8-bit mode: a line left cooked would silently
// change binary data (CR to LF, ^C, ^S/^Q, the top bit).
#pragma once
#include <termios.h>

#include <string>

namespace vn {

// Puts the terminal `fd`, found with `found` modes, into raw mode and reads
// the modes back; false with a reason unless the line really is raw.
bool PutIntoRawMode(int fd, const termios& found, std::string& error);

}  // namespace vn
