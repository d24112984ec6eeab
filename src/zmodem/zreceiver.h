// Zmodem receiving side: the whole batch into `directory`.
#pragma once
#include <string>

namespace vn {

class ZmodemSession;

// 0 when the session ended with the sender's ZFIN, 1 otherwise.
int RunZmodemReceive(ZmodemSession& session, const std::string& directory);

}  // namespace vn
