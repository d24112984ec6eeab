// Placeholder so the program links while the real transfer code is written:
// both entries refuse the transfer. Replaced by xy_sender.cpp / xy_receiver.cpp.
#include "xymodem/xymodem.h"

namespace vn {

bool XYSend(ProtocolEnv&, const std::string&, char) { return false; }  // placeholder
bool XYReceive(ProtocolEnv&, const std::string&, char) { return false; }  // placeholder

}  // namespace vn
