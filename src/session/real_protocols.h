// The protocol entries of the program: Xmodem/Ymodem and one Zmodem object
// that lives for the whole session (its link buffers and header state carry
// over from one ZmodemSend call to the next).
#pragma once
#include <memory>
#include <string>

#include "protocol_env.h"
#include "session/protocols.h"

namespace vn {

class Zmodem;

class RealProtocolEntries : public ProtocolEntries {
 public:
  explicit RealProtocolEntries(ProtocolEnv& env);
  ~RealProtocolEntries() override;

  bool XYSend(const std::string& path, char letter) override;
  bool XYReceive(const std::string& path, char letter) override;
  bool ZmodemSend(const std::string& path, bool& skipped, bool first) override;
  int ZmodemReceive(const std::string& directory) override;

 private:
  ProtocolEnv& env_;
  std::unique_ptr<Zmodem> zmodem_;  // made at the first Zmodem call
  Zmodem& zmodem();
};

}  // namespace vn
