// Passes every report of the link and the protocols on to the status window
// and writes it to the session log as well: each message and error line, and
// for each file one summary (name, bytes, whether it arrived, characters per
// second, errors counted). Hosts started from inetd, systemd or a telnet
// daemon have no terminal, and without this every message would be lost.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "console/log_sink.h"
#include "link/clock.h"
#include "link/operator.h"

namespace vn {

class LoggingOperator : public Operator {
 public:
  // `osReason` gives the operating system's reason for the last failed file
  // or line operation not yet reported ("" when none); it is added to error
  // lines so that a log says why, not only what.
  LoggingOperator(Operator& inner, LogSink& log, Clock& clock, std::function<std::string()> osReason);
  ~LoggingOperator() override;

  bool KeyWaiting() override { return inner_.KeyWaiting(); }
  int ReadConsoleKey() override { return inner_.ReadConsoleKey(); }
  void ShowMessage(std::string_view label, std::string_view detail = {}) override;
  void ShowError(std::string_view label, std::string_view detail = {}) override;
  void ShowFileStart(std::string_view name, int64_t expectedBytes, int64_t idealSeconds,
                     int64_t bytesDone, uint16_t blockSize, char letter) override;
  void ShowProgress(int64_t bytes, uint16_t blockSize) override;

  // Writes the summary of the file in progress, if any.
  void FinishFile();

 private:
  Operator& inner_;
  LogSink& log_;
  Clock& clock_;
  std::function<std::string()> osReason_;

  struct FileRecord {
    std::string name;
    int64_t expected = -1;
    int64_t startBytes = 0;
    int64_t bytes = 0;
    int64_t start = 0;  // hundredths of a second, see ClockCentiseconds
    unsigned errors = 0;
    bool arrived = false;
    bool awaitingEndAck = false;
  };
  bool inFile_ = false;
  FileRecord file_;
};

// Characters per second for `bytes` moved in `centiseconds` hundredths of a
// second.
int64_t CharactersPerSecond(int64_t bytes, int64_t centiseconds);

// The block protocols' words for a file received whole, and the sender's
// wait for its end of file to be acknowledged.
inline constexpr std::string_view kBlockFileReceived = "Transfer completed";
inline constexpr std::string_view kBlockEndOfFileWait = "Waiting for receiver to acknowledge end of file";

}  // namespace vn
