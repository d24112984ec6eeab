#include "console/logging_operator.h"

#include <algorithm>
#include <utility>

#include "console/calendar.h"

namespace vn {

namespace {

std::string Joined(std::string_view label, std::string_view detail) {
  std::string text(label);
  text += detail;
  return text;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

int64_t CharactersPerSecond(int64_t bytes, int64_t centiseconds) {
  if (bytes <= 0) return 0;
  // Under a hundredth: as fast as a hundredth allows.
  centiseconds = std::max<int64_t>(centiseconds, 1);
  return static_cast<int64_t>(static_cast<double>(bytes) * 100.0 / static_cast<double>(centiseconds));
}

LoggingOperator::LoggingOperator(Operator& inner, LogSink& log, Clock& clock,
                                 std::function<std::string()> osReason)
    : inner_(inner), log_(log), clock_(clock), osReason_(std::move(osReason)) {}

LoggingOperator::~LoggingOperator() { FinishFile(); }

void LoggingOperator::ShowMessage(std::string_view label, std::string_view detail) {
  inner_.ShowMessage(label, detail);
  log_.Line(Joined(label, detail));
  if (!inFile_) return;
  // The protocols' own words for a file that arrived whole: its summary
  // follows at once. Any other file is summed up when the next one starts
  // or the session ends.
  if (StartsWith(label, "Sent ") || StartsWith(label, "Received ") || label == kBlockFileReceived) {
    file_.arrived = true;
    FinishFile();
    return;
  }
  // The block protocols' sender says nothing when its end of file is
  // acknowledged (a small file has no efficiency line either); whatever
  // else happens next (carrier lost, a cancel, no acknowledgement) is said.
  // So a file whose last word is this wait ended acknowledged.
  if (file_.awaitingEndAck && (StartsWith(label, "Efficiency ") || StartsWith(label, "Transferred "))) {
    file_.arrived = true;
    FinishFile();
    return;
  }
  file_.awaitingEndAck = label == kBlockEndOfFileWait;
}

void LoggingOperator::ShowError(std::string_view label, std::string_view detail) {
  inner_.ShowError(label, detail);
  file_.awaitingEndAck = false;
  std::string text = "error: " + Joined(label, detail);
  if (osReason_) {
    // The reason is taken either way, so that it never lands on a later,
    // unrelated error; it is shown only with the errors of file and line
    // operations, the ones the system can have a reason for.
    std::string reason = osReason_();
    const bool aboutFiles = StartsWith(label, "Unable") || StartsWith(label, "Disk") ||
                            StartsWith(label, "File") || StartsWith(label, "Not enough") ||
                            StartsWith(label, "Carrier");
    if (aboutFiles && !reason.empty()) text += " (" + reason + ")";
  }
  log_.Line(text);
  if (inFile_) ++file_.errors;
}

void LoggingOperator::ShowFileStart(std::string_view name, int64_t expectedBytes, int64_t idealSeconds,
                                    int64_t bytesDone, uint16_t blockSize, char letter) {
  inner_.ShowFileStart(name, expectedBytes, idealSeconds, bytesDone, blockSize, letter);
  FinishFile();
  inFile_ = true;
  file_ = FileRecord{};
  file_.name = std::string(name);
  file_.expected = expectedBytes;
  file_.startBytes = file_.bytes = bytesDone;
  file_.start = ClockCentiseconds(clock_.Now());
  std::string line = "file " + file_.name + ": start";
  if (expectedBytes >= 0) line += ", " + std::to_string(expectedBytes) + " bytes";
  if (bytesDone > 0) line += ", from " + std::to_string(bytesDone);
  log_.Line(line);
}

void LoggingOperator::ShowProgress(int64_t bytes, uint16_t blockSize) {
  inner_.ShowProgress(bytes, blockSize);
  if (inFile_) file_.bytes = bytes;
}

void LoggingOperator::FinishFile() {
  if (!inFile_) return;
  inFile_ = false;
  const int64_t centiseconds = ClockCentiseconds(clock_.Now()) - file_.start;
  const bool complete = file_.arrived || file_.awaitingEndAck;
  std::string line = "file " + file_.name + ": " + (complete ? "complete" : "not complete") + ", " +
                     std::to_string(file_.bytes) + " bytes";
  if (file_.expected >= 0) line += " of " + std::to_string(file_.expected);
  line += ", " + std::to_string(CharactersPerSecond(file_.bytes - file_.startBytes, centiseconds)) + " cps, " +
          std::to_string(file_.errors) + (file_.errors == 1 ? " error" : " errors");
  log_.Line(line);
}

}  // namespace vn
