// What a VENNICK_COM<n> value names: the standard input/output (unset,
// empty, "telnet:" or "telnet:stdio"), an inherited descriptor ("fd:<k>"),
// or a device path; any of them prefixed "telnet:" for the caller's raw
// telnet connection.
#pragma once
#include <string>

namespace vn {

struct LineSource {
  enum class Form { kStdio, kDevice, kFd } form = Form::kStdio;
  bool telnet = false;
  std::string device;
  int fd = -1;
  std::string text;  // the setting as written, for messages
};

// Returns false with a reason in `error` for a value that names nothing.
bool ParseLineSetting(const std::string& setting, LineSource& out, std::string& error);

}  // namespace vn
