// PLACEHOLDER: the sender is being written; until then every send fails.
#include "zmodem/zsender.h"

namespace vn {

bool RunZmodemSend(ZmodemSession&, const std::string&, bool&, bool) { return false; }  // placeholder

}  // namespace vn
