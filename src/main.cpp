// Vennick: one file-transfer session for the Quorvane host. The host writes
// QRVNFILE.$$$ into the current directory and starts the program without
// arguments; the results go back into the same file.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "console/efficiency.h"
#include "console/screen.h"
#include "console/status_window.h"
#include "console/stopwatch.h"
#include "link/timed_io.h"
#include "platform/linux_clock.h"
#include "platform/linux_line.h"
#include "platform/linux_terminal.h"
#include "platform/posix_files.h"
#include "platform/signals.h"
#include "protocol_env.h"
#include "session/exchange_file.h"
#include "session/real_protocols.h"
#include "session/session_admission.h"
#include "session/session_console.h"
#include "session/session_driver.h"
#include "session/transfer_lists.h"

int main() {
  std::unique_ptr<vn::FileServices> files = vn::MakePosixFileServices();
  std::optional<vn::SessionParams> params = vn::ReadExchangeFile(*files, vn::kExchangeFileName);
  if (!params) {
    // Started by hand, not by the host. Plain text: standard output may be a
    // caller's line, where colour sequences would be noise.
    std::printf("%.*s\n%.*s\n", static_cast<int>(vn::kNoticeLine1.size()), vn::kNoticeLine1.data(),
                static_cast<int>(vn::kNoticeLine2.size()), vn::kNoticeLine2.data());
    std::fflush(stdout);
    return 0;
  }
  const uint16_t speed = params->LineSpeed;

  vn::InstallSignalHandlers();
  std::string error;
  std::unique_ptr<vn::LinuxLine> line = vn::OpenLinuxLine(params->PortNumber, speed, error);
  if (!line) {
    // The session still runs, as with carrier lost, so the exchange file
    // gets its results.
    std::fprintf(stderr, "vennick: %s\n", error.c_str());
    line = vn::MakeHungUpLine();
  }
  std::unique_ptr<vn::LinuxClock> clock = vn::MakeLinuxClock();
  clock->WatchLine(line->ReadFd(), line->WriteFd());

  vn::Screen screen;
  std::unique_ptr<vn::LinuxTerminal> term =
      vn::OpenLinuxTerminal(screen, line->ReadFd(), line->WriteFd());
  clock->WatchKeyboard(term->KeyboardFd());
  clock->SetIdleHook([&term] { return term->Pump(); });

  vn::StatusWindow status(screen, *term, *line, *clock, speed);
  vn::TimedIo io(*line, *clock, speed);
  // Every wait of the line watches the console (SIGINT and SIGTERM read as
  // Escape there); a signal also shortens the time the cancel may take, and
  // a second one gives the line up at once.
  io.WatchOperator(status);
  io.SetStopProbe([] { return vn::EscapeSignalsReceived(); });
  vn::Efficiency efficiency(*clock, speed);
  vn::ReceivedList received;
  vn::SessionAdmission admission(*files, received);
  vn::ProtocolEnv env{io, status, *files, admission, efficiency};
  vn::RealProtocolEntries protocols(env);
  vn::Stopwatch stopwatch(*clock);
  vn::ScreenSessionConsole console(screen, status);
  vn::SessionContext context{protocols, console, stopwatch, *files, received,
                             vn::kExchangeFileName, &admission};

  int exitStatus = vn::RunSession(*params, context);

  term->Finish();
  line->Restore();
  return exitStatus;
}
