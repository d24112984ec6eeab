// What the link and the protocols need from the console above them: the
// operator's keys and the status window's report calls. The console
// implements it; tests use a recording fake. Keeping it here lets the
// arrows point down while the link still reports an Escape.
#pragma once
#include <cstdint>
#include <limits>
#include <string_view>

#include "link/line_speed.h"

namespace vn {

inline constexpr int kKeyEscape = 27;

// What ShowFileStart is given for the transfer time when there is nothing
// to reckon it from: the line speed is unknown.
inline constexpr int64_t kUnknownIdealSeconds = -1;

// The seconds `bytesToGo` would take at the raw rate of the declared line
// speed, ten bits a byte: (bytes * 10) div (lineSpeed + 27), in 64 bits for
// any size and speed. An unknown speed gives kUnknownIdealSeconds: any
// figure made up for it would be wrong by orders of magnitude.
constexpr int64_t IdealSeconds(int64_t bytesToGo, uint32_t lineSpeed) {
  if (lineSpeed == kUnknownLineSpeed) return kUnknownIdealSeconds;
  if (bytesToGo <= 0) return 0;
  const int64_t divisor = int64_t{lineSpeed} + 27;
  if (bytesToGo > std::numeric_limits<int64_t>::max() / 10) return bytesToGo / divisor * 10;
  return bytesToGo * 10 / divisor;
}

class Operator {
 public:
  virtual ~Operator() = default;
  // Whether a keystroke waits; nothing is consumed.
  virtual bool KeyWaiting() = 0;
  // Consumes one keystroke: its character, or for an extended key its scan
  // code. Alt-H (scan code 23h) also lowers DTR on the line.
  virtual int ReadConsoleKey() = 0;
  virtual void ShowMessage(std::string_view label, std::string_view detail = {}) = 0;
  virtual void ShowError(std::string_view label, std::string_view detail = {}) = 0;
  // expectedBytes -1: size unknown. idealSeconds: IdealSeconds of the bytes
  // still to transfer, or kUnknownIdealSeconds. letter: one of "Z3X1QYG".
  virtual void ShowFileStart(std::string_view name, int64_t expectedBytes, int64_t idealSeconds,
                             int64_t bytesDone, uint16_t blockSize, char letter) = 0;
  virtual void ShowProgress(int64_t bytes, uint16_t blockSize) = 0;

  // The operator's cancel, latched. Whoever reads the keys (a wait of the
  // link layer, ZLink::CheckConsoleAbort, the block protocols' Escape test)
  // notes each Escape here, so that no reader takes it away from the
  // others; SIGINT and SIGTERM reach the program as Escape too. The latch
  // holds for the rest of the session: once cancelled, every later wait and
  // every closing exchange ends promptly.
  void NoteEscape() { ++escapes_; }
  bool CancelRequested() const { return escapes_ > 0; }
  // Escapes noted so far: a second one means "stop now", not "cancel".
  int EscapesSeen() const { return escapes_; }
  // Reads every waiting key, noting each Escape; true when one was among
  // them. Other keys are consumed (Alt-H does its own work as it is read).
  bool TakeKeys() {
    bool escape = false;
    while (KeyWaiting()) {
      if (ReadConsoleKey() == kKeyEscape) {
        NoteEscape();
        escape = true;
      }
    }
    return escape;
  }

 private:
  int escapes_ = 0;
};

}  // namespace vn
