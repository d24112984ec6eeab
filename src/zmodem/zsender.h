// Zmodem sending side: one call per listed file, then one with an empty
// path that ends the session.
#pragma once
#include <string>

namespace vn {

class ZmodemSession;

// True when the driver may go on with the next file. `skipped` is written
// when the receiver skipped the file or the path is a device, and when the
// file was offered and not skipped; it is left alone otherwise.
bool RunZmodemSend(ZmodemSession& session, const std::string& path, bool& skipped, bool first);

}  // namespace vn
