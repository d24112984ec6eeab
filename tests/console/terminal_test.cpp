// The Linux terminal: what the renderer sends (read back through a small
// VT100 interpreter and compared with the screen model), how it copes with a
// full pipe or a hung-up terminal, and the keys it reads from a pty.
#include "platform/linux_terminal.h"

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "console/status_window.h"
#include "platform/signals.h"

namespace vn {
namespace {

using namespace std::chrono_literals;

// What DOS shows for the bytes that are controls elsewhere.
constexpr char32_t kLowGlyphs[32] = {
    U' ', U'☺', U'☻', U'♥', U'♦', U'♣', U'♠', U'•', U'◘', U'○', U'◙', U'♂', U'♀', U'♪', U'♫', U'☼',
    U'►', U'◄', U'↕', U'‼', U'¶', U'§', U'▬', U'↨', U'↑', U'↓', U'→', U'←', U'∟', U'↔', U'▲', U'▼'};

// The Unicode character of a code page 437 byte, the printable half taken
// from the C library's own CP437 converter.
char32_t Expected(uint8_t byte) {
  // Bytes below 0x20 and the byte 0x7F are answered from kLowGlyphs and the house glyph, so the
  // converter is consulted only for the rest.
  if (byte < 0x20) return kLowGlyphs[byte];
  if (byte == 0x7F) return U'⌂';
  // Built once, on the first call; if iconv_open fails the table stays all zeros, so every
  // printable byte then expects U+0000 and the comparisons fail rather than crash.
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    iconv_t cd = iconv_open("UTF-32LE", "CP437");
    if (cd == reinterpret_cast<iconv_t>(-1)) return t;
    // Each byte is converted on its own; a byte the converter rejects leaves its entry zero, and
    // entries below 0x20 are never read because of the early returns.
    for (int b = 0x20; b < 0x100; ++b) {
      char in = static_cast<char>(b);
      char out[8] = {};
      char* ip = &in;
      char* op = out;
      size_t il = 1, ol = sizeof out;
      if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1)) {
        // UTF-32LE puts the lowest byte first, so U+00E9 arrives as E9 00 00 00; only three bytes
        // are joined because the fourth is zero for every Unicode code point.
        t[b] = static_cast<char32_t>(static_cast<uint8_t>(out[0]) | static_cast<uint8_t>(out[1]) << 8 |
                                     static_cast<uint8_t>(out[2]) << 16);
      }
    }
    iconv_close(cd);
    return t;
  }();
  return table[byte];
}

// A VT100 screen that understands exactly what the renderer may send and
// reports anything else, control bytes above all.
struct VtScreen {
  // fg and bg hold the SGR parameter numbers exactly as received (30–37, 90–97, 40–47), which is
  // also what AnsiOf produces.
  struct VtCell {
    char32_t ch = U' ';
    int fg = -1, bg = -1;  // -1: the terminal's default
  };
  // Indexed [row - 1][col - 1], rows first, the opposite of Screen::At.
  std::array<std::array<VtCell, 80>, 25> cells{};
  // One-based cursor set by CUP; Glyph advances col with no wrap, so a glyph past column 80 is
  // reported as outside the screen.
  int row = 1, col = 1;
  int fg = -1, bg = -1;
  bool cursorVisible = true;
  // Latches true if any glyph is drawn while the cursor is shown, so a single unhidden glyph
  // anywhere in the output fails the test.
  bool glyphWhileCursorShown = false;
  // Counts every decoded glyph, including those that land outside the screen; tests reset it to
  // count one frame.
  int glyphs = 0;
  std::vector<std::string> errors;

  // State carries over between calls, but a sequence cut at the end of one call is reported as an
  // error rather than completed by the next.
  void Feed(const std::string& bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
      const auto b = static_cast<uint8_t>(bytes[i]);
      if (b == 0x1B) {
        i = Sequence(bytes, i);
      } else if (b < 0x20 || b == 0x7F) {
        errors.push_back("control byte " + std::to_string(b) + " at " + std::to_string(i));
        ++i;
      } else {
        i = Glyph(bytes, i);
      }
    }
  }

  // Only CSI sequences are accepted; the return value is the index just past the final byte, or
  // past the point where parsing stopped.
  size_t Sequence(const std::string& s, size_t i) {
    if (i + 1 >= s.size() || s[i + 1] != '[') {
      errors.push_back("ESC not starting a CSI at " + std::to_string(i));
      return i + 1;
    }
    size_t j = i + 2;
    bool privateMode = j < s.size() && s[j] == '?';
    if (privateMode) ++j;
    std::vector<int> params;
    // -1 marks an empty parameter, so "\x1b[;5H" gives params {-1, 5} and CUP then treats the -1
    // as 1.
    int value = -1;
    for (; j < s.size(); ++j) {
      const char c = s[j];
      if (c >= '0' && c <= '9') {
        // Digits accumulate left to right: "25" gives 2, then 2 * 10 + 5 = 25.
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      } else if (c == ';') {
        params.push_back(value);
        value = -1;
      } else {
        // Any byte that is neither a digit nor ';' is taken as the final byte; intermediate bytes
        // are not supported, so they land in the unexpected-sequence branch.
        break;
      }
    }
    // The last value is always pushed, so a bare "\x1b[m" yields params {-1}, which SGR reads as a
    // reset.
    params.push_back(value);
    if (j >= s.size()) {
      errors.push_back("cut sequence at " + std::to_string(i));
      return j;
    }
    const char final = s[j];
    // Only ?25l and ?25h are understood; any other private mode is an error.
    if (privateMode && params.size() == 1 && params[0] == 25 && (final == 'l' || final == 'h')) {
      cursorVisible = final == 'h';
    } else if (!privateMode && final == 'H' && params.size() == 2) {
      row = params[0] < 1 ? 1 : params[0];
      col = params[1] < 1 ? 1 : params[1];
    } else if (!privateMode && final == 'J' && params.size() == 1 && params[0] == 2) {
      // The clear uses the current colours, so cells erased by 2J compare against whatever SGR was
      // active at that moment.
      for (auto& r : cells) r.fill(VtCell{U' ', fg, bg});
    } else if (!privateMode && final == 'm') {
      for (int p : params) {
        // Zero or an empty parameter resets both colours to the default.
        if (p <= 0) {
          fg = bg = -1;
        } else if ((p >= 30 && p <= 37) || (p >= 90 && p <= 97)) {
          fg = p;
        } else if (p >= 40 && p <= 47) {
          bg = p;
        } else if (p != 5) {
          errors.push_back("unexpected SGR " + std::to_string(p));
        }
      }
    } else {
      // The substring runs from the '[' through the final byte.
      errors.push_back("unexpected sequence " + s.substr(i + 1, j - i));
    }
    return j + 1;
  }

  // Decodes UTF-8 of up to three bytes; a four-byte lead gets n == 0 and is reported as bad.
  size_t Glyph(const std::string& s, size_t i) {
    const auto lead = static_cast<uint8_t>(s[i]);
    // For example, lead 0xE2 has (0xE2 & 0xF0) == 0xE0, giving n = 3.
    size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
    if (n == 0 || i + n > s.size()) {
      errors.push_back("bad UTF-8 at " + std::to_string(i));
      return i + 1;
    }
    // Worked example for é, C3 A9: 0xC3 & 0x1F = 0x03, then 0x03 << 6 | (0xA9 & 0x3F) = 0xC0 |
    // 0x29 = 0xE9.
    char32_t cp = n == 1 ? lead : n == 2 ? (lead & 0x1F) : (lead & 0x0F);
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        errors.push_back("bad UTF-8 continuation at " + std::to_string(i + k));
        // Returns the index of the offending byte so Feed examines it again as a fresh byte.
        return i + k;
      }
      cp = cp << 6 | (c & 0x3F);
    }
    // Well-formed C1 code points are still flagged, since a terminal may act on them as controls;
    // the cell is stored anyway.
    if (cp >= 0x80 && cp < 0xA0) errors.push_back("C1 control character at " + std::to_string(i));
    if (row < 1 || row > 25 || col < 1 || col > 80) {
      errors.push_back("glyph outside the screen at " + std::to_string(i));
    } else {
      cells[row - 1][col - 1] = VtCell{cp, fg, bg};
    }
    if (cursorVisible) glyphWhileCursorShown = true;
    ++glyphs;
    ++col;
    return i + n;
  }
};

// SGR colours the renderer should use for a DOS attribute.
std::pair<int, int> AnsiOf(uint8_t attr) {
  // Only the exact attribute 0x07 maps to default colours, meaning the renderer is expected to
  // send a reset there; 0x87 already needs explicit colours.
  if (attr == 0x07) return {-1, -1};
  // Reorders DOS colour bits (blue in bit 0, red in bit 2) into ANSI order (red in bit 0, blue in
  // bit 2): for attr 0x1E, fg 0x0E gives 90 + kMap[6] = 93 and bg 1 gives 40 + kMap[1] = 44.
  static constexpr int kMap[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  // The & 7 drops the blink bit from the background, matching the VtScreen ignoring SGR 5.
  const int fg = attr & 0x0F, bg = (attr >> 4) & 7;
  return {fg < 8 ? 30 + kMap[fg] : 90 + kMap[fg - 8], 40 + kMap[bg]};
}

void ExpectShowsModel(const VtScreen& vt, const Screen& screen, int rows = 25, int cols = 80) {
  // gtest evaluates the streamed message only on failure, so front() is read only when errors is
  // non-empty.
  EXPECT_TRUE(vt.errors.empty()) << vt.errors.front();
  int mismatches = 0;
  for (int row = 1; row <= rows; ++row) {
    for (int col = 1; col <= cols; ++col) {
      // Screen::At takes the column first, whereas vt.cells takes the row first.
      const Cell& cell = screen.At(col, row);
      const auto& shown = vt.cells[row - 1][col - 1];
      const auto [fg, bg] = AnsiOf(cell.attr);
      if (shown.ch != Expected(cell.ch) || shown.fg != fg || shown.bg != bg) {
        // Only the first five mismatches are printed, to keep the failure output readable.
        if (++mismatches <= 5) {
          ADD_FAILURE() << "cell " << col << "," << row << " byte " << int{cell.ch} << " attr " << int{cell.attr}
                        << " shown U+" << std::hex << uint32_t(shown.ch) << std::dec << " fg " << shown.fg
                        << " bg " << shown.bg;
        }
      }
    }
  }
}

std::string DrainFd(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    // Relies on fd being non-blocking: an empty pipe makes read return -1 and end the loop instead
    // of hanging; end of file (0) ends it too.
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Pumps until nothing is pending, within a bound.
void PumpUntilIdle(LinuxTerminal& term) {
  // Pump returns a negative value when idle, otherwise the milliseconds until the next frame is
  // due; 200 rounds bounds the wait.
  for (int i = 0; i < 200; ++i) {
    const int due = term.Pump();
    if (due < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(due > 0 ? due : 1));
  }
  ADD_FAILURE() << "the renderer never settled";
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    r = fds[0];
    w = fds[1];
    // Only the read end is made non-blocking, which DrainFd relies on; the write end keeps its
    // mode so tests can set it themselves.
    fcntl(r, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};

// A pty: the terminal under test gets the slave, the test plays the user at
// the master.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    // O_NOCTTY on both ends keeps the pty from becoming the test process's controlling terminal.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    // The master is made non-blocking so DrainFd can read what the terminal drew without hanging.
    fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  // ASSERT_EQ inside a void helper returns only from Type, not from the calling test.
  void Type(const std::string& bytes) const { ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
};

// A model with the status window and every byte the model can hold.
void FillModel(Screen& screen) {
  screen.TextColor(7);
  // Bytes are laid out 64 per row on rows 1–4: byte 200 goes to column 1 + 200 % 64 = 9, row 1 +
  // 200 / 64 = 4; \r and \n are skipped, leaving their cells untouched.
  for (int b = 0; b < 256; ++b) {
    if (b == '\r' || b == '\n') continue;
    screen.GotoXY(1 + b % 64, 1 + b / 64);
    const char c = static_cast<char>(b);
    screen.Write(std::string_view(&c, 1));
  }
  // Sets the blink bit, which AnsiOf drops and VtScreen accepts only as SGR 5.
  screen.TextColor(0x8F);  // blinking white
  screen.TextBackground(4);
  screen.GotoXY(70, 2);
  screen.Write("blink");
}

// WriteBlock reports every byte as written, and every read returns nothing.
struct NoPort : Port {
  uint16_t Status() override { return 0; }
  uint8_t ReceiveWait() override { return 0; }
  void SendNoWait(uint8_t) override {}
  size_t ReadBlock(uint8_t*, size_t) override { return 0; }
  size_t WriteBlock(const uint8_t*, size_t c) override { return c; }
  void PurgeOutput() override {}
  void PurgeInput() override {}
  void FlowControl(uint8_t) override {}
  void LowerDtr() override {}
  void Break(bool) override {}
};
struct NoClock : Clock {
  // A fixed tick count, and an Idle that returns at once.
  uint32_t Ticks() override { return 1000; }
  DosClockReading Now() override { return {}; }
  void Idle(uint32_t, WaitSet) override {}
};

TEST(TerminalRender, ShowsTheModelAsUtf8WithNoControlByteFromIt) {
  Screen screen;
  Pipe pipe;
  // The output goes to the pipe's write end, and -1 means there is no keyboard.
  auto term = OpenTerminalOnFds(screen, pipe.w, -1);
  NoPort port;
  NoClock clock;
  StatusWindow window(screen, *term, port, clock, 2400);
  FillModel(screen);
  window.DrawStatusFrame(1);
  // A peer's name full of controls, escape and CSI bytes.
  std::string name = "\x1b[2J\x07\x1b]0;x\x9b" "31m";
  // The NUL is pushed on its own because the char-pointer constructor of std::string would stop at
  // an embedded NUL.
  name.push_back('\0');
  name += "end";
  window.ShowFileStart(name, 1000, 10, 0, 1024, 'Z');
  // The error text carries ESC, backspace and DEL, which must be drawn as glyphs too.
  window.ShowError("Error", "\x1b" "c\x08\x7f");
  PumpUntilIdle(*term);
  const std::string out = DrainFd(pipe.r);
  ASSERT_FALSE(out.empty());
  VtScreen vt;
  vt.Feed(out);
  ExpectShowsModel(vt, screen);
  EXPECT_FALSE(vt.glyphWhileCursorShown) << "the cursor is hidden while drawing";
  EXPECT_FALSE(vt.cursorVisible);
  // Spot checks of what the operator sees.
  EXPECT_EQ(vt.cells[7][9].ch, U'╒');
  // kLowGlyphs[0x1B] is '←', so the escape byte in the name is drawn as its DOS glyph rather than
  // sent to the terminal.
  EXPECT_EQ(vt.cells[10][11].ch, U'←');  // the name's ESC byte
  EXPECT_EQ(vt.cells[12][9].fg, 36);    // cyan frame
  EXPECT_EQ(vt.cells[12][9].bg, 44);    // on blue
  // Finish runs after the frame has been drained; the tail must show the cursor and put it where
  // the model's cursor is.
  term->Finish();
  const std::string tail = DrainFd(pipe.r);
  vt.Feed(tail);
  EXPECT_TRUE(vt.cursorVisible) << "Finish shows the cursor again";
  EXPECT_TRUE(vt.errors.empty());
  EXPECT_EQ(vt.row, screen.CursorRow());
  EXPECT_EQ(vt.col, screen.CursorCol());
}

TEST(TerminalRender, NothingBeforeTheModelChangesThenOnlyChangedCells) {
  Screen screen;
  Pipe pipe;
  auto term = OpenTerminalOnFds(screen, pipe.w, -1);
  // With no change yet, the first Pump is idle and writes nothing.
  EXPECT_EQ(term->Pump(), -1);
  EXPECT_EQ(DrainFd(pipe.r), "");
  FillModel(screen);
  PumpUntilIdle(*term);
  VtScreen vt;
  vt.Feed(DrainFd(pipe.r));
  ExpectShowsModel(vt, screen);

  // Reset so that only the glyphs of the next frame are counted.
  vt.glyphs = 0;
  screen.SetWindow(1, 1, 80, 25);
  screen.TextColor(14);
  screen.TextBackground(1);
  screen.GotoXY(40, 20);
  screen.Write("Q");
  // FillModel ended in other colours; resetting to 7 on 0 makes byte 1 at (2,1) match what
  // FillModel already wrote there (byte 1 goes to column 2, row 1).
  screen.TextColor(7);
  screen.TextBackground(0);
  screen.GotoXY(2, 1);
  screen.Write("\x01");  // the same byte in the same colours: not a change
  PumpUntilIdle(*term);
  const std::string out = DrainFd(pipe.r);
  vt.Feed(out);
  // Exactly one glyph, the Q; the unchanged cell must not be redrawn.
  EXPECT_EQ(vt.glyphs, 1) << out;
  EXPECT_EQ(vt.cells[19][39].ch, U'Q');
  ExpectShowsModel(vt, screen);
}

TEST(TerminalRender, FramesAreSpacedAndFinishDrawsTheLastOne) {
  Screen screen;
  Pipe pipe;
  auto term = OpenTerminalOnFds(screen, pipe.w, -1);
  screen.Write("first");
  term->Pump();
  DrainFd(pipe.r);
  screen.Write(" second");
  const int due = term->Pump();
  // Only a positive due is checked: a change right after a frame must wait at most 50 ms and write
  // nothing meanwhile.
  if (due > 0) {
    EXPECT_LE(due, 50);
    EXPECT_EQ(DrainFd(pipe.r), "") << "a frame came sooner than 50 ms after the last";
  }
  term->Finish();
  const std::string out = DrainFd(pipe.r);
  EXPECT_NE(out.find("second"), std::string::npos);
  // "\x1b[?25h" is six bytes, so finding it at size - 6 proves it is the very last thing written.
  EXPECT_EQ(out.rfind("\x1b[?25h"), out.size() - 6) << "the cursor is shown last";
  EXPECT_EQ(term->Pump(), -1) << "nothing after Finish";
}

TEST(TerminalRender, ClipsToASmallerTerminal) {
  Screen screen;
  Pty pty;
  winsize ws{};
  ws.ws_row = 10;
  ws.ws_col = 40;
  // The size is set on the master before the terminal opens the slave, so the terminal sees 10
  // rows by 40 columns.
  ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  auto term = OpenTerminalOnFds(screen, pty.slave, -1);
  for (int row = 1; row <= 25; ++row) {
    screen.GotoXY(1, row);
    screen.Write(std::string(79, static_cast<char>('A' + row)));  // 80 would scroll at the bottom
  }
  PumpUntilIdle(*term);
  // Gives the pty time to pass the bytes to the master before draining.
  std::this_thread::sleep_for(20ms);
  VtScreen vt;
  vt.Feed(DrainFd(pty.master));
  EXPECT_TRUE(vt.errors.empty()) << vt.errors.front();
  // Ten rows of forty columns each; row 10 holds 'A' + 10, and cells[9][39] is its last visible
  // column.
  EXPECT_EQ(vt.glyphs, 10 * 40);
  EXPECT_EQ(vt.cells[9][39].ch, U'A' + 10);
  term->Finish();
}

class FullPipeTest : public ::testing::TestWithParam<size_t> {};

// A terminal that takes nothing, or only part of a frame, never blocks the
// program; once it drains, it gets the current model whole.
TEST_P(FullPipeTest, DropsOrFinishesTheFrameAndCatchesUp) {
  Screen screen;
  Pipe pipe;
  fcntl(pipe.w, F_SETFL, O_NONBLOCK);
  const int capacity = fcntl(pipe.w, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // With a parameter of 0 the pipe is left full, and with 100 there is room for only part of a
  // frame.
  const std::string junk(static_cast<size_t>(capacity) - GetParam(), 'j');
  ASSERT_EQ(write(pipe.w, junk.data(), junk.size()), ssize_t(junk.size()));
  // A blocking write would hang here, so the test passes only if the terminal switches the
  // descriptor itself.
  fcntl(pipe.w, F_SETFL, 0);  // the terminal must make it non-blocking itself

  auto term = OpenTerminalOnFds(screen, pipe.w, -1);
  FillModel(screen);
  for (int i = 0; i < 3; ++i) {
    const int due = term->Pump();
    // Each Pump must return, with a frame still owed, while the model keeps changing.
    EXPECT_GE(due, 0) << "the frame is still owed";
    screen.GotoXY(5, 10 + i);
    screen.Write("more");
  }
  std::string out = DrainFd(pipe.r);
  ASSERT_GE(out.size(), junk.size());
  // The junk is removed from the front so the VtScreen sees only renderer output: the partial
  // frame followed by the catch-up.
  out.erase(0, junk.size());
  PumpUntilIdle(*term);
  out += DrainFd(pipe.r);
  VtScreen vt;
  vt.Feed(out);
  ExpectShowsModel(vt, screen);
  term->Finish();
}

INSTANTIATE_TEST_SUITE_P(Room, FullPipeTest, ::testing::Values(size_t{0}, size_t{100}));

TEST_P(FullPipeTest, FinishGivesUpOnATerminalThatTakesNothing) {
  Screen screen;
  Pipe pipe;
  fcntl(pipe.w, F_SETFL, O_NONBLOCK);
  const int capacity = fcntl(pipe.w, F_GETPIPE_SZ);
  const std::string junk(static_cast<size_t>(capacity) - GetParam(), 'j');
  ASSERT_EQ(write(pipe.w, junk.data(), junk.size()), ssize_t(junk.size()));
  auto term = OpenTerminalOnFds(screen, pipe.w, -1);
  FillModel(screen);
  // Must return although nobody reads, with at most GetParam() bytes getting in after the junk.
  term->Finish();  // returns although nobody reads
  std::string out = DrainFd(pipe.r);
  out.erase(0, junk.size());
  EXPECT_LE(out.size(), GetParam());
}

TEST(TerminalRender, GivesUpQuietlyOnAHungUpTerminal) {
  Screen screen;
  Pty pty;
  auto term = OpenTerminalOnFds(screen, pty.slave, pty.slave);
  // With the master closed, writes to the slave fail; the loop keeps changing the model until Pump
  // reports idle.
  close(pty.master);
  pty.master = -1;
  bool gaveUp = false;
  for (int i = 0; i < 100 && !gaveUp; ++i) {
    screen.GotoXY(1, 1 + i % 25);
    screen.Write("x");
    const int due = term->Pump();
    gaveUp = due < 0;
    if (!gaveUp) std::this_thread::sleep_for(std::chrono::milliseconds(due > 0 ? due : 1));
  }
  EXPECT_TRUE(gaveUp);
  EXPECT_FALSE(term->KeyWaiting());
  // The keyboard descriptor stays valid but can no longer wake a poll().
  const int fd = term->KeyboardFd();
  if (fd >= 0) {
    // A zero timeout makes poll return at once; zero ready descriptors means the descriptor cannot
    // wake a poll.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
  }
  term->Finish();
}

TEST(TerminalRender, NoTerminalDrawsNothing) {
  Screen screen;
  // With neither descriptor, changes produce no output and Pump stays idle.
  auto term = OpenTerminalOnFds(screen, -1, -1);
  EXPECT_EQ(term->KeyboardFd(), -1);
  screen.Write("text");
  EXPECT_EQ(term->Pump(), -1);
  EXPECT_FALSE(term->KeyWaiting());
  term->Finish();
}

TEST(TerminalKeys, InterruptAndTerminateReadAsEscapeWithoutATerminal) {
  InstallSignalHandlers();
  Screen screen;
  auto term = OpenTerminalOnFds(screen, -1, -1);
  // Drains escape signals left pending by earlier tests in this process.
  while (TakeEscapeSignal()) {
  }
  EXPECT_FALSE(term->KeyWaiting());
  raise(SIGTERM);
  raise(SIGINT);
  // Each signal reads as its own 27, so the two raises are counted rather than merged.
  ASSERT_TRUE(term->KeyWaiting());
  EXPECT_EQ(term->ReadKey(), 27);
  ASSERT_TRUE(term->KeyWaiting());
  EXPECT_EQ(term->ReadKey(), 27);
  EXPECT_FALSE(term->KeyWaiting());
}

// Reads keys until `count` arrived or a second passed.
std::vector<int> ReadKeys(LinuxTerminal& term, size_t count) {
  std::vector<int> keys;
  // About a second in 5 ms steps; a short vector is returned when keys run out, and it then fails
  // the comparison.
  for (int i = 0; i < 200 && keys.size() < count; ++i) {
    while (keys.size() < count && term.KeyWaiting()) keys.push_back(term.ReadKey());
    if (keys.size() < count) std::this_thread::sleep_for(5ms);
  }
  return keys;
}

struct KeyCase {
  const char* name;
  std::string typed;
  std::vector<int> keys;
};

// gtest calls this to print a parameter in messages, showing the case name instead of raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class TerminalKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(TerminalKeyTest, ReadsAsBiosKeys) {
  Screen screen;
  Pty pty;
  auto term = OpenTerminalOnFds(screen, pty.slave, pty.slave);
  // With the line being the pty itself, the keyboard is the same slave descriptor.
  ASSERT_EQ(term->KeyboardFd(), pty.slave);
  pty.Type(GetParam().typed);
  EXPECT_EQ(ReadKeys(*term, GetParam().keys.size()), GetParam().keys);
  // Time for any stray extra key to show up before the check.
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(term->KeyWaiting()) << "nothing beyond the expected keys";
  term->Finish();
}

// Extended keys read as two values, 0 then the scan code; UTF-8 input maps back to its code page
// byte, a character with no byte is dropped, and an unknown sequence yields 0, 0.
INSTANTIATE_TEST_SUITE_P(
    Keys, TerminalKeyTest,
    ::testing::Values(KeyCase{"Letter", "a", {'a'}},
                      KeyCase{"Hash", "#", {'#'}},
                      // Ctrl-@ sends NUL: an extended key, never a lone 0
                      // that would leave the reader waiting for its second half.
                      KeyCase{"CtrlAt", std::string(1, '\0'), {0, 0x03}},
                      KeyCase{"LoneEscape", "\x1b", {27}},
                      KeyCase{"AltH", "\x1bh", {0, 0x23}},
                      KeyCase{"AltShiftH", "\x1bH", {0, 0x23}},
                      KeyCase{"AltX", "\x1bx", {0, 0x2D}},
                      KeyCase{"EscapeTwice", "\x1b\x1b", {27, 27}},
                      KeyCase{"Up", "\x1b[A", {0, 0x48}},
                      KeyCase{"CtrlRight", "\x1b[1;5C", {0, 0x4D}},
                      KeyCase{"PageDown", "\x1b[6~", {0, 0x51}},
                      KeyCase{"F1Ss3", "\x1bOP", {0, 0x3B}},
                      KeyCase{"F10", "\x1b[21~", {0, 0x44}},
                      KeyCase{"LinuxF2", "\x1b[[B", {0, 0x3C}},
                      KeyCase{"UnknownSequence", "\x1b[200~", {0, 0}},
                      KeyCase{"EnterIsCarriageReturn", "\r", {13}},
                      KeyCase{"CtrlZIsAKeyNotASuspend", "\x1a", {0x1A}},
                      KeyCase{"BackspaceKey", "\x7f", {8}},
                      KeyCase{"Utf8Letter", "\xc3\xa9", {0x82}},  // é
                      KeyCase{"NotInTheCodePage", "\xe2\x82\xac" "z", {'z'}},  // € has no byte
                      KeyCase{"KeysAfterASequence", "\x1b[Bq", {0, 0x50, 'q'}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalKeys, SequenceSplitAcrossReads) {
  Screen screen;
  Pty pty;
  auto term = OpenTerminalOnFds(screen, pty.slave, pty.slave);
  const auto start = std::chrono::steady_clock::now();
  pty.Type("\x1b[");
  std::this_thread::sleep_for(2ms);
  const bool early = term->KeyWaiting();
  pty.Type("D");
  std::this_thread::sleep_for(2ms);
  // The check depends on both halves arriving within a short span, so a slow run is skipped rather
  // than failed.
  if (std::chrono::steady_clock::now() - start > 40ms) GTEST_SKIP() << "the machine was too slow to split in time";
  // A started sequence must not be handed out as ESC and '[' before its final byte arrives.
  EXPECT_FALSE(early) << "an unfinished sequence is not a key yet";
  EXPECT_EQ(ReadKeys(*term, 2), (std::vector<int>{0, 0x4B}));
  term->Finish();
}

TEST(TerminalKeys, ModeIsNonCanonicalWithoutEchoAndRestored) {
  Screen screen;
  Pty pty;
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  // Precondition: a fresh pty starts in canonical mode, so the changes below are the terminal's
  // own doing.
  ASSERT_TRUE(before.c_lflag & ICANON);
  auto term = OpenTerminalOnFds(screen, pty.slave, pty.slave);
  termios during{};
  ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
  EXPECT_FALSE(during.c_lflag & ICANON);
  EXPECT_FALSE(during.c_lflag & ECHO);
  EXPECT_TRUE(during.c_lflag & ISIG) << "Ctrl-C still interrupts";
  // With suspend disabled, Ctrl-Z reaches the program as the key 0x1A.
  EXPECT_EQ(during.c_cc[VSUSP], _POSIX_VDISABLE);
  pty.Type("k");
  EXPECT_EQ(ReadKeys(*term, 1), std::vector<int>{'k'});
  // Nothing written back to the master means nothing was echoed.
  EXPECT_EQ(DrainFd(pty.master), "") << "no echo";
  term->Finish();
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  // Finish must restore the flags and VMIN that were set before the terminal opened.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

// The controlling terminal is used unless it is the line itself. Needs a
// session of its own, so it runs in a child.
TEST(TerminalOpen, ControllingTerminalUnlessItIsTheLine) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGALRM ends a hung child, which the parent reports because WIFEXITED is then false.
    alarm(10);
    // A new session has no controlling terminal until the slave below is opened without O_NOCTTY.
    if (setsid() < 0) _exit(10);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(11);
    const int slave = open(ptsname(master), O_RDWR);  // becomes the controlling terminal
    if (slave < 0) _exit(12);
    int fds[2];
    if (pipe(fds) != 0) _exit(13);
    Screen screen;
    {
      // The line is a pipe, so the controlling terminal serves as keyboard; each failing step
      // exits with its own code.
      auto term = OpenLinuxTerminal(screen, fds[0], fds[1]);
      if (term->KeyboardFd() < 0) _exit(20);  // another line: the terminal is ours
      term->Finish();
    }
    {
      // The line is the controlling terminal itself, so there is no keyboard, and Pump stays idle
      // after a change.
      auto term = OpenLinuxTerminal(screen, slave, slave);
      if (term->KeyboardFd() >= 0) _exit(21);  // the line is the terminal
      screen.Write("x");
      if (term->Pump() != -1) _exit(22);
    }
    {
      // /dev/tty is another descriptor for the same controlling terminal, and must be recognised
      // as the line.
      const int viaTty = open("/dev/tty", O_RDWR | O_NOCTTY);
      auto term = OpenLinuxTerminal(screen, fds[0], viaTty);
      if (term->KeyboardFd() >= 0) _exit(23);  // the same terminal by another name
    }
    // _exit leaves the child without running gtest's or the program's exit handlers.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vn
