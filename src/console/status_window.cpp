// The boxed status window: frame, fields, the two scrolling three-line areas
// (file names and messages) and the operator's keys.
//
// Rules it keeps:
//  - every operation ends with the console window on the whole screen; the
//    message calls leave the cursor at its top-left corner, the others
//    behind the last text they wrote;
//  - a field is only ever overwritten, never cleared: a shorter text leaves
//    the tail of a longer one (the callers and the operator rely on the
//    fixed widths below, not on clearing);
//  - texts are code page 437 bytes and go into the screen model unchanged.
#include "console/status_window.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "console/efficiency.h"
#include "files/cp437.h"

namespace vn {
namespace {

constexpr uint8_t kFrameColour = 3;   // cyan
constexpr uint8_t kBackground = 1;    // blue
constexpr uint8_t kValueColour = 14;  // yellow
constexpr uint8_t kLabelColour = 3;   // cyan
constexpr uint8_t kErrorColour = 12;  // light red
constexpr uint8_t kDetailColour = 7;  // light grey

constexpr std::string_view kProtocolLetters = "Z3X1QYG";
constexpr std::array<std::string_view, 7> kProtocolNames = {
    "Zmodem", "Zmodem/32", "Xmodem", "Xmodem/1K", "Xmodem/1K-G", "Ymodem", "Ymodem-G"};
// Share of the raw line rate each protocol is expected to reach, percent.
constexpr std::array<int64_t, 7> kProtocolEfficiency = {97, 97, 80, 93, 92, 90, 92};

constexpr int kFrameColumn = 10;
constexpr int kFrameTop = 8;

// Code page 437 box-drawing bytes.
#define VN_H2 "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"  // ten of double horizontal
#define VN_H1 "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"  // ten of single horizontal
#define VN_SP "          "                                // ten blanks

constexpr std::string_view kTopReceiving =
    "\xD5" VN_H2 VN_H2 "\xCD\xCD\xCD" "\xB5 Receiving \xC6" VN_H2 VN_H2 "\xCD\xCD\xCD\xCD" "\xB8";
constexpr std::string_view kTopSending =
    "\xD5" VN_H2 VN_H2 "\xCD\xCD\xCD\xCD" "\xB5 Sending \xC6" VN_H2 VN_H2 "\xCD\xCD\xCD\xCD\xCD" "\xB8";
constexpr std::string_view kEmpty = "\xB3" VN_SP VN_SP VN_SP VN_SP VN_SP VN_SP "\xB3";
constexpr std::string_view kRule = "\xC3" VN_H1 VN_H1 VN_H1 VN_H1 VN_H1 VN_H1 "\xB4";
constexpr std::string_view kProtocolRow = "\xB3 Protocol      :" VN_SP VN_SP VN_SP VN_SP "    \xB3";
constexpr std::string_view kTransferRow = "\xB3 Transfer time :             Bytes expected :" VN_SP "     \xB3";
constexpr std::string_view kElapsedReceiving = "\xB3 Elapsed time  :             Bytes received :" VN_SP "     \xB3";
constexpr std::string_view kElapsedSending = "\xB3 Elapsed time  :             Bytes sent     :" VN_SP "     \xB3";
constexpr std::string_view kTimeLeftRow = "\xB3 Time left     :             Block size     :" VN_SP "     \xB3";
constexpr std::string_view kBottom = "\xD4" VN_H2 VN_H2 VN_H2 VN_H2 VN_H2 VN_H2 "\xBE";

#undef VN_H2
#undef VN_H1
#undef VN_SP

static_assert(kTopReceiving.size() == 62 && kTopSending.size() == 62 && kEmpty.size() == 62 &&
              kRule.size() == 62 && kProtocolRow.size() == 62 && kTransferRow.size() == 62 &&
              kElapsedReceiving.size() == 62 && kElapsedSending.size() == 62 &&
              kTimeLeftRow.size() == 62 && kBottom.size() == 62);

// Field positions (column, row) on the whole screen.
constexpr int kFieldColumn = 28;
constexpr int kCountColumn = 58;
constexpr int kProtocolLine = 13;
constexpr int kTransferLine = 14;
constexpr int kElapsedLine = 15;
constexpr int kTimeLeftLine = 16;

// The file-name and message areas, inside the frame.
constexpr int kAreaLeft = 12;
constexpr int kAreaRight = 70;
constexpr int kNameTop = 9;
constexpr int kMessageTop = 18;
constexpr int kAreaLines = 3;

constexpr std::string_view kUnknown = "Unknown";

// The three time fields (transfer time, elapsed, time left) are written
// this wide, blanks after the text, so that each covers whatever it showed
// before; one blank stays between them and "Bytes ...".
constexpr size_t kTimeWidth = 11;
// The most hours the field holds (over eleven years); longer is only "more".
constexpr int64_t kMostHoursShown = 99'999;

// Under an hour, whole minutes, a colon and two digits of seconds (0:05,
// 12:40, 59:59); from an hour on, hours and two digits each of minutes and
// seconds (1:00:00, 125:30:00).
std::string TimeText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const auto twoDigits = [](std::string& text, int64_t value) {
    text.push_back(':');
    text.push_back(static_cast<char>('0' + value / 10));
    text.push_back(static_cast<char>('0' + value % 10));
  };
  if (seconds < 3600) {
    std::string text = NumberToText(seconds / 60);
    twoDigits(text, seconds % 60);
    return text;
  }
  const int64_t hours = seconds / 3600;
  if (hours > kMostHoursShown) return ">" + NumberToText(kMostHoursShown) + " h";
  std::string text = NumberToText(hours);
  twoDigits(text, seconds / 60 % 60);
  twoDigits(text, seconds % 60);
  return text;
}

// idealSeconds * 100 / the protocol's efficiency, halves rounded up.
int64_t EstimateSeconds(int64_t idealSeconds, int64_t efficiency) {
  if (idealSeconds > (std::numeric_limits<int64_t>::max() - efficiency) / 200) {
    return idealSeconds / efficiency * 100;
  }
  return (idealSeconds * 200 + efficiency) / (2 * efficiency);
}

std::string PadRight(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string PadLeft(const std::string& text, size_t width) {
  if (text.size() >= width) return text;
  return std::string(width - text.size(), ' ') + text;
}

}  // namespace

StatusWindow::StatusWindow(Screen& screen, Keyboard& keyboard, LineHangUp& line, Clock& clock, uint32_t lineSpeed)
    : screen_(screen), keyboard_(keyboard), line_(line), clock_(clock), progress_(clock), lineSpeed_(lineSpeed) {
  (void)lineSpeed_;  // the callers already turned bytes into idealSeconds
  screen_.SetPendingWriter([this] { WritePendingProgress(); });
}

StatusWindow::~StatusWindow() {
  WritePendingProgress();
  screen_.SetPendingWriter(nullptr);
}

void StatusWindow::WritePendingProgress() {
  if (!progressPending_) return;
  progressPending_ = false;
  DrawProgress(pendingBytes_, pendingBlockSize_, progressElapsed_);
}

void StatusWindow::DrawStatusFrame(int kind) {
  const bool receiving = kind == 1;
  screen_.SetWindow(1, 1, Screen::kCols, Screen::kRows);
  screen_.TextColor(kFrameColour);
  screen_.TextBackground(kBackground);
  const std::array<std::string_view, 14> rows = {
      receiving ? kTopReceiving : kTopSending,
      kEmpty, kEmpty, kEmpty,
      kRule,
      kProtocolRow,
      kTransferRow,
      receiving ? kElapsedReceiving : kElapsedSending,
      kTimeLeftRow,
      kRule,
      kEmpty, kEmpty, kEmpty,
      kBottom};
  for (size_t i = 0; i < rows.size(); ++i) {
    screen_.GotoXY(kFrameColumn, kFrameTop + static_cast<int>(i));
    screen_.Write(rows[i]);
  }
}

bool StatusWindow::KeyWaiting() { return keyboard_.KeyWaiting(); }

// An extended key arrives as 0 and then its scan code. Only the scan code of
// Alt-H hangs up; a typed '#' has the same value but arrives without the 0.
int StatusWindow::ReadConsoleKey() {
  uint8_t key = keyboard_.ReadKey();
  if (key == 0) {
    key = keyboard_.ReadKey();
    if (key == kScanAltH) line_.LowerDtr();
  }
  return key;
}

void StatusWindow::ShowMessage(std::string_view label, std::string_view detail) {
  ShowLine(kLabelColour, label, detail);
}

void StatusWindow::ShowError(std::string_view label, std::string_view detail) {
  ShowLine(kErrorColour, label, detail);
}

void StatusWindow::ShowLine(uint8_t labelColour, std::string_view label, std::string_view detail) {
  screen_.SetWindow(kAreaLeft, kMessageTop, kAreaRight, kMessageTop + kAreaLines - 1);
  screen_.TextBackground(kBackground);
  screen_.GotoXY(1, kAreaLines);
  screen_.WriteLn();
  screen_.TextColor(labelColour);
  screen_.Write(label);
  screen_.TextColor(kDetailColour);
  screen_.Write(" ");
  // Details carry file names: drawn by their characters, not UTF-8 bytes.
  screen_.Write(NameForCp437Display(detail));
  screen_.SetWindow(1, 1, Screen::kCols, Screen::kRows);
}

void StatusWindow::ShowFileStart(std::string_view name, int64_t expectedBytes, int64_t idealSeconds,
                                 int64_t bytesDone, uint16_t blockSize, char letter) {
  const size_t position = kProtocolLetters.find(letter);
  const bool known = position != std::string_view::npos;
  const std::string_view protocolName = known ? kProtocolNames[position] : kUnknown;
  // A letter outside the table has no expected efficiency; the raw line
  // rate is the only estimate left.
  const int64_t efficiency = known ? kProtocolEfficiency[position] : 100;
  const bool sized = expectedBytes >= 0;
  // Without a declared speed there is no estimate; the time left then
  // comes from the rate seen since this start.
  transferEstimate_ = sized && idealSeconds >= 0 ? EstimateSeconds(idealSeconds, efficiency) : -1;
  expectedBytes_ = expectedBytes;
  startBytes_ = bytesDone;
  progress_.StopwatchStart();
  progressTickValid_ = false;  // a new stopwatch: the next report is written at once

  screen_.SetWindow(1, 1, Screen::kCols, Screen::kRows);
  screen_.TextBackground(kBackground);
  screen_.TextColor(kValueColour);
  screen_.GotoXY(kFieldColumn, kProtocolLine);
  screen_.Write(protocolName);

  screen_.SetWindow(kAreaLeft, kNameTop, kAreaRight, kNameTop + kAreaLines - 1);
  screen_.GotoXY(1, kAreaLines);
  screen_.WriteLn();
  screen_.Write(NameForCp437Display(name));
  screen_.SetWindow(1, 1, Screen::kCols, Screen::kRows);

  screen_.GotoXY(kFieldColumn, kTransferLine);
  screen_.Write(PadRight(transferEstimate_ >= 0 ? TimeText(transferEstimate_) : std::string(kUnknown), kTimeWidth));
  if (!sized) {
    screen_.GotoXY(kFieldColumn, kTimeLeftLine);
    screen_.Write(PadRight(std::string(kUnknown), kTimeWidth));
  }
  screen_.GotoXY(kCountColumn, kTransferLine);
  screen_.Write(sized ? PadLeft(NumberToText(expectedBytes), 10) : PadRight(std::string(kUnknown), 10));
  ShowProgress(bytesDone, blockSize);
}

void StatusWindow::ShowProgress(int64_t bytes, uint16_t blockSize) {
  // Within the tick of the last report the elapsed time cannot differ, so
  // keeping this report back changes nothing anyone can see.
  const uint32_t tick = clock_.Ticks();
  if (progressTickValid_ && tick == progressTick_) {
    progressPending_ = true;
    pendingBytes_ = bytes;
    pendingBlockSize_ = blockSize;
    return;
  }
  progressPending_ = false;
  progressTick_ = tick;
  progressTickValid_ = true;
  progressElapsed_ = progress_.StopwatchSeconds();
  DrawProgress(bytes, blockSize, progressElapsed_);
}

void StatusWindow::DrawProgress(int64_t bytes, uint16_t blockSize, int32_t elapsed) {
  screen_.SetWindow(1, 1, Screen::kCols, Screen::kRows);
  screen_.TextBackground(kBackground);
  screen_.TextColor(kValueColour);
  screen_.GotoXY(kCountColumn, kElapsedLine);
  screen_.Write(PadLeft(NumberToText(bytes), 10));
  screen_.GotoXY(kCountColumn, kTimeLeftLine);
  screen_.Write(PadLeft(NumberToText(blockSize), 10));

  // A clock that stepped back gives no elapsed time worth showing: the
  // field is left as it was.
  if (elapsed >= 0) {
    screen_.GotoXY(kFieldColumn, kElapsedLine);
    screen_.Write(PadRight(TimeText(elapsed), kTimeWidth));
  }

  const int64_t left = TimeLeft(bytes, elapsed);
  screen_.GotoXY(kFieldColumn, kTimeLeftLine);
  screen_.Write(PadRight(left >= 0 ? TimeText(left) : std::string(kUnknown), kTimeWidth));
}

// The estimate less the time gone, 0 once used up. Without an estimate but
// with a size, what is still to come at the rate seen since the start; -1
// (unknown) while there is no rate yet.
int64_t StatusWindow::TimeLeft(int64_t bytes, int32_t elapsed) const {
  if (transferEstimate_ >= 0) return std::max<int64_t>(transferEstimate_ - std::max(elapsed, 0), 0);
  const int64_t moved = bytes - startBytes_;
  if (expectedBytes_ < 0 || elapsed <= 0 || moved <= 0) return -1;
  const int64_t toGo = std::max<int64_t>(expectedBytes_ - bytes, 0);
  if (toGo > std::numeric_limits<int64_t>::max() / elapsed) {
    const long double left = static_cast<long double>(toGo) * elapsed / moved;
    constexpr auto kMost = std::numeric_limits<int64_t>::max();
    return left >= static_cast<long double>(kMost) ? kMost : static_cast<int64_t>(left);
  }
  return toGo * elapsed / moved;
}

}  // namespace vn
