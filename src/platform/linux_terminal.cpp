// The local operator's terminal: the screen model drawn with ANSI/VT100
// sequences, and the keys read back as BIOS keys.
//
// Rules it keeps:
//  - the terminal is the controlling terminal, never the caller's line: a
//    session whose line is its own terminal shows nothing;
//  - drawing never waits: frames go out through a non-blocking descriptor,
//    at most one every 50 ms, only the cells that changed. A frame the
//    terminal takes none of is dropped and rebuilt later; one it took part
//    of is finished first, so an escape sequence is never left cut in half.
//    After repeated hard errors drawing stops for good, silently;
//  - every byte of the model is shown as its code page 437 glyph, so no
//    control byte from a peer's file name ever reaches the terminal;
//  - the terminal's mode and cursor are put back at Finish and, through the
//    restore hook, when a signal ends the program;
//  - a keyboard that hangs up is replaced by a descriptor that never becomes
//    readable, so a poll() watching it cannot spin.
#include "platform/linux_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <deque>
#include <string>

#include "files/cp437.h"
#include "platform/signals.h"
#include "platform/unique_fd.h"

namespace vn {
namespace {


// DOS colour number to ANSI colour number (DOS counts blue first, ANSI red).
constexpr std::array<int, 8> kAnsiColour = {0, 4, 2, 6, 1, 5, 3, 7};

// Frames no closer together than this: about 20 a second.
constexpr int kFrameIntervalMs = 50;
// A lone ESC is Escape when nothing follows within this time.
constexpr int kEscapeWaitMs = 50;
// Retry delays after the terminal took nothing; doubled up to the cap.
constexpr int kRetryFirstMs = 50;
constexpr int kRetryMaxMs = 1000;
// Hard write errors in a row after which drawing stops.
constexpr int kMaxWriteErrors = 3;
// How long Finish may wait for a slow terminal to take the last frame.
constexpr int kFinishWaitMs = 200;
// An escape sequence longer than this is not one we know: take it as it is.
constexpr size_t kMaxSequence = 32;

constexpr uint8_t kEsc = 0x1B;

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}


void AppendNumber(std::string& out, int value) { out += std::to_string(value); }

// The SGR sequence for a DOS attribute. Light grey on black, the DOS
// default, is the terminal's own default so the area outside the window
// looks like the rest of the terminal.
void AppendAttribute(std::string& out, uint8_t attr) {
  if (attr == 0x07) {
    out += "\x1b[0m";
    return;
  }
  const int fg = attr & 0x0F;
  const int bg = (attr >> 4) & 0x07;
  out += "\x1b[0;";
  AppendNumber(out, fg < 8 ? 30 + kAnsiColour[fg] : 90 + kAnsiColour[fg - 8]);
  out.push_back(';');
  AppendNumber(out, 40 + kAnsiColour[bg]);
  if (attr & 0x80) out += ";5";
  out.push_back('m');
}

void AppendCursorTo(std::string& out, int row, int col) {
  out += "\x1b[";
  AppendNumber(out, row);
  out.push_back(';');
  AppendNumber(out, col);
  out.push_back('H');
}

// The code page 437 byte shown as `cp`, or -1.
int Cp437FromUnicode(char32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  for (int i = 0x80; i < 0x100; ++i) {
    if (kCp437ToUnicode[i] == cp) return i;
  }
  return -1;
}

// BIOS scan codes of Alt with a letter (a..z) and with a digit (1..9, 0).
constexpr std::array<uint8_t, 26> kAltLetterScan = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                    0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                    0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

uint8_t ScanOfAlt(uint8_t c) {
  if (c >= 'a' && c <= 'z') return kAltLetterScan[c - 'a'];
  if (c >= 'A' && c <= 'Z') return kAltLetterScan[c - 'A'];
  if (c >= '1' && c <= '9') return static_cast<uint8_t>(0x78 + (c - '1'));
  if (c == '0') return 0x81;
  return 0;
}

// Final letter of a cursor-key sequence (CSI or SS3 form).
uint8_t ScanOfFinal(uint8_t final) {
  switch (final) {
    case 'A': return 0x48;  // up
    case 'B': return 0x50;  // down
    case 'C': return 0x4D;  // right
    case 'D': return 0x4B;  // left
    case 'H': return 0x47;  // home
    case 'F': return 0x4F;  // end
    case 'Z': return 0x0F;  // shift-tab
    case 'P': return 0x3B;  // F1..F4 (SS3 form)
    case 'Q': return 0x3C;
    case 'R': return 0x3D;
    case 'S': return 0x3E;
    default: return 0;
  }
}

// CSI <n> ~ keys.
uint8_t ScanOfTilde(int n) {
  switch (n) {
    case 1: case 7: return 0x47;  // home
    case 2: return 0x52;          // insert
    case 3: return 0x53;          // delete
    case 4: case 8: return 0x4F;  // end
    case 5: return 0x49;          // page up
    case 6: return 0x51;          // page down
    case 11: case 12: case 13: case 14: case 15: return static_cast<uint8_t>(0x3B + n - 11);  // F1..F5
    case 17: case 18: case 19: case 20: case 21: return static_cast<uint8_t>(0x40 + n - 17);  // F6..F10
    case 23: return 0x85;  // F11
    case 24: return 0x86;  // F12
    default: return 0;
  }
}

// State the restore hook needs; the hook runs from a signal handler, so it
// only reads these and calls async-signal-safe functions.
volatile sig_atomic_t gRestoreArmed = 0;
volatile sig_atomic_t gRestoreFd = -1;
volatile sig_atomic_t gCursorHidden = 0;
struct termios gSavedMode {};

void RestoreTerminalHook() {
  if (!gRestoreArmed) return;
  gRestoreArmed = 0;
  const int fd = gRestoreFd;
  if (gCursorHidden) {
    static const char kShow[] = "\x1b[0m\x1b[?25h";
    (void)!write(fd, kShow, sizeof kShow - 1);
  }
  tcsetattr(fd, TCSANOW, &gSavedMode);
}

// tcsetattr from a background process group would stop the program with
// SIGTTOU; blocked, the call simply goes through.
void SetModeQuietly(int fd, const termios& mode) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  tcsetattr(fd, TCSANOW, &mode);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

class TerminalImpl final : public LinuxTerminal {
 public:
  TerminalImpl(Screen& screen, int displayFd, int keyboardFd, bool ownsFds)
      : screen_(screen), displayFd_(displayFd), keyboardFd_(keyboardFd), ownsFds_(ownsFds) {
    if (displayFd_ >= 0) fcntl(displayFd_, F_SETFL, fcntl(displayFd_, F_GETFL) | O_NONBLOCK);
    if (keyboardFd_ >= 0 && keyboardFd_ != displayFd_) {
      fcntl(keyboardFd_, F_SETFL, fcntl(keyboardFd_, F_GETFL) | O_NONBLOCK);
    }
    if (keyboardFd_ >= 0 && tcgetattr(keyboardFd_, &savedMode_) == 0) {
      termios raw = savedMode_;
      // Keys one at a time without echo. ISIG stays: Ctrl-C arrives as
      // SIGINT, which is the operator's Escape anyway. CR stays CR, as the
      // BIOS gives Enter. VMIN 1 makes an empty non-blocking read EAGAIN,
      // so that 0 means the terminal hung up.
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
      raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
      // Ctrl-Z would stop the program in the middle of a transfer with the
      // terminal still in this mode; here it is just a key, as on DOS.
      raw.c_cc[VSUSP] = _POSIX_VDISABLE;
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      gSavedMode = savedMode_;
      gRestoreFd = keyboardFd_;
      gCursorHidden = 0;
      gRestoreArmed = 1;
      AddRestoreHook(RestoreTerminalHook);
      modeSaved_ = true;
      SetModeQuietly(keyboardFd_, raw);
    }
    displayAlive_ = displayFd_ >= 0;
    keyboardAlive_ = keyboardFd_ >= 0;
  }

  ~TerminalImpl() override { Finish(); }

  int KeyboardFd() const override { return keyboardAlive_ || deadKeyboardWrite_ >= 0 ? keyboardFd_ : -1; }

  bool KeyWaiting() override {
    if (!keys_.empty() || EscapeSignalPending()) return true;
    ParseKeys();
    return !keys_.empty();
  }

  uint8_t ReadKey() override {
    // The BIOS waits for a key; the callers only read after KeyWaiting(),
    // or for the second half of an extended key that is already queued.
    // The wait is bounded all the same: a transfer must never stand still
    // for a keystroke, so after a second without one it reads as 0.
    const int64_t giveUpAt = NowMs() + 1000;
    for (;;) {
      if (!keys_.empty()) {
        const uint8_t key = keys_.front();
        keys_.pop_front();
        return key;
      }
      if (TakeEscapeSignal()) return kEsc;
      ParseKeys();
      if (!keys_.empty()) continue;
      if (NowMs() >= giveUpAt) return 0;
      const int waitMs = input_.empty() ? 50 : kEscapeWaitMs / 2;
      if (keyboardAlive_) {
        pollfd p{keyboardFd_, POLLIN, 0};
        poll(&p, 1, waitMs);
      } else {
        timespec ts{0, waitMs * 1000000L};
        nanosleep(&ts, nullptr);
      }
    }
  }

  int Pump() override {
    const int64_t now = NowMs();
    int due = EscapeDueMs(now);
    if (!displayAlive_ || finished_) return due;
    if (!pending_.empty()) {
      if (now < retryAt_) return Earliest(due, static_cast<int>(retryAt_ - now));
      FlushPending(now);
      if (!pending_.empty() || !displayAlive_) {
        return displayAlive_ ? Earliest(due, static_cast<int>(retryAt_ - now)) : due;
      }
    }
    if (screen_.Version() == drawnVersion_) return due;
    const int64_t at = std::max(lastFrameAt_ + kFrameIntervalMs, retryAt_);
    if (now < at) return Earliest(due, static_cast<int>(at - now));
    DrawFrame(now);
    if (!displayAlive_) return due;
    if (!pending_.empty() || screen_.Version() != drawnVersion_) {
      return Earliest(due, static_cast<int>(std::max(lastFrameAt_ + kFrameIntervalMs, retryAt_) - now));
    }
    return due;
  }

  void Finish() override {
    if (finished_) return;
    finished_ = true;
    if (displayAlive_ && (everDrawn_ || screen_.Version() != drawnVersion_)) {
      const int64_t deadline = NowMs() + kFinishWaitMs;
      // A frame cut short would swallow what follows; then nothing follows.
      const bool whole = WriteBounded(pending_, deadline);
      pending_.clear();
      if (displayAlive_ && whole) {
        std::string out;
        if (screen_.Version() != drawnVersion_) BuildFrame(out);
        // The terminal's cursor goes where the model's is, in default colours.
        out += "\x1b[0m";
        if (screen_.CursorRow() <= rows_ && screen_.CursorCol() <= cols_) {
          AppendCursorTo(out, screen_.CursorRow(), screen_.CursorCol());
        }
        out += "\x1b[?25h";
        WriteBounded(out, deadline);
      }
    }
    gCursorHidden = 0;
    if (modeSaved_) {
      if (gRestoreFd == keyboardFd_) gRestoreArmed = 0;
      if (keyboardAlive_) SetModeQuietly(keyboardFd_, savedMode_);
      modeSaved_ = false;
    }
    if (ownsFds_) {
      if (keyboardFd_ >= 0) close(keyboardFd_);
      if (displayFd_ >= 0 && displayFd_ != keyboardFd_) close(displayFd_);
    }
    if (deadKeyboardWrite_ >= 0) close(deadKeyboardWrite_);
    deadKeyboardWrite_ = -1;
    keyboardFd_ = -1;
    displayFd_ = -1;
    keyboardAlive_ = false;
    displayAlive_ = false;
  }

 private:
  Screen& screen_;
  int displayFd_;
  int keyboardFd_;
  bool ownsFds_;
  bool displayAlive_ = false;
  bool keyboardAlive_ = false;
  bool finished_ = false;
  bool modeSaved_ = false;
  termios savedMode_{};
  int deadKeyboardWrite_ = -1;

  // Drawing.
  std::array<Cell, Screen::kCols * Screen::kRows> shown_{};
  bool shownValid_ = false;  // false: the next frame clears and draws all
  bool everDrawn_ = false;
  uint64_t drawnVersion_ = 0;  // the model starts blank: nothing to draw
  int64_t lastFrameAt_ = -kFrameIntervalMs;
  int64_t retryAt_ = 0;
  int retryMs_ = kRetryFirstMs;
  int writeErrors_ = 0;
  std::string pending_;  // the unsent rest of a frame the terminal took part of
  int rows_ = Screen::kRows;
  int cols_ = Screen::kCols;

  // Keys.
  std::string input_;  // bytes read, not yet made into keys
  int64_t inputSince_ = 0;
  std::deque<uint8_t> keys_;

  static int Earliest(int a, int b) {
    if (b < 0) b = 0;
    if (a < 0) return b;
    return a < b ? a : b;
  }

  int EscapeDueMs(int64_t now) const {
    if (input_.empty()) return -1;
    const int64_t left = inputSince_ + kEscapeWaitMs - now;
    return left > 0 ? static_cast<int>(left) : 0;
  }

  // ---- drawing ----

  void QuerySize() {
    winsize ws{};
    int rows = Screen::kRows, cols = Screen::kCols;
    if (ioctl(displayFd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
      rows = std::min<int>(ws.ws_row, Screen::kRows);
      cols = std::min<int>(ws.ws_col, Screen::kCols);
    }
    if (rows != rows_ || cols != cols_) shownValid_ = false;
    rows_ = rows;
    cols_ = cols;
  }

  // Appends the sequences that bring the terminal from shown_ to the model,
  // and takes them as shown.
  void BuildFrame(std::string& out) {
    QuerySize();
    out += "\x1b[?25l";
    const bool full = !shownValid_;
    if (full) out += "\x1b[0m\x1b[2J";
    int attr = full ? 0x07 : -1;
    int atRow = 0, atCol = 0;  // where the terminal's cursor is; 0 unknown
    for (int row = 1; row <= rows_; ++row) {
      for (int col = 1; col <= cols_; ++col) {
        const Cell& cell = screen_.At(col, row);
        Cell& shown = shown_[(row - 1) * Screen::kCols + (col - 1)];
        if (!full && shown.ch == cell.ch && shown.attr == cell.attr) continue;
        if (full && cell.ch == ' ' && cell.attr == 0x07) {
          shown = cell;  // the clear already shows it
          continue;
        }
        if (atRow != row || atCol != col) AppendCursorTo(out, row, col);
        if (attr != cell.attr) {
          AppendAttribute(out, cell.attr);
          attr = cell.attr;
        }
        AppendUtf8(out, kCp437ToUnicode[cell.ch]);
        shown = cell;
        atRow = row;
        // After the last column the terminal waits to wrap: position unknown.
        atCol = col < cols_ ? col + 1 : 0;
      }
    }
    shownValid_ = true;
    gCursorHidden = 1;
    everDrawn_ = true;
    drawnVersion_ = screen_.Version();
  }

  void DrawFrame(int64_t now) {
    const auto before = shown_;
    const bool validBefore = shownValid_;
    const uint64_t versionBefore = drawnVersion_;
    std::string out;
    BuildFrame(out);
    const ssize_t n = write(displayFd_, out.data(), out.size());
    lastFrameAt_ = now;
    if (n > 0) {
      writeErrors_ = 0;
      retryMs_ = kRetryFirstMs;
      if (static_cast<size_t>(n) < out.size()) {
        pending_.assign(out, static_cast<size_t>(n), std::string::npos);
        retryAt_ = now + kRetryFirstMs;
      }
      return;
    }
    // Nothing went out: drop the frame; the next one is built afresh.
    shown_ = before;
    shownValid_ = validBefore;
    drawnVersion_ = versionBefore;
    WriteFailed(n < 0 ? errno : EIO, now);
  }

  void FlushPending(int64_t now) {
    const ssize_t n = write(displayFd_, pending_.data(), pending_.size());
    if (n > 0) {
      pending_.erase(0, static_cast<size_t>(n));
      writeErrors_ = 0;
      retryMs_ = kRetryFirstMs;
      if (!pending_.empty()) retryAt_ = now + kRetryFirstMs;
      return;
    }
    WriteFailed(n < 0 ? errno : EIO, now);
  }

  void WriteFailed(int error, int64_t now) {
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR && ++writeErrors_ >= kMaxWriteErrors) {
      displayAlive_ = false;
      pending_.clear();
      return;
    }
    retryAt_ = now + retryMs_;
    retryMs_ = std::min(retryMs_ * 2, kRetryMaxMs);
  }

  // Writes what it can until the deadline, never longer; true when all
  // of it went out.
  bool WriteBounded(const std::string& data, int64_t deadline) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(displayFd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) break;
        pollfd p{displayFd_, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        continue;
      }
      displayAlive_ = false;
      break;
    }
    return done == data.size();
  }

  // ---- keys ----

  void ReadInput() {
    if (!keyboardAlive_) return;
    char buffer[256];
    for (;;) {
      const ssize_t n = read(keyboardFd_, buffer, sizeof buffer);
      if (n > 0) {
        if (input_.empty()) inputSince_ = NowMs();
        input_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      KeyboardLost();
      return;
    }
  }

  // End of file or an error: the terminal is gone. Its descriptor number
  // may be watched by the clock's poll(), so it is taken over by the read
  // end of a pipe that never becomes readable.
  void KeyboardLost() {
    keyboardAlive_ = false;
    if (keyboardFd_ == displayFd_) displayAlive_ = false;
    if (gRestoreFd == keyboardFd_) gRestoreArmed = 0;
    modeSaved_ = false;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      UniqueFd readEnd(fds[0]);
      UniqueFd writeEnd(fds[1]);
      if (dup2(readEnd.get(), keyboardFd_) >= 0) deadKeyboardWrite_ = writeEnd.Release();
    }
  }

  void Push(uint8_t key) { keys_.push_back(key); }
  void PushExtended(uint8_t scan) {
    keys_.push_back(0);
    keys_.push_back(scan);
  }

  void Consume(size_t n) {
    input_.erase(0, n);
    if (!input_.empty()) inputSince_ = NowMs();
  }

  // Turns the bytes read so far into BIOS keys. A sequence that may still
  // grow waits until kEscapeWaitMs after its first byte.
  void ParseKeys() {
    ReadInput();
    while (!input_.empty()) {
      const bool late = NowMs() - inputSince_ >= kEscapeWaitMs;
      const auto first = static_cast<uint8_t>(input_[0]);
      if (first == kEsc) {
        if (!ParseEscape(late)) return;
      } else if (first >= 0x80) {
        if (!ParseUtf8(late)) return;
      } else if (first == 0x00) {
        // Ctrl-@ (Ctrl-Space): the BIOS gives it as character 0 with scan
        // code 03h, so it reads as an extended key; a lone 0 would leave the
        // caller waiting for a second half that never comes.
        PushExtended(0x03);
        Consume(1);
      } else {
        Push(first == 0x7F ? 0x08 : first);  // the Backspace key sends DEL
        Consume(1);
      }
    }
  }

  // False when the sequence is not complete yet.
  bool ParseEscape(bool late) {
    if (input_.size() == 1) {
      if (!late) return false;
      Push(kEsc);
      Consume(1);
      return true;
    }
    const auto second = static_cast<uint8_t>(input_[1]);
    if (second == kEsc) {  // Escape pressed twice: the first stands alone
      Push(kEsc);
      Consume(1);
      return true;
    }
    if (second == '[') {
      // CSI: parameters and intermediates, then a final byte 40h..7Eh. The
      // Linux console sends F1..F5 as ESC [ [ A..E.
      if (input_.size() >= 3 && input_[2] == '[') {
        if (input_.size() < 4) return TakeUnfinished(late);
        const auto final = static_cast<uint8_t>(input_[3]);
        PushExtended(final >= 'A' && final <= 'E' ? static_cast<uint8_t>(0x3B + final - 'A') : 0);
        Consume(4);
        return true;
      }
      for (size_t i = 2; i < input_.size() && i < kMaxSequence; ++i) {
        const auto c = static_cast<uint8_t>(input_[i]);
        if (c >= 0x40 && c <= 0x7E) {
          int n = 0;
          for (size_t k = 2; k < i && input_[k] >= '0' && input_[k] <= '9'; ++k) n = n * 10 + (input_[k] - '0');
          PushExtended(c == '~' ? ScanOfTilde(n) : ScanOfFinal(c));
          Consume(i + 1);
          return true;
        }
        if (c < 0x20 || c > 0x3F) {  // not part of a CSI: take what came so far
          PushExtended(0);
          Consume(i);
          return true;
        }
      }
      if (input_.size() >= kMaxSequence) {
        PushExtended(0);
        Consume(kMaxSequence);
        return true;
      }
      return TakeUnfinished(late);
    }
    if (second == 'O') {
      if (input_.size() < 3) {
        if (!late) return false;
        PushExtended(ScanOfAlt('O'));  // nothing followed: Alt-O
        Consume(2);
        return true;
      }
      PushExtended(ScanOfFinal(static_cast<uint8_t>(input_[2])));
      Consume(3);
      return true;
    }
    // ESC and one key: what terminals send for Alt with that key. Alt-H is
    // the hang-up key.
    PushExtended(ScanOfAlt(second));
    Consume(2);
    return true;
  }

  bool TakeUnfinished(bool late) {
    if (!late) return false;
    PushExtended(0);
    input_.clear();
    return true;
  }

  // A character typed on a UTF-8 terminal becomes its code page 437 byte; one
  // the code page lacks is dropped. Bytes that are no UTF-8 pass as they are.
  bool ParseUtf8(bool late) {
    const auto lead = static_cast<uint8_t>(input_[0]);
    size_t length = 0;
    char32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      cp = lead & 0x07;
    }
    if (length == 0) {
      Push(lead);
      Consume(1);
      return true;
    }
    for (size_t i = 1; i < length; ++i) {
      if (i >= input_.size()) {
        if (!late) return false;
        Push(lead);
        Consume(1);
        return true;
      }
      const auto c = static_cast<uint8_t>(input_[i]);
      if ((c & 0xC0) != 0x80) {
        Push(lead);
        Consume(1);
        return true;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    const int byte = Cp437FromUnicode(cp);
    if (byte >= 0) Push(static_cast<uint8_t>(byte));
    Consume(length);
    return true;
  }
};

// Device number of the terminal behind a descriptor; for /dev/tty the real
// terminal it stands for.
bool TerminalDevice(int fd, dev_t& device) {
  unsigned int real = 0;
  if (isatty(fd) && ioctl(fd, TIOCGDEV, &real) == 0) {
    device = makedev(real >> 20, real & 0xFFFFF);  // the kernel's own encoding
    return true;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
    device = st.st_rdev;
    return true;
  }
  return false;
}

bool SameFile(int a, int b) {
  struct stat sa {}, sb {};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  dev_t da = 0, db = 0;
  return TerminalDevice(a, da) && TerminalDevice(b, db) && da == db;
}

}  // namespace

std::unique_ptr<LinuxTerminal> OpenLinuxTerminal(Screen& screen, int lineReadFd, int lineWriteFd) {
  UniqueFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (tty.valid()) {
    const bool isLine = (lineReadFd >= 0 && SameFile(tty.get(), lineReadFd)) ||
                        (lineWriteFd >= 0 && SameFile(tty.get(), lineWriteFd));
    // A program started in the background must not be stopped by its first
    // read or mode change; it shows nothing instead.
    const bool foreground = tcgetpgrp(tty.get()) == getpgrp();
    if (isLine || !foreground) tty.Reset();
  }
  // The terminal object owns it from here (ownsFds).
  const int fd = tty.Release();
  return std::make_unique<TerminalImpl>(screen, fd, fd, true);
}

std::unique_ptr<LinuxTerminal> OpenTerminalOnFds(Screen& screen, int displayFd, int keyboardFd) {
  return std::make_unique<TerminalImpl>(screen, displayFd, keyboardFd, false);
}

}  // namespace vn
