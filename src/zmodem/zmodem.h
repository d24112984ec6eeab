// Zmodem sender and receiver entries. One Zmodem object lives for the whole
// session: the link buffers, the header state and the run-wide last byte of
// the ZDLE encoder carry over from one ZmodemSend call to the next.
#pragma once
#include <memory>
#include <string>

#include "protocol_env.h"

namespace vn {

class ZmodemSession;  // defined in the zmodem implementation

class Zmodem {
 public:
  explicit Zmodem(ProtocolEnv& env);
  ~Zmodem();
  // True when the driver may go on with the next file. `skipped` is set when
  // the receiver skipped the file or the path is a device. An empty path
  // ends the session; `first` asks for the handshake.
  bool ZmodemSend(const std::string& path, bool& skipped, bool first);
  // 0 when the session ended with the sender's ZFIN, 1 otherwise.
  int ZmodemReceive(const std::string& directory);

 private:
  std::unique_ptr<ZmodemSession> impl_;
};

}  // namespace vn
