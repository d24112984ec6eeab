// The DOS text console as a model. It keeps the behaviour of the DOS CRT
// unit that the status window was written against:
//  - setting a window homes the cursor; an invalid window or cursor position
//    is ignored, as on DOS;
//  - a glyph written into the last column moves the cursor to the next line
//    at once, scrolling the window when that line is below it;
//  - only CR and LF are controls; every other byte, including those a peer
//    put into a file name, is stored as its code page 437 glyph;
//  - scrolled-in lines and cleared cells take the current colours.
#include "console/screen.h"

namespace vn {

Screen::Screen() = default;

void Screen::SetWindow(int x1, int y1, int x2, int y2) {
  Sync();
  if (x1 < 1 || y1 < 1 || x2 > kCols || y2 > kRows || x1 > x2 || y1 > y2) return;
  wx1_ = x1;
  wy1_ = y1;
  wx2_ = x2;
  wy2_ = y2;
  cx_ = x1;
  cy_ = y1;
}

void Screen::GotoXY(int x, int y) {
  Sync();
  if (x < 1 || y < 1 || x > wx2_ - wx1_ + 1 || y > wy2_ - wy1_ + 1) return;
  cx_ = wx1_ + x - 1;
  cy_ = wy1_ + y - 1;
}

int Screen::WhereX() const {
  Sync();
  return cx_ - wx1_ + 1;
}
int Screen::WhereY() const {
  Sync();
  return cy_ - wy1_ + 1;
}

// As TextColor/TextBackground of the CRT unit: the foreground keeps the
// blink bit, the background has eight colours.
void Screen::TextColor(uint8_t colour) {
  Sync();
  attr_ = static_cast<uint8_t>((attr_ & 0x70) | (colour & 0x8F));
}
void Screen::TextBackground(uint8_t colour) {
  Sync();
  attr_ = static_cast<uint8_t>((attr_ & 0x8F) | ((colour & 0x07) << 4));
}

void Screen::LineFeed() {
  if (cy_ < wy2_) {
    ++cy_;
  } else {
    Scroll();
  }
}

void Screen::Write(std::string_view text) {
  Sync();
  if (text.empty()) return;
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte == '\r') {
      cx_ = wx1_;
    } else if (byte == '\n') {
      LineFeed();
    } else {
      cells_[(cy_ - 1) * kCols + (cx_ - 1)] = Cell{byte, attr_};
      if (++cx_ > wx2_) {
        cx_ = wx1_;
        LineFeed();
      }
    }
  }
  Touch();
}

void Screen::WriteLn(std::string_view text) {
  Sync();
  Write(text);
  Write("\r\n");
}

void Screen::ClrScr() {
  Sync();
  for (int row = wy1_; row <= wy2_; ++row) {
    for (int col = wx1_; col <= wx2_; ++col) cells_[(row - 1) * kCols + (col - 1)] = Cell{' ', attr_};
  }
  cx_ = wx1_;
  cy_ = wy1_;
  Touch();
}

void Screen::Scroll() {
  for (int row = wy1_; row < wy2_; ++row) {
    for (int col = wx1_; col <= wx2_; ++col) {
      cells_[(row - 1) * kCols + (col - 1)] = cells_[row * kCols + (col - 1)];
    }
  }
  for (int col = wx1_; col <= wx2_; ++col) cells_[(wy2_ - 1) * kCols + (col - 1)] = Cell{' ', attr_};
  Touch();
}

const Cell& Screen::At(int col, int row) const {
  Sync();
  static const Cell outside{};
  if (col < 1 || col > kCols || row < 1 || row > kRows) return outside;
  return cells_[(row - 1) * kCols + (col - 1)];
}

std::string Screen::RowText(int row) const {
  Sync();
  std::string text;
  if (row < 1 || row > kRows) return text;
  text.reserve(kCols);
  for (int col = 1; col <= kCols; ++col) text.push_back(static_cast<char>(cells_[(row - 1) * kCols + (col - 1)].ch));
  return text;
}

}  // namespace vn
