/*
 * Parses one VENNICK_COM setting into a LineSource: at most one "telnet:" prefix sets telnet, then
 * an empty rest means standard input/output, "fd:" plus digits an inherited descriptor, and
 * anything else a device path.
 */
#include "platform/line_setting.h"

#include <cstdlib>

namespace vn {

bool ParseLineSetting(const std::string& setting, LineSource& out, std::string& error) {
  out.text = setting;
  std::string value = setting;
  if (value.rfind("telnet:", 0) == 0) {
    out.telnet = true;
    value = value.substr(7);
    // "telnet:" alone and "telnet:stdio" are the standard input/output.
    if (value == "stdio") value.clear();
    if (value.rfind("telnet:", 0) == 0) {
      error = "telnet: given twice";
      return false;
    }
  }
  if (value.empty()) {
    out.form = LineSource::Form::kStdio;
    return true;
  }
  if (value.rfind("fd:", 0) == 0) {
    const std::string digits = value.substr(3);
    // Nine digits at most keep atoi within int: 999999999 is below 2^31.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
      error = "not a descriptor number";
      return false;
    }
    out.form = LineSource::Form::kFd;
    out.fd = std::atoi(digits.c_str());
    return true;
  }
  out.form = LineSource::Form::kDevice;
  out.device = value;
  return true;
}

}  // namespace vn
