// The status window read back from the screen model: the frame byte for
// byte, where each field goes and in which colour, the scrolling name and
// message areas, the time fields' rounding and limits, and the keys.
#include "console/status_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vn {
namespace {

// Code page 437 bytes of the few box-drawing characters the frame uses, so
// that the expected rows below can be written as they look.
std::string Cp437(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    switch (c) {
      case U'╒': out.push_back('\xD5'); break;
      case U'═': out.push_back('\xCD'); break;
      case U'╡': out.push_back('\xB5'); break;
      case U'╞': out.push_back('\xC6'); break;
      case U'╕': out.push_back('\xB8'); break;
      case U'│': out.push_back('\xB3'); break;
      case U'├': out.push_back('\xC3'); break;
      case U'─': out.push_back('\xC4'); break;
      case U'┤': out.push_back('\xB4'); break;
      case U'╘': out.push_back('\xD4'); break;
      case U'╛': out.push_back('\xBE'); break;
      default:
        EXPECT_LT(c, 0x80u) << "no code page 437 byte for this character in the test";
        out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

constexpr uint8_t kFrameAttr = 0x13;   // cyan on blue
constexpr uint8_t kValueAttr = 0x1E;   // yellow on blue
constexpr uint8_t kLabelAttr = 0x13;   // cyan on blue
constexpr uint8_t kErrorAttr = 0x1C;   // light red on blue
constexpr uint8_t kDetailAttr = 0x17;  // light grey on blue

struct FakeClock : Clock {
  uint32_t ticks = 0;
  uint32_t Ticks() override { return ticks; }
  DosClockReading Now() override { return DosClockReading{1996, 3, 7, 4, 0, 0, 0, 0}; }
  void Idle(uint32_t, WaitSet) override {}
  // Ticks of `seconds` after midnight, as the BIOS count has them.
  void SetSeconds(int seconds) { ticks = static_cast<uint32_t>(std::lround(seconds * kTicksPerSecond)); }
};

struct FakeKeyboard : Keyboard {
  std::deque<uint8_t> keys;
  bool KeyWaiting() override { return !keys.empty(); }
  uint8_t ReadKey() override {
    EXPECT_FALSE(keys.empty()) << "read past the typed keys";
    if (keys.empty()) return 0xFF;
    uint8_t key = keys.front();
    keys.pop_front();
    return key;
  }
};

struct FakePort : Port {
  int dtrLowered = 0;
  uint16_t Status() override { return kStatusCarrier; }
  uint8_t ReceiveWait() override { return 0; }
  void SendNoWait(uint8_t) override {}
  size_t ReadBlock(uint8_t*, size_t) override { return 0; }
  size_t WriteBlock(const uint8_t*, size_t count) override { return count; }
  void PurgeOutput() override {}
  void PurgeInput() override {}
  void FlowControl(uint8_t) override {}
  void LowerDtr() override { ++dtrLowered; }
  void Break(bool) override {}
};

class StatusWindowTest : public ::testing::Test {
 protected:
  Screen screen;
  FakeKeyboard keyboard;
  FakePort port;
  FakeClock clock;
  StatusWindow window{screen, keyboard, port, clock, 2400};

  // `width` bytes of row `row` from column `col`.
  std::string Text(int col, int row, int width) const { return screen.RowText(row).substr(col - 1, width); }
  // The inside of a scrolling area's line (columns 12 to 70).
  std::string AreaLine(int row) const { return Text(12, row, 59); }
  static std::string Padded(std::string text) {
    text.resize(59, ' ');
    return text;
  }
  // A time field as written: the text and blanks up to its width.
  static std::string TimeField(std::string text) {
    text.resize(11, ' ');
    return text;
  }
  void ExpectAttr(int col, int row, int width, uint8_t attr) const {
    for (int c = col; c < col + width; ++c) {
      EXPECT_EQ(screen.At(c, row).attr, attr) << "column " << c << " row " << row;
    }
  }
  // The window is the whole screen when the cursor reads the same in window
  // and screen coordinates and can reach the far corner.
  void ExpectWholeScreenWindow() {
    EXPECT_EQ(screen.WhereX(), screen.CursorCol());
    EXPECT_EQ(screen.WhereY(), screen.CursorRow());
    const int x = screen.WhereX(), y = screen.WhereY();
    screen.GotoXY(80, 25);
    EXPECT_EQ(screen.CursorCol(), 80);
    EXPECT_EQ(screen.CursorRow(), 25);
    screen.GotoXY(x, y);
  }
};

struct FrameCase {
  int kind;
  const char32_t* top;
  const char32_t* elapsedRow;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << "kind " << c.kind; }

class FrameTest : public StatusWindowTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTest, RowsByteForByteInFrameColours) {
  // Whatever was on the screen around the frame stays.
  screen.GotoXY(1, 1);
  screen.Write("host text");
  screen.GotoXY(1, 8);
  screen.Write("left of the frame");
  window.DrawStatusFrame(GetParam().kind);

  const std::u32string empty = U"│" + std::u32string(60, U' ') + U"│";
  const std::u32string rule = U"├" + std::u32string(60, U'─') + U"┤";
  const std::vector<std::u32string> rows = {
      GetParam().top, empty, empty, empty, rule,
      U"│ Protocol      :                                            │",
      U"│ Transfer time :             Bytes expected :               │",
      GetParam().elapsedRow,
      U"│ Time left     :             Block size     :               │",
      rule, empty, empty, empty,
      U"╘" + std::u32string(60, U'═') + U"╛"};
  for (int i = 0; i < 14; ++i) {
    const int row = 8 + i;
    ASSERT_EQ(rows[i].size(), 62u);
    EXPECT_EQ(Text(10, row, 62), Cp437(rows[i])) << "row " << row;
    ExpectAttr(10, row, 62, kFrameAttr);
    EXPECT_EQ(Text(72, row, 9), std::string(9, ' ')) << "row " << row;
  }
  EXPECT_EQ(Text(1, 1, 9), "host text");
  EXPECT_EQ(Text(1, 8, 9), "left of t");
  EXPECT_EQ(screen.At(1, 8).attr, 0x07);
  // Behind the last text written: the bottom row.
  EXPECT_EQ(screen.CursorCol(), 72);
  EXPECT_EQ(screen.CursorRow(), 21);
  ExpectWholeScreenWindow();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FrameTest,
    ::testing::Values(
        FrameCase{1, U"╒═══════════════════════╡ Receiving ╞════════════════════════╕",
                  U"│ Elapsed time  :             Bytes received :               │"},
        FrameCase{2, U"╒════════════════════════╡ Sending ╞═════════════════════════╕",
                  U"│ Elapsed time  :             Bytes sent     :               │"}));

struct StartCase {
  char letter;
  int64_t idealSeconds;
  const char* protocol;      // at (28, 13)
  const char* transferTime;  // at (28, 14)
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.letter << " " << c.idealSeconds; }

class FileStartTest : public StatusWindowTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(FileStartTest, ProtocolNameAndEstimate) {
  window.DrawStatusFrame(1);
  const StartCase& c = GetParam();
  window.ShowFileStart("Name.txt", 1000, c.idealSeconds, 0, 128, c.letter);
  const std::string protocol = c.protocol;
  EXPECT_EQ(Text(28, 13, protocol.size() + 1), protocol + " ");
  ExpectAttr(28, 13, static_cast<int>(protocol.size()), kValueAttr);
  const std::string time = c.transferTime;
  EXPECT_EQ(Text(28, 14, 11), TimeField(time));
  ExpectAttr(28, 14, 11, kValueAttr);
  // Time left starts at the whole estimate.
  EXPECT_EQ(Text(28, 16, 11), TimeField(time));
}

INSTANTIATE_TEST_SUITE_P(
    Letters, FileStartTest,
    ::testing::Values(StartCase{'Z', 97, "Zmodem", "1:40  "},   // 9700 / 97 = 100
                      StartCase{'X', 2, "Xmodem", "0:03  "},    // 2.5 rounds up
                      StartCase{'3', 97, "Zmodem/32", "1:40  "},
                      StartCase{'1', 93, "Xmodem/1K", "1:40  "},
                      StartCase{'Q', 46, "Xmodem/1K-G", "0:50  "},
                      StartCase{'Y', 9, "Ymodem", "0:10  "},
                      StartCase{'G', 1, "Ymodem-G", "0:01  "},   // 1.087 rounds down
                      StartCase{'X', 0, "Xmodem", "0:00  "},
                      StartCase{'Y', 3, "Ymodem", "0:03  "},     // 3.33
                      StartCase{'X', 1, "Xmodem", "0:01  "},     // 1.25
                      StartCase{'X', 3, "Xmodem", "0:04  "},     // 3.75
                      StartCase{'Z', 3492, "Zmodem", "1:00:00"},  // 3600 s
                      StartCase{'Z', 3491, "Zmodem", "59:59"},   // 3598.97 -> 3599 s
                      StartCase{'Z', 7275, "Zmodem", "2:05:00"},  // 7500 s
                      StartCase{'Z', 58200, "Zmodem", "16:40:00"},  // 60000 s
                      // 65535 * 100 / 80 = 81918.75 -> 81919, whole (it was
                      // kept to 16 bits as 16383, "273:03").
                      StartCase{'X', 65535, "Xmodem", "22:45:19"},
                      StartCase{'B', 60, "Unknown", "1:00  "}));

TEST_F(StatusWindowTest, FieldsOfAFileStart) {
  window.DrawStatusFrame(1);
  window.ShowFileStart("Report.zip", 123456, 97, 2048, 1024, 'Z');
  EXPECT_EQ(Text(58, 14, 10), "    123456");
  ExpectAttr(58, 14, 10, kValueAttr);
  EXPECT_EQ(Text(58, 15, 10), "      2048");  // a resumed file starts at its position
  EXPECT_EQ(Text(58, 16, 10), "      1024");
  EXPECT_EQ(Text(28, 15, 6), "0:00  ");
  EXPECT_EQ(Text(28, 16, 7), "1:40   ");
  ExpectAttr(58, 16, 10, kValueAttr);
  // The right edge of the frame is not touched by the fields.
  EXPECT_EQ(Text(68, 14, 4), "   \xB3");
  EXPECT_EQ(screen.At(71, 16).attr, kFrameAttr);
  // Behind the last text written, the time left with its blanks.
  EXPECT_EQ(screen.CursorCol(), 39);
  EXPECT_EQ(screen.CursorRow(), 16);
  ExpectWholeScreenWindow();
}

TEST_F(StatusWindowTest, FileWithoutSize) {
  window.DrawStatusFrame(1);
  clock.SetSeconds(100);
  window.ShowFileStart("Unsized", -1, 0, 0, 128, 'X');
  EXPECT_EQ(Text(28, 14, 7), "Unknown");
  EXPECT_EQ(Text(28, 16, 7), "Unknown");
  EXPECT_EQ(Text(58, 14, 10), "Unknown   ");
  ExpectAttr(58, 14, 7, kValueAttr);
  // The elapsed time still counts.
  clock.SetSeconds(165);
  window.ShowProgress(8192, 128);
  EXPECT_EQ(Text(28, 15, 6), "1:05  ");
  EXPECT_EQ(Text(28, 16, 7), "Unknown");
  EXPECT_EQ(Text(58, 15, 10), "      8192");
}

TEST_F(StatusWindowTest, TimeLeftCoversAnEarlierUnknown) {
  window.DrawStatusFrame(1);
  window.ShowFileStart("First", -1, 0, 0, 128, 'Y');
  window.ShowFileStart("Second", 5000, 9, 0, 1024, 'Y');
  EXPECT_EQ(Text(28, 16, 7), "0:10   ");
  EXPECT_EQ(Text(58, 14, 10), "      5000");
}

// A file without a size after one with a long figure: "Unknown" covers
// the whole field (it once left "Unknown000" under Bytes expected).
TEST_F(StatusWindowTest, UnknownCoversAnEarlierLongerFigure) {
  window.DrawStatusFrame(1);
  window.ShowFileStart("Sized", 1'234'567'890, 558'455, 0, 1024, 'Y');
  window.ShowFileStart("Unsized", -1, kUnknownIdealSeconds, 0, 128, 'X');
  EXPECT_EQ(Text(28, 14, 11), TimeField("Unknown"));
  EXPECT_EQ(Text(28, 16, 11), TimeField("Unknown"));
  EXPECT_EQ(Text(58, 14, 10), "Unknown   ");
}

TEST_F(StatusWindowTest, TimeLeftCountsDownAndStopsAtZero) {
  window.DrawStatusFrame(2);
  clock.SetSeconds(1000);
  window.ShowFileStart("File", 50000, 97, 0, 1024, 'Z');  // estimate 100 s
  clock.SetSeconds(1030);
  window.ShowProgress(15000, 1024);
  EXPECT_EQ(Text(28, 15, 6), "0:30  ");
  EXPECT_EQ(Text(28, 16, 7), "1:10   ");
  clock.SetSeconds(1100);
  window.ShowProgress(49000, 1024);
  EXPECT_EQ(Text(28, 16, 7), "0:00   ");
  clock.SetSeconds(1250);
  window.ShowProgress(50000, 1024);
  EXPECT_EQ(Text(28, 15, 6), "4:10  ");
  EXPECT_EQ(Text(28, 16, 7), "0:00   ");
}

// From an hour on the elapsed time reads in hours; it used to stop at
// 999:59, leaving a long transfer's field standing still.
TEST_F(StatusWindowTest, ElapsedTimeFromAnHourOnReadsInHours) {
  window.DrawStatusFrame(1);
  clock.SetSeconds(0);
  window.ShowFileStart("Slow", 100, 5, 0, 128, 'X');
  clock.SetSeconds(59 * 60 + 59);
  window.ShowProgress(40, 128);
  EXPECT_EQ(Text(28, 15, 11), TimeField("59:59"));
  clock.SetSeconds(3600);
  window.ShowProgress(45, 128);
  EXPECT_EQ(Text(28, 15, 11), TimeField("1:00:00"));
  clock.SetSeconds(999 * 60 + 59);
  window.ShowProgress(50, 128);
  EXPECT_EQ(Text(28, 15, 11), TimeField("16:39:59"));
  clock.SetSeconds(1000 * 60);
  window.ShowProgress(60, 128);
  EXPECT_EQ(Text(28, 15, 11), TimeField("16:40:00"));
  EXPECT_EQ(Text(58, 15, 10), "        60");
  EXPECT_EQ(Text(28, 16, 11), TimeField("0:00"));
}

TEST_F(StatusWindowTest, ShorterProtocolNameLeavesTheTailOfTheLongerOne) {
  window.DrawStatusFrame(1);
  window.ShowFileStart("One", 10, 1, 0, 1024, '3');
  window.ShowFileStart("Two", 10, 1, 0, 1024, 'Z');
  EXPECT_EQ(Text(28, 13, 10), "Zmodem/32 ");
}

TEST_F(StatusWindowTest, NamesScrollUpWithTheNewestAtTheBottom) {
  window.DrawStatusFrame(1);
  window.ShowFileStart("First.txt", 1, 0, 0, 128, 'Y');
  EXPECT_EQ(AreaLine(9), Padded(""));
  EXPECT_EQ(AreaLine(11), Padded("First.txt"));
  ExpectAttr(12, 11, 9, kValueAttr);
  window.ShowFileStart("Second.txt", 1, 0, 0, 128, 'Y');
  window.ShowFileStart("Third.txt", 1, 0, 0, 128, 'Y');
  window.ShowFileStart("Fourth.txt", 1, 0, 0, 128, 'Y');
  EXPECT_EQ(AreaLine(9), Padded("Second.txt"));
  EXPECT_EQ(AreaLine(10), Padded("Third.txt"));
  EXPECT_EQ(AreaLine(11), Padded("Fourth.txt"));
  // The frame around the area is untouched and the blank lines stay blue.
  EXPECT_EQ(Text(10, 9, 2), "\xB3 ");
  EXPECT_EQ(Text(71, 11, 1), "\xB3");
  EXPECT_EQ(screen.At(70, 11).attr & 0xF0, 0x10);
}

TEST_F(StatusWindowTest, LongNameContinuesOnTheNextLine) {
  window.DrawStatusFrame(1);
  window.ShowFileStart("Before", 1, 0, 0, 128, 'Y');
  const std::string name = std::string(59, 'a') + "bcd";
  window.ShowFileStart(name, 1, 0, 0, 128, 'Y');
  EXPECT_EQ(AreaLine(9), Padded("Before"));
  EXPECT_EQ(AreaLine(10), std::string(59, 'a'));
  EXPECT_EQ(AreaLine(11), Padded("bcd"));
}

TEST_F(StatusWindowTest, NameBytesAreStoredAsTheyCame) {
  window.DrawStatusFrame(1);
  const std::string name = "a\x01\x07\x1b\x7f\x9b\xff" "b";
  window.ShowFileStart(name, 1, 0, 0, 128, 'Z');
  EXPECT_EQ(Text(12, 11, name.size()), name);
}

TEST_F(StatusWindowTest, SizesBeyondTwoGigabytesShowWhole) {
  window.DrawStatusFrame(1);
  window.ShowFileStart("Big.Iso", 4'294'967'295, 0, 3'000'000'000, 1024, 'Z');
  // The size on the transfer line, the bytes so far on the elapsed line.
  EXPECT_EQ(Text(58, 14, 10), "4294967295");
  EXPECT_EQ(Text(58, 15, 10), "3000000000");
}

TEST_F(StatusWindowTest, Utf8NamesAreDrawnByTheirCharacters) {
  window.DrawStatusFrame(1);
  // ä and α have code page 437 glyphs; 日 and the emoji get one stand-in
  // each, never the bytes of their UTF-8 form.
  window.ShowFileStart("Bär α日😀.Txt", 1, 0, 0, 128, 'Z');
  EXPECT_EQ(AreaLine(11), Padded("B\x84r \xE0\xFE\xFE.Txt"));
  window.ShowMessage("Received ", "/up/Bär.Txt");
  EXPECT_EQ(AreaLine(20), Padded("Received  /up/B\x84r.Txt"));
}

TEST_F(StatusWindowTest, MessagesScrollAndTheFourthPushesTheFirstOut) {
  window.DrawStatusFrame(1);
  window.ShowMessage("One", "first");
  window.ShowError("Two", "second");
  window.ShowMessage("Three");
  EXPECT_EQ(AreaLine(18), Padded("One first"));
  EXPECT_EQ(AreaLine(19), Padded("Two second"));
  EXPECT_EQ(AreaLine(20), Padded("Three "));
  window.ShowMessage("Four", "fourth");
  EXPECT_EQ(AreaLine(18), Padded("Two second"));
  EXPECT_EQ(AreaLine(19), Padded("Three "));
  EXPECT_EQ(AreaLine(20), Padded("Four fourth"));
  // The frame rows around the area are untouched.
  EXPECT_EQ(Text(10, 17, 1), "\xC3");
  EXPECT_EQ(Text(10, 21, 1), "\xD4");
  EXPECT_EQ(Text(71, 18, 1), "\xB3");
}

TEST_F(StatusWindowTest, MessageColoursAndCursor) {
  window.DrawStatusFrame(2);
  window.ShowMessage("Sending", "File.zip");
  ExpectAttr(12, 20, 7, kLabelAttr);
  ExpectAttr(19, 20, 9, kDetailAttr);  // the blank and the detail
  window.ShowError("Error", "Bad CRC");
  ExpectAttr(12, 20, 5, kErrorAttr);
  ExpectAttr(17, 20, 8, kDetailAttr);
  EXPECT_EQ(screen.CursorCol(), 1);
  EXPECT_EQ(screen.CursorRow(), 1);
  ExpectWholeScreenWindow();
}

TEST_F(StatusWindowTest, LongMessageWrapsAndScrollsAgain) {
  window.DrawStatusFrame(1);
  window.ShowMessage("Old");
  const std::string detail = std::string(60, 'x');  // "Label " + 60 = 66 characters
  window.ShowError("Label", detail);
  EXPECT_EQ(AreaLine(18), Padded("Old "));
  EXPECT_EQ(AreaLine(19), "Label " + std::string(53, 'x'));
  EXPECT_EQ(AreaLine(20), Padded(std::string(7, 'x')));
  ExpectAttr(12, 19, 5, kErrorAttr);
  ExpectAttr(12, 20, 7, kDetailAttr);
}

struct KeyCase {
  const char* what;
  std::vector<uint8_t> typed;
  int result;
  int dtrLowered;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.what; }

class KeyTest : public StatusWindowTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTest, ReadConsoleKey) {
  keyboard.keys.assign(GetParam().typed.begin(), GetParam().typed.end());
  ASSERT_TRUE(window.KeyWaiting());
  EXPECT_EQ(window.ReadConsoleKey(), GetParam().result);
  EXPECT_EQ(port.dtrLowered, GetParam().dtrLowered);
  EXPECT_FALSE(window.KeyWaiting()) << "an extended key is read whole";
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyTest,
                         ::testing::Values(KeyCase{"AltH", {0, 0x23}, 0x23, 1},
                                           KeyCase{"Hash", {'#'}, 0x23, 0},
                                           KeyCase{"Escape", {27}, 27, 0},
                                           KeyCase{"ExtendedScan27", {0, 27}, 27, 0},
                                           KeyCase{"Letter", {'a'}, 'a', 0},
                                           KeyCase{"UpArrow", {0, 0x48}, 0x48, 0}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(StatusWindowTest, KeyWaitingConsumesNothing) {
  EXPECT_FALSE(window.KeyWaiting());
  keyboard.keys = {'x'};
  EXPECT_TRUE(window.KeyWaiting());
  EXPECT_TRUE(window.KeyWaiting());
  EXPECT_EQ(window.ReadConsoleKey(), 'x');
}

// The figures of very large and very long transfers, for every line speed a
// host may declare. The transfer time is the protocol's share of the raw
// line rate; with the speed unknown there is none, and the time left comes
// from the rate seen so far. Times from an hour on read h:mm:ss, in a field
// wide enough for the longest, and never reach into "Bytes expected".
struct BigCase {
  const char* what;
  uint32_t lineSpeed;
  int64_t idealSeconds;       // IdealSeconds(3000000000, lineSpeed)
  const char* transferTime;   // at the start
  const char* timeLeftAfter;  // an hour later, 1000000000 bytes moved
};

void PrintTo(const BigCase& c, std::ostream* os) { *os << c.what; }

class BigTransferTest : public StatusWindowTest, public ::testing::WithParamInterface<BigCase> {};

TEST_P(BigTransferTest, ThreeGigabytes) {
  const BigCase& c = GetParam();
  EXPECT_EQ(IdealSeconds(3'000'000'000, c.lineSpeed), c.idealSeconds);
  StatusWindow big(screen, keyboard, port, clock, c.lineSpeed);
  big.DrawStatusFrame(2);
  clock.SetSeconds(1000);
  big.ShowFileStart("Disk.Img", 3'000'000'000, c.idealSeconds, 0, 1024, 'Z');
  EXPECT_EQ(Text(28, 14, 11), TimeField(c.transferTime));
  EXPECT_EQ(Text(28, 16, 11), TimeField(c.transferTime));
  EXPECT_EQ(Text(58, 14, 10), "3000000000");
  clock.SetSeconds(1000 + 3600);
  big.ShowProgress(1'000'000'000, 1024);
  EXPECT_EQ(Text(28, 15, 11), TimeField("1:00:00"));
  EXPECT_EQ(Text(28, 16, 11), TimeField(c.timeLeftAfter));
  EXPECT_EQ(Text(58, 15, 10), "1000000000");
  // The labels beside the fields are whole.
  EXPECT_EQ(Text(39, 14, 15), " Bytes expected");
  EXPECT_EQ(Text(39, 15, 15), " Bytes sent    ");
  EXPECT_EQ(Text(39, 16, 15), " Block size    ");
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, BigTransferTest,
    ::testing::Values(
        // 2,000,000,000 bytes to go at 1,000,000,000 an hour.
        BigCase{"Unknown", 0, kUnknownIdealSeconds, "Unknown", "2:00:00"},
        // Over eleven years: more than the field holds.
        BigCase{"Speed1", 1, 1'071'428'571, ">99999 h", ">99999 h"},
        BigCase{"Speed300", 300, 91'743'119, "26272:22:15", "26271:22:15"},
        BigCase{"Speed115200", 115'200, 260'355, "74:33:27", "73:33:27"},
        BigCase{"Speed4000000", 4'000'000, 7'499, "2:08:51", "1:08:51"},
        BigCase{"Speed4000000000", 4'000'000'000u, 7, "0:07", "0:00"}),
    [](const auto& info) { return std::string(info.param.what); });

// Seen with a 1 GiB file: "Transfer time 561:54", the estimate kept to 16
// bits; 1073741824 bytes at 19200 bit/s take 558455 s on the raw line.
TEST_F(StatusWindowTest, GibibyteEstimateAndTimeLeftDoNotWrap) {
  window.DrawStatusFrame(2);
  clock.SetSeconds(0);
  window.ShowFileStart("Big.Iso", 1'073'741'824, 558'455, 0, 1024, 'Z');
  EXPECT_EQ(Text(28, 14, 11), TimeField("159:55:27"));  // 575727 s at 97%
  clock.SetSeconds(100);
  window.ShowProgress(2'000'000, 1024);
  EXPECT_EQ(Text(28, 16, 11), TimeField("159:53:47"));
}

// With the speed unknown the time left follows the rate seen since the
// file started (a resumed file from where it resumed); before any time has
// passed or while nothing moves there is no rate.
TEST_F(StatusWindowTest, UnknownSpeedTimeLeftFromTheRateSoFar) {
  window.DrawStatusFrame(1);
  clock.SetSeconds(500);
  window.ShowFileStart("Resumed.Bin", 10'000'000, kUnknownIdealSeconds, 4'000'000, 1024, 'Z');
  EXPECT_EQ(Text(28, 14, 11), TimeField("Unknown"));
  EXPECT_EQ(Text(28, 16, 11), TimeField("Unknown"));
  EXPECT_EQ(Text(58, 14, 10), "  10000000");
  clock.SetSeconds(510);
  window.ShowProgress(4'000'000, 1024);
  EXPECT_EQ(Text(28, 16, 11), TimeField("Unknown"));
  clock.SetSeconds(520);
  window.ShowProgress(5'000'000, 1024);  // 50000 a second, 5000000 to go
  EXPECT_EQ(Text(28, 15, 11), TimeField("0:20"));
  EXPECT_EQ(Text(28, 16, 11), TimeField("1:40"));
  clock.SetSeconds(600);
  window.ShowProgress(10'000'000, 1024);
  EXPECT_EQ(Text(28, 16, 11), TimeField("0:00"));
  // Without a size there is nothing to count down.
  window.ShowFileStart("Unsized", -1, kUnknownIdealSeconds, 0, 128, 'X');
  clock.SetSeconds(700);
  window.ShowProgress(100'000, 128);
  EXPECT_EQ(Text(28, 14, 7), "Unknown");
  EXPECT_EQ(Text(28, 16, 11), TimeField("Unknown"));
}

TEST(IdealSeconds, TenBitsABytePlainAndAtTheExtremes) {
  EXPECT_EQ(IdealSeconds(24'000, 2373), 100);
  EXPECT_EQ(IdealSeconds(0, 300), 0);
  EXPECT_EQ(IdealSeconds(-5, 300), 0);
  EXPECT_EQ(IdealSeconds(1'000'000, kUnknownLineSpeed), kUnknownIdealSeconds);
  EXPECT_EQ(IdealSeconds(int64_t{1} << 30, 19'200), 558'455);
  EXPECT_EQ(IdealSeconds(INT64_MAX, 1), INT64_MAX / 28 * 10);
  EXPECT_EQ(IdealSeconds(INT64_MAX, UINT32_MAX), INT64_MAX / (int64_t{UINT32_MAX} + 27) * 10);
}

}  // namespace
}  // namespace vn

namespace vn {
namespace {

// Thousands of reports a second are coalesced within a tick, invisibly: the
// screen shows the last report whenever it is looked at, with the elapsed
// time of the tick the report was made in.
TEST_F(StatusWindowTest, ReportsWithinOneTickShowTheLastWheneverTheScreenIsRead) {
  window.DrawStatusFrame(1);
  clock.SetSeconds(100);
  window.ShowFileStart("Fast", 1000000, 100, 0, 1024, 'Z');
  clock.SetSeconds(105);
  for (int32_t b = 1024; b <= 50 * 1024; b += 1024) window.ShowProgress(b, 1024);
  clock.SetSeconds(110);  // the reports were made at 0:05; the read comes later
  EXPECT_EQ(Text(58, 15, 10), "     51200");
  EXPECT_EQ(Text(28, 15, 6), "0:05  ");
  // A message written after them scrolls beneath the last report too.
  window.ShowProgress(60000, 512);
  window.ShowMessage("Received ", "Fast");
  EXPECT_EQ(Text(58, 15, 10), "     60000");
  EXPECT_EQ(Text(58, 16, 10), "       512");
  EXPECT_EQ(Text(28, 15, 6), "0:10  ");
}

}  // namespace
}  // namespace vn
