// The Zmodem facade the session driver calls: one ZmodemSession for the
// whole run, handed to the sender or the receiver.
#include "zmodem/zmodem.h"

#include "zmodem/zreceiver.h"
#include "zmodem/zsender.h"
#include "zmodem/zsession.h"

namespace vn {

Zmodem::Zmodem(ProtocolEnv& env) : impl_(std::make_unique<ZmodemSession>(env)) {}
Zmodem::~Zmodem() = default;

bool Zmodem::ZmodemSend(const std::string& path, bool& skipped, bool first) {
  return RunZmodemSend(*impl_, path, skipped, first);
}

int Zmodem::ZmodemReceive(const std::string& directory) {
  return RunZmodemReceive(*impl_, directory);
}

}  // namespace vn
