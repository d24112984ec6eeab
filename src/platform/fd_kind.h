// What kind of descriptor the host handed over: it decides how the line
// asks the kernel what it still holds, how a purge reaches it, and how a
// hang-up is made.
#pragma once

namespace vn {

enum class FdKind { kTerminal, kPtyMaster, kSocket, kPipe, kOther };

FdKind KindOf(int fd);
// Whether two descriptors are the same terminal device.
bool SameTerminal(int a, int b);

}  // namespace vn
