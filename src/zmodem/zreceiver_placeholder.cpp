// PLACEHOLDER until the receiver lands: refuses every upload so the
// program links. Delete this file when zreceiver.cpp provides
// RunZmodemReceive.
#include "zmodem/zreceiver.h"

namespace vn {

int RunZmodemReceive(ZmodemSession&, const std::string&) { return 1; }  // placeholder

}  // namespace vn
