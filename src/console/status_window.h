// The boxed status window and the operator's keys, drawn into the screen
// model. Implements the Operator interface the link and protocols report to.
#pragma once
#include <cstdint>

#include "console/keyboard.h"
#include "console/screen.h"
#include "console/stopwatch.h"
#include "link/clock.h"
#include "link/operator.h"
#include "link/port.h"

namespace vn {

class StatusWindow : public Operator {
 public:
  StatusWindow(Screen& screen, Keyboard& keyboard, LineHangUp& line, Clock& clock, uint32_t lineSpeed);
  ~StatusWindow() override;
  StatusWindow(const StatusWindow&) = delete;
  StatusWindow& operator=(const StatusWindow&) = delete;
  // kind 1: receiving, kind 2: sending.
  void DrawStatusFrame(int kind);

  bool KeyWaiting() override;
  int ReadConsoleKey() override;
  void ShowMessage(std::string_view label, std::string_view detail = {}) override;
  void ShowError(std::string_view label, std::string_view detail = {}) override;
  void ShowFileStart(std::string_view name, int64_t expectedBytes, int64_t idealSeconds,
                     int64_t bytesDone, uint16_t blockSize, char letter) override;
  void ShowProgress(int64_t bytes, uint16_t blockSize) override;

 private:
  Screen& screen_;
  Keyboard& keyboard_;
  LineHangUp& line_;
  Clock& clock_;
  Stopwatch progress_;
  // A transfer reports progress for every block, thousands of times a
  // second; the fields change visibly at most once a tick. So within one
  // tick only the last report is kept, and written when the tick has moved
  // on or before anyone uses the screen (its pending writer).
  uint32_t progressTick_ = 0;
  bool progressTickValid_ = false;
  int32_t progressElapsed_ = 0;
  bool progressPending_ = false;
  int64_t pendingBytes_ = 0;
  uint16_t pendingBlockSize_ = 0;
  void DrawProgress(int64_t bytes, uint16_t blockSize, int32_t elapsed);
  void WritePendingProgress();
  int64_t TimeLeft(int64_t bytes, int32_t elapsed) const;
  uint32_t lineSpeed_;
  // Seconds the file is expected to take, -1 when there is no estimate.
  int64_t transferEstimate_ = -1;
  int64_t expectedBytes_ = -1;
  int64_t startBytes_ = 0;
  void ShowLine(uint8_t labelColour, std::string_view label, std::string_view detail);
};

}  // namespace vn
