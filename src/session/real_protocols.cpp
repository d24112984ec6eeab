/*
 * Forwards the protocol entries: Xmodem/Ymodem calls go straight to the free functions with the
 * shared environment, while both Zmodem entries go through one Zmodem object that this object
 * creates once and keeps.
 */
#include "session/real_protocols.h"

#include "xymodem/xymodem.h"
#include "zmodem/zmodem.h"

namespace vn {

RealProtocolEntries::RealProtocolEntries(ProtocolEnv& env) : env_(env) {}
RealProtocolEntries::~RealProtocolEntries() = default;

Zmodem& RealProtocolEntries::zmodem() {
  // The Zmodem object is made on the first Zmodem call only, so a session without Zmodem builds
  // none, and later calls reuse its state.
  if (!zmodem_) zmodem_ = std::make_unique<Zmodem>(env_);
  return *zmodem_;
}

bool RealProtocolEntries::XYSend(const std::string& path, char letter) {
  return vn::XYSend(env_, path, letter);
}

bool RealProtocolEntries::XYReceive(const std::string& path, char letter) {
  return vn::XYReceive(env_, path, letter);
}

bool RealProtocolEntries::ZmodemSend(const std::string& path, bool& skipped, bool first) {
  return zmodem().ZmodemSend(path, skipped, first);
}

int RealProtocolEntries::ZmodemReceive(const std::string& directory) {
  return zmodem().ZmodemReceive(directory);
}

}  // namespace vn
