// What the session driver needs from the local console: the status frame,
// an error line in the message area, one line of text at the cursor and the
// final clearing. The program implements it over the screen model and the
// status window (ScreenSessionConsole); tests record the calls.
#pragma once
#include <string_view>

#include "console/screen.h"
#include "console/status_window.h"

namespace vn {

class SessionConsole {
 public:
  virtual ~SessionConsole() = default;
  // kind 1: receiving, kind 2: sending.
  virtual void DrawStatusFrame(int kind) = 0;
  virtual void ShowError(std::string_view label, std::string_view detail = {}) = 0;
  // Writes the text and a line end at the cursor.
  virtual void WriteLine(std::string_view text) = 0;
  // Black background, whole screen cleared.
  virtual void ClearScreen() = 0;
};

class ScreenSessionConsole : public SessionConsole {
 public:
  // Errors go to `report`: the status window itself, or what logs them too.
  ScreenSessionConsole(Screen& screen, StatusWindow& status, Operator& report)
      : screen_(screen), status_(status), report_(report) {}
  ScreenSessionConsole(Screen& screen, StatusWindow& status) : ScreenSessionConsole(screen, status, status) {}
  void DrawStatusFrame(int kind) override { status_.DrawStatusFrame(kind); }
  void ShowError(std::string_view label, std::string_view detail = {}) override {
    report_.ShowError(label, detail);
  }
  void WriteLine(std::string_view text) override { screen_.WriteLn(text); }
  void ClearScreen() override {
    screen_.SetWindow(1, 1, Screen::kCols, Screen::kRows);
    screen_.TextBackground(0);
    screen_.ClrScr();
  }

 private:
  Screen& screen_;
  StatusWindow& status_;
  Operator& report_;
};

}  // namespace vn
