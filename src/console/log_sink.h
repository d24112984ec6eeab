// Where the session's log lines go when the host asked for a log. The
// console writes plain lines; the platform adds the time stamp and decides
// where they land (a file, the system log). A sink never fails its caller:
// a log that cannot be written costs nothing but its lines.
#pragma once
#include <string_view>

namespace vn {

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Line(std::string_view text) = 0;
};

}  // namespace vn
