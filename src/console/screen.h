// An 80 x 25 text screen model that behaves like the DOS text console: cells
// of a code page 437 byte and a colour attribute, a window, a cursor, text
// and background colours, scrolling inside the window and clearing. The
// status window draws into it; tests read it back; a renderer shows it.
// Coordinates count from 1; GotoXY and WhereX/WhereY are window-relative,
// as on DOS.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vn {

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;  // background << 4 | foreground
};

class Screen {
 public:
  static constexpr int kCols = 80;
  static constexpr int kRows = 25;

  Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  // A writer that keeps changes back (to coalesce them) registers here the
  // function that brings them in; it runs before every other use of the
  // screen, reading or writing, so nobody ever sees the screen behind.
  void SetPendingWriter(std::function<void()> writer) { pendingWriter_ = std::move(writer); }
  void SetWindow(int x1, int y1, int x2, int y2);  // absolute, inclusive
  void GotoXY(int x, int y);                       // window-relative
  int WhereX() const;
  int WhereY() const;
  void TextColor(uint8_t colour);
  void TextBackground(uint8_t colour);
  // Writes at the cursor; wraps at the window's right edge and scrolls the
  // window at its bottom. CR and LF act as on DOS; other bytes are glyphs.
  void Write(std::string_view text);
  void WriteLn(std::string_view text = {});
  void ClrScr();  // clears the window with the background colour, cursor home

  const Cell& At(int col, int row) const;  // absolute, 1-based
  std::string RowText(int row) const;      // 80 bytes of row `row`
  // The cursor in absolute coordinates and the current colours, for a
  // renderer that leaves the terminal's cursor where the model's is.
  int CursorCol() const { Sync(); return cx_; }
  int CursorRow() const { Sync(); return cy_; }
  uint8_t TextAttr() const { Sync(); return attr_; }
  // Increases on every change, so a renderer can tell whether to draw.
  uint64_t Version() const { Sync(); return version_; }

 private:
  std::array<Cell, kCols * kRows> cells_;
  int wx1_ = 1, wy1_ = 1, wx2_ = kCols, wy2_ = kRows;
  int cx_ = 1, cy_ = 1;  // absolute cursor
  uint8_t attr_ = 0x07;
  uint64_t version_ = 0;
  void Scroll();
  void LineFeed();
  void Touch() { ++version_; }
  std::function<void()> pendingWriter_;
  mutable bool syncing_ = false;
  // Runs the pending writer first (not again from inside it).
  void Sync() const {
    if (pendingWriter_ && !syncing_) {
      syncing_ = true;
      pendingWriter_();
      syncing_ = false;
    }
  }
};

}  // namespace vn
