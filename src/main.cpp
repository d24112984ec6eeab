// Vennick: one file-transfer session for the Quorvane host. The host writes
// QRVNFILE.$$$ into the current directory and starts the program without
// arguments; the results go back into the same file.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "console/efficiency.h"
#include "console/logging_operator.h"
#include "console/screen.h"
#include "console/status_window.h"
#include "console/stopwatch.h"
#include "link/timed_io.h"
#include "platform/linux_clock.h"
#include "platform/linux_line.h"
#include "platform/linux_terminal.h"
#include "platform/posix_files.h"
#include "platform/session_log.h"
#include "platform/signals.h"
#include "protocol_env.h"
#include "session/exchange_file.h"
#include "session/real_protocols.h"
#include "session/session_admission.h"
#include "session/session_console.h"
#include "session/session_driver.h"
#include "session/transfer_lists.h"

#ifndef VENNICK_VERSION
#define VENNICK_VERSION "unknown"
#endif

namespace {

constexpr const char* kHelp =
    "Usage: vennick\n"
    "       vennick --help | --version\n"
    "\n"
    "Runs one file-transfer session for a bulletin-board host. The host writes\n"
    "QRVNFILE.$$$ into the current directory (line speed, port, U to receive or\n"
    "anything else to send, protocol letter X 1 Q Y G Z, then the upload place or\n"
    "the files to send), starts vennick without arguments, and reads one line per\n"
    "file sent or received back from the same file.\n"
    "\n"
    "The caller's line is standard input/output, or what VENNICK_COM<port> names\n"
    "(a device, fd:<n>, telnet:stdio, telnet:fd:<n>).\n"
    "Escape, SIGINT and SIGTERM cancel the transfer; Alt-H hangs up.\n"
    "\n"
    "Exit status: 0 when the session ran (each file's outcome is in the exchange\n"
    "file), 2 for a bad argument, the error number when the exchange file could\n"
    "not be written after an upload. See vennick(1).\n";

// Arguments are never a session: the program proper takes none, so anything
// given is answered here without reading or touching the exchange file.
// Returns the exit status, or -1 to run the session.
int HandleArguments(int argc, char** argv) {
  if (argc <= 1) return -1;
  const std::string arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::printf("vennick %s\n", VENNICK_VERSION);
    return 0;
  }
  std::fprintf(stderr, "vennick: unexpected argument '%s'\nUsage: vennick [--help | --version]\n",
               arg.c_str());
  return 2;
}

// What the host will read back: the result lines, one log line each.
void LogResults(vn::LogSink& log, const std::string& exchangePath, int exitStatus) {
  std::ifstream in(exchangePath, std::ios::binary);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("TIME: ", 0) != 0) ++count;
    log.Line("result: " + line);
  }
  log.Line("session end: " + std::to_string(count) + (count == 1 ? " file" : " files") +
           ", exit status " + std::to_string(exitStatus));
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = HandleArguments(argc, argv); status >= 0) return status;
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
  const uint32_t speed = params->LineSpeed;

  vn::InstallSignalHandlers();
  // The log is the only record on hosts without a terminal; one that cannot
  // be opened is said once and the session runs without it.
  std::string logError;
  std::unique_ptr<vn::LogSink> log = vn::OpenSessionLog(std::getenv("VENNICK_LOG"), logError);
  if (!logError.empty()) std::fprintf(stderr, "vennick: cannot open the log %s\n", logError.c_str());
  if (log) {
    const bool upload = params->direction == vn::Direction::kReceive;
    log->Line(std::string("session start: ") + (upload ? "upload" : "download") + ", protocol " +
              params->ProtocolLetter + ", line speed " + std::to_string(params->LineSpeed) + ", port " +
              std::to_string(params->PortNumber + 1) + ", " +
              (upload ? "into " + params->receiveTarget.value_or("(none)")
                      : std::to_string(params->sendList.size()) + " files listed"));
  }
  std::string error;
  std::unique_ptr<vn::LinuxLine> line = vn::OpenLinuxLine(params->PortNumber, speed, error);
  if (!line) {
    // The session still runs, as with carrier lost, so the exchange file
    // gets its results.
    std::fprintf(stderr, "vennick: %s\n", error.c_str());
    if (log) log->Line("error: " + error);
    line = vn::MakeHungUpLine();
  }
  std::unique_ptr<vn::LinuxClock> clock = vn::MakeLinuxClock();
  clock->WatchLine(*line);

  vn::Screen screen;
  std::unique_ptr<vn::LinuxTerminal> term =
      vn::OpenLinuxTerminal(screen, line->ReadFd(), line->WriteFd());
  clock->WatchKeyboard(term->KeyboardFd());
  clock->SetIdleHook([&term] { return term->Pump(); });

  vn::StatusWindow status(screen, *term, *line, *clock, speed);
  // With a log, every report goes through the logging operator; it is also
  // the one that holds the operator's latched cancel, for the line's waits
  // and the protocols alike.
  std::optional<vn::LoggingOperator> logged;
  if (log) logged.emplace(status, *log, *clock, [] { return vn::TakeOsFailure(); });
  vn::Operator& report = logged ? static_cast<vn::Operator&>(*logged) : status;
  vn::TimedIo io(*line, *clock, speed);
  // Every wait of the line watches the console (SIGINT and SIGTERM read as
  // Escape there); a signal also shortens the time the cancel may take, and
  // a second one gives the line up at once.
  io.WatchOperator(report);
  io.SetStopProbe([] { return vn::EscapeSignalsReceived(); });
  vn::Efficiency efficiency(*clock, speed);
  vn::ReceivedList received;
  vn::SessionAdmission admission(*files, received);
  vn::ProtocolEnv env{io, report, *files, admission, efficiency};
  vn::RealProtocolEntries protocols(env);
  vn::Stopwatch stopwatch(*clock);
  vn::ScreenSessionConsole console(screen, status, report);
  vn::SessionContext context{protocols, console, stopwatch, *files, received,
                             vn::kExchangeFileName, &admission};

  int exitStatus = vn::RunSession(*params, context);
  if (logged) logged->FinishFile();
  if (log) LogResults(*log, vn::kExchangeFileName, exitStatus);

  term->Finish();
  line->Restore();
  return exitStatus;
}
