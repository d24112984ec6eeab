// The session driver: one transfer session in the direction and with the
// protocol the exchange file names, its results written back into that file.
#pragma once
#include <string>

#include "console/stopwatch.h"
#include "files/file_services.h"
#include "session/exchange_file.h"
#include "session/protocols.h"
#include "session/session_admission.h"
#include "session/session_console.h"
#include "session/transfer_lists.h"

namespace vn {

struct SessionContext {
  ProtocolEntries& protocols;
  SessionConsole& console;
  Stopwatch& stopwatch;    // the receive session's time
  FileServices& files;
  ReceivedList& received;  // filled through the admission test while receiving
  std::string exchangePath;
  // The receivers' admission: when given, each offer first writes the
  // result lines of the files received whole before it.
  SessionAdmission* admission = nullptr;
};

// Re-creates the exchange file empty, runs the session and writes the result
// lines. Returns the exit status: 0, or when receiving, the I/O error code of
// a failing exchange file (kIoErrorAccessDenied, kIoErrorDiskWrite); the
// session then stops at once, without the remaining lines.
int RunSession(const SessionParams& params, SessionContext& context);

// The protocol a letter from the host selects, or nothing ('3', 'B', a
// lower-case letter and anything else outside "ZX1QYG").
bool IsTransferLetter(char letter);

}  // namespace vn
