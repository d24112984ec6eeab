// The four protocol entries as the session driver calls them. The driver
// only sees this interface, so its tests can run it with entries that
// succeed, fail and skip on cue.
#pragma once
#include <string>

namespace vn {

class ProtocolEntries {
 public:
  virtual ~ProtocolEntries() = default;
  virtual bool XYSend(const std::string& path, char letter) = 0;
  virtual bool XYReceive(const std::string& path, char letter) = 0;
  virtual bool ZmodemSend(const std::string& path, bool& skipped, bool first) = 0;
  virtual int ZmodemReceive(const std::string& directory) = 0;
};

}  // namespace vn
