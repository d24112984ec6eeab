// The state of one program run of Zmodem: the link with its buffers and
// flags, the header state with the run-wide last byte of the encoder, and
// what the sender and receiver share (the attention string, the upload
// directory, the data buffer). One object lives from the first Zmodem call
// of the session to the last, so the state carries over between the
// ZmodemSend calls of a batch.
#pragma once
#include <cstdint>
#include <string>

#include "link/zlink.h"
#include "protocol_env.h"
#include "zmodem/zconst.h"
#include "zmodem/zwire.h"

namespace vn {

class ZmodemSession {
 public:
  explicit ZmodemSession(ProtocolEnv& e)
      : env(e), link(e.io, e.op), wire(link, e.op, WaitSpeed(e.io.LineSpeed())) {}
  ZmodemSession(const ZmodemSession&) = delete;
  ZmodemSession& operator=(const ZmodemSession&) = delete;

  ProtocolEnv& env;
  ZLink link;
  ZWire wire;

  // The sender's attention string from its ZSINIT subpacket: at most 32
  // bytes and a terminating zero, all zero at start.
  uint8_t AttnString[kAttnMax + 1] = {};
  // The receive directory as the host wrote it (used for file operations).
  std::string UploadDir;
  // Sending: the receiver's buffer size from its ZRINIT (0: it streams),
  // and the hundredths of a second from our first ZRQINIT to the ZRINIT
  // that answered.
  uint16_t ReceiverBuffer = 0;
  uint32_t HandshakeTime = 0;
  // The data buffer of the current sender or receiver call: ZFileInfo, then
  // the file data.
  uint8_t Buffer[kZBufferSize] = {};
};

}  // namespace vn
