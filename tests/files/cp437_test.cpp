// UTF-8 checking, code page 437 to UTF-8 for names from DOS-era callers,
// and names drawn in the code page 437 window by their characters.
#include "files/cp437.h"

#include <gtest/gtest.h>

#include <string>

namespace vn {
namespace {

TEST(Utf8, ValidAndInvalidSequences) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"ascii", "plain.txt", true},
      {"empty", "", true},
      {"latin", "bär.txt", true},
      {"cjk", "日本語", true},
      {"emoji", "😀", true},
      {"lone continuation", "\x80", false},
      {"cut two-byte", "\xC3", false},
      {"cut four-byte", "\xF0\x9F\x98", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cp437 A-umlaut", "\x8E" "rger", false},
      {"latin-1 a-umlaut", "b\xE4r", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.name;
}

TEST(Cp437, EveryByteBecomesValidUtf8OfItsCharacter) {
  EXPECT_EQ(Cp437ToUtf8("\x8E" "rger \x81" "ber \xE1 \xE0\xE3"), "Ärger über ß απ");
  for (unsigned b = 0x80; b < 0x100; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::string utf8 = Cp437ToUtf8(one);
    EXPECT_TRUE(IsValidUtf8(utf8)) << b;
    // Drawn again in the window, it is the byte it came from (FFh, the
    // no-break space, is drawn as itself too).
    EXPECT_EQ(NameForCp437Display(utf8), one) << b;
  }
}

TEST(Cp437, NamesAreDrawnByTheirCharacters) {
  const std::string standIn(1, static_cast<char>(kCp437StandIn));
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"Report.Doc", "Report.Doc"},
      {"Bär.Txt", "B\x84r.Txt"},
      {"Ærø.txt", "\x92r" + standIn + ".txt"},  // ø has no code page 437 glyph
      {"αΓβ", "\xE0\xE2" + standIn},  // code page 437 has α and Γ, not β
      {"日本", standIn + standIn},
      {"😀.png", standIn + ".png"},
      // Not UTF-8: already code page 437, drawn byte for byte.
      {"\x8E" "rger", "\x8E" "rger"},
  };
  for (const Case& c : cases) EXPECT_EQ(NameForCp437Display(c.name), c.shown) << c.name;
}

}  // namespace
}  // namespace vn
