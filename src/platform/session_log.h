// The opt-in session log for hosts where nobody watches a terminal. The
// environment variable VENNICK_LOG names it, as VENNICK_COM<n> names the line:
// a path (lines are appended) or "syslog" (the system log, facility user).
// Writing never blocks and never fails the session: a full disk, a stuck
// FIFO or a missing log daemon only cost the lines.
#pragma once
#include <memory>
#include <string>

#include "console/log_sink.h"

namespace vn {

// nullptr when `setting` is null or empty. When the named log cannot be
// opened, nullptr and a reason in `error` (for standard error: the session
// runs without a log).
std::unique_ptr<LogSink> OpenSessionLog(const char* setting, std::string& error);

// The operating system's reason for the last failed file or line operation
// that nobody has reported yet; NoteOsFailure records it, TakeOsFailure gives
// it once ("" when there is none).
void NoteOsFailure(int error);
std::string TakeOsFailure();

// The line as it is written: control bytes (a peer's file name may carry
// terminal sequences) become '?', and the text is cut to a sane length.
std::string CleanLogText(std::string_view text);

}  // namespace vn
