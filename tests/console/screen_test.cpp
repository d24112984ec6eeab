// The text console model: windows, window-relative cursor, colours,
// wrapping and scrolling inside the window, clearing, and bytes kept as
// they were written.
#include "console/screen.h"

#include <gtest/gtest.h>

#include <string>

namespace vn {
namespace {

// Reads `width` cells of a screen row, starting at a 1-based screen column, so Cells(s, 12, 6, 2)
// gives columns 12 and 13 of row 6, whatever window is set.
std::string Cells(const Screen& s, int col, int row, int width) { return s.RowText(row).substr(col - 1, width); }

TEST(Screen, StartsBlankLightGreyOnBlack) {
  Screen s;
  for (int row = 1; row <= Screen::kRows; ++row) EXPECT_EQ(s.RowText(row), std::string(80, ' '));
  EXPECT_EQ(s.At(1, 1).attr, 0x07);
  EXPECT_EQ(s.At(80, 25).attr, 0x07);
  EXPECT_EQ(s.WhereX(), 1);
  EXPECT_EQ(s.WhereY(), 1);
}

// The window starts at column 10, row 5, so window position (3, 2) is screen column 10 + 3 - 1 =
// 12 and row 5 + 2 - 1 = 6; writing two characters there moves WhereX from 3 to 5.
TEST(Screen, CursorIsWindowRelativeAndAWindowHomesIt) {
  Screen s;
  s.GotoXY(5, 7);
  s.SetWindow(10, 5, 20, 8);
  EXPECT_EQ(s.WhereX(), 1);
  EXPECT_EQ(s.WhereY(), 1);
  EXPECT_EQ(s.CursorCol(), 10);
  EXPECT_EQ(s.CursorRow(), 5);
  s.GotoXY(3, 2);
  EXPECT_EQ(s.CursorCol(), 12);
  EXPECT_EQ(s.CursorRow(), 6);
  s.Write("ab");
  EXPECT_EQ(Cells(s, 12, 6, 2), "ab");
  EXPECT_EQ(s.WhereX(), 5);
}

// This window is 11 columns by 4 rows, so x 12, y 5 and x 0 all fall outside it. CursorCol 13 (10
// + 4 - 1) shows that the rejected windows also left the old window in place.
TEST(Screen, OutOfRangeCallsAreIgnored) {
  Screen s;
  s.SetWindow(10, 5, 20, 8);
  s.GotoXY(4, 3);
  s.GotoXY(12, 1);  // past the window's width
  s.GotoXY(1, 5);   // past its height
  s.GotoXY(0, 1);
  EXPECT_EQ(s.WhereX(), 4);
  EXPECT_EQ(s.WhereY(), 3);
  s.SetWindow(20, 5, 10, 8);  // reversed
  s.SetWindow(1, 1, 81, 25);  // wider than the screen
  s.SetWindow(0, 1, 80, 25);
  EXPECT_EQ(s.WhereX(), 4) << "a rejected window leaves the cursor";
  EXPECT_EQ(s.CursorCol(), 13);
}

// The attribute is background << 4 | foreground, so 14 on 1 gives 0x1E. Only backgrounds 0 to 7
// are taken, and bit 7 of a foreground survives: 0x10 | 0x83 = 0x93.
TEST(Screen, ColoursComposeAsOnDos) {
  Screen s;
  s.TextColor(14);
  s.TextBackground(1);
  EXPECT_EQ(s.TextAttr(), 0x1E);
  s.TextBackground(9);  // eight background colours
  EXPECT_EQ(s.TextAttr(), 0x1E);
  s.TextColor(0x83);  // blink kept with the foreground
  EXPECT_EQ(s.TextAttr(), 0x93);
  s.TextColor(7);
  s.Write("x");
  EXPECT_EQ(s.At(1, 1).attr, 0x17);
}

// Fifteen characters fill the 5 by 3 window exactly, so "abcde" scrolls out. The text at rows 4
// and 8 and at columns 1 and 9 proves that only the window moved.
TEST(Screen, WrapsAtTheWindowEdgeAndScrollsOnlyTheWindow) {
  Screen s;
  s.GotoXY(1, 4);
  s.Write("above");
  s.GotoXY(1, 8);
  s.Write("below");
  s.GotoXY(1, 5);
  s.Write("L");
  s.GotoXY(9, 5);
  s.Write("R");
  s.SetWindow(3, 5, 7, 7);  // five columns, three lines
  s.TextBackground(1);
  s.Write("abcdefghijklmno");
  // The fifteenth character filled the window; the cursor then moved to a
  // new line, which scrolled.
  EXPECT_EQ(Cells(s, 3, 5, 5), "fghij");
  EXPECT_EQ(Cells(s, 3, 6, 5), "klmno");
  EXPECT_EQ(Cells(s, 3, 7, 5), "     ");
  EXPECT_EQ(s.At(3, 7).attr, 0x17) << "a scrolled-in line takes the current colours";
  EXPECT_EQ(s.WhereX(), 1);
  EXPECT_EQ(s.WhereY(), 3);
  EXPECT_EQ(Cells(s, 1, 4, 5), "above");
  EXPECT_EQ(Cells(s, 1, 8, 5), "below");
  EXPECT_EQ(Cells(s, 1, 5, 1), "L");
  EXPECT_EQ(Cells(s, 9, 5, 1), "R");
}

// "\r" goes back to the window's first column without clearing, so "SE" overwrites "se". From the
// second of three lines, the first line feed moves down and the next two each scroll.
TEST(Screen, CarriageReturnAndLineFeed) {
  Screen s;
  s.SetWindow(11, 2, 30, 4);
  s.Write("first\r\nsecond\rSE");
  EXPECT_EQ(Cells(s, 11, 2, 6), "first ");
  EXPECT_EQ(Cells(s, 11, 3, 6), "SEcond");
  s.Write("\n\n\n");  // line feed keeps the column and scrolls at the bottom
  EXPECT_EQ(Cells(s, 11, 2, 6), "      ");
  EXPECT_EQ(Cells(s, 11, 3, 6), "      ");
  EXPECT_EQ(s.WhereX(), 3);
  EXPECT_EQ(s.WhereY(), 3);
  s.WriteLn("x");
  EXPECT_EQ(s.WhereX(), 1);
}

// Only CR and LF act as controls, so seven bytes advance the cursor seven columns.
TEST(Screen, OtherControlBytesAreGlyphs) {
  Screen s;
  const std::string bytes = std::string("\x00\x07\x08\x09\x1b\x7f\xff", 7);
  s.Write(bytes);
  EXPECT_EQ(Cells(s, 1, 1, 7), bytes);
  EXPECT_EQ(s.WhereX(), 8);
}

// A character in the bottom-right cell wraps past the last line, so the full-screen window scrolls
// once and "z" ends on row 24.
TEST(Screen, LastCellOfTheScreenScrollsIt) {
  Screen s;
  s.GotoXY(1, 1);
  s.Write("top");
  s.GotoXY(80, 25);
  s.Write("z");
  EXPECT_EQ(Cells(s, 1, 1, 3), "   ");
  EXPECT_EQ(Cells(s, 80, 24, 1), "z");
  EXPECT_EQ(s.WhereY(), 25);
}

// Only 79 columns are filled, so the last cell of a row is never written and nothing scrolls. The
// cleared cells take background 4 with foreground 7, giving 0x47.
TEST(Screen, ClrScrClearsTheWindowInTheBackgroundColour) {
  Screen s;
  for (int row = 1; row <= 25; ++row) {
    s.GotoXY(1, row);
    s.Write(std::string(79, '#'));
  }
  s.SetWindow(5, 5, 9, 6);
  s.TextBackground(4);
  s.GotoXY(3, 2);
  s.ClrScr();
  EXPECT_EQ(Cells(s, 4, 5, 7), "#     #");
  EXPECT_EQ(Cells(s, 4, 6, 7), "#     #");
  EXPECT_EQ(Cells(s, 4, 7, 7), "#######");
  EXPECT_EQ(s.At(5, 5).attr, 0x47);
  EXPECT_EQ(s.At(4, 5).attr, 0x07);
  EXPECT_EQ(s.WhereX(), 1);
  EXPECT_EQ(s.WhereY(), 1);
}

// Cursor and colour changes leave Version alone, so it tracks cell contents only.
TEST(Screen, VersionMovesWithEveryChange) {
  Screen s;
  const uint64_t v0 = s.Version();
  s.GotoXY(3, 3);
  s.TextColor(2);
  EXPECT_EQ(s.Version(), v0) << "moving and colouring change no cell";
  s.Write("a");
  const uint64_t v1 = s.Version();
  EXPECT_GT(v1, v0);
  s.ClrScr();
  EXPECT_GT(s.Version(), v1);
}

// Cells outside the screen read as blanks and a missing row reads as empty rather than failing.
TEST(Screen, OutsideCellsReadAsBlank) {
  Screen s;
  EXPECT_EQ(s.At(0, 1).ch, ' ');
  EXPECT_EQ(s.At(81, 1).ch, ' ');
  EXPECT_EQ(s.RowText(26), "");
}

}  // namespace
}  // namespace vn
