// Everything a protocol entry reaches the outside world through. The session
// builds one from the platform (or a test from its doubles) and hands it down.
#pragma once
#include "console/efficiency.h"
#include "files/admission.h"
#include "files/file_services.h"
#include "link/operator.h"
#include "link/timed_io.h"

namespace vn {

struct ProtocolEnv {
  TimedIo& io;            // port, clock and LineSpeed
  Operator& op;           // keys and the status window
  FileServices& files;
  Admission& admission;   // only the receivers ask it
  Efficiency& efficiency;
};

}  // namespace vn
