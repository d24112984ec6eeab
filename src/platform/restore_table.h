// Descriptor flags and terminal modes as the line found them, kept in a
// fixed table so that a fatal signal's handler can put them back without
// allocating or locking.
#pragma once
#include <termios.h>

namespace vn {

// Saves `fd`'s flags and, when `modes` is given, its terminal modes.
// Returns the slot, or -1 when the flags cannot be read or the table is full.
int SaveLineState(int fd, const termios* modes);
// Gives the slot up, first putting back what it saved when `restore` is set.
// A negative slot is ignored.
void ReleaseLineState(int slot, bool restore);
// Puts back every saved state and empties the table. Async-signal-safe
// (tcsetattr and fcntl only): this is the restore hook.
void RestoreAllLineStates();

}  // namespace vn
