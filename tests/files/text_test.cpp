// Case pairs, word case of shown names, octal texts and the reduction of
// names offered by a peer (hostile ones included).
#include "files/text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vn {
namespace {

TEST(CaseChars, AsciiLettersOnly) {
  for (unsigned c = 0; c < 256; ++c) {
    const uint8_t b = static_cast<uint8_t>(c);
    const bool lower = b >= 'a' && b <= 'z';
    const bool upper = b >= 'A' && b <= 'Z';
    EXPECT_EQ(UpCaseChar(b), lower ? b - 32 : b) << c;
    EXPECT_EQ(LowCaseChar(b), upper ? b + 32 : b) << c;
  }
}

TEST(ShownName, ProperCaseOfLowerCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"README.TXT", "Readme.Txt"},
      {"FILE1A.ZIP", "File1A.Zip"},  // a digit is not a word character
      {"my file-name_x.tar.gz", "My File-Name_X.Tar.Gz"},
      {"", ""},
      // UTF-8 letters pass unchanged and do not start a new word.
      {"bär.txt", "Bär.Txt"},
      {"ÄRGER.DOC", "Ärger.Doc"},
      {"ÉTÉ.TXT", "ÉtÉ.Txt"},
      {"über αβγ.txt", "über αβγ.Txt"},  // only ASCII letters change case
      {"日本語.TXT", "日本語.Txt"},
      {"😀smile.png", "😀smile.Png"},
      // Code page 437 bytes (not UTF-8) pass unchanged too.
      {"\x8E" "RGER.DOC", "\x8E" "rger.Doc"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownName(c.in), c.want) << c.in;
}

TEST(ShownName, DistinctNamesStayDistinct) {
  // The old code page 437 pairs mapped UTF-8 bytes and made these collide.
  const std::string names[] = {"bär.txt", "bÄr.txt", "Bår.txt", "b\xc3\xa4r.txt", "ärger.txt", "Ärger.txt"};
  std::set<std::string> shown;
  for (const std::string& n : names) shown.insert(LowerCase(n));
  EXPECT_EQ(shown.size(), 5u);  // "bär" is written twice above, in two spellings
}

TEST(ProperCase, LeavesInnerCharactersAlone) {
  EXPECT_EQ(ProperCase("hELLO wORLD"), "HELLO WORLD");
  EXPECT_EQ(LowerCase("ABC\x9A\x80xyz"), "abc\x9A\x80xyz");
}

TEST(OctalToNumber, Table) {
  struct Case {
    std::string in;
    int32_t want;
  } cases[] = {
      {"17", 15},
      {"1 7", 15},  // the blank is passed over
      {"18", 1},    // so is the 8
      {"", 0},
      {"37777777777", -1},
      {"377777777771234", -1},  // only the first eleven characters count
      {"100400", 0x8100},
      {"abc", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(OctalToNumber(c.in), c.want) << c.in;
}

TEST(NumberToOctal, TableAndRoundTrip) {
  EXPECT_EQ(NumberToOctal(0), "0");
  EXPECT_EQ(NumberToOctal(8), "10");
  EXPECT_EQ(NumberToOctal(0xFFFFFFFFu), "37777777777");
  EXPECT_EQ(NumberToOctal(0x8100), "100400");
  for (uint32_t v : {1u, 7u, 0x40000000u, 0x7FFFFFFFu, 0x80000000u, 123456789u})
    EXPECT_EQ(static_cast<uint32_t>(OctalToNumber(NumberToOctal(v))), v) << v;
}

TEST(BareNameFromPeer, KeepsOrdinaryNamesWhole) {
  EXPECT_EQ(BareNameFromPeer("file.zip"), "file.zip");
  EXPECT_EQ(BareNameFromPeer("my file.txt"), "my file.txt");
  EXPECT_EQ(BareNameFromPeer("a long name with many words in it.tar.gz"),
            "a long name with many words in it.tar.gz");
  EXPECT_EQ(BareNameFromPeer("..."), "...");
  EXPECT_EQ(BareNameFromPeer("..x"), "..x");
  std::string max(255, 'n');
  EXPECT_EQ(BareNameFromPeer(max), max);
}

TEST(BareNameFromPeer, HostileNamesStayInsideTheDirectory) {
  const std::string fallback(kFallbackName);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"../x", "x"},
      {"/etc/passwd", "passwd"},
      {"c:\\tmp\\x.zip", "x.zip"},
      {"c:x.zip", "x.zip"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"a/..", fallback},
      {"a/.", fallback},
      {"..", fallback},
      {".", fallback},
      {"", fallback},
      {"dir/", fallback},
      {"c:", fallback},
      {"/", fallback},
      {std::string(300, 'x'), fallback},
      {"d/" + std::string(256, 'y'), fallback},
      {"d/" + std::string(255, 'y'), std::string(255, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(BareNameFromPeer(c.in), c.want) << c.in;
}

TEST(BareNameFromPeer, ControlBytesBecomeUnderscores) {
  EXPECT_EQ(BareNameFromPeer(std::string("a\x1b[2Jb\x7f\n\r\t.txt")), "a_[2Jb____.txt");
  EXPECT_EQ(BareNameFromPeer(std::string("x\0y", 3)), "x_y");
  // UTF-8 passes as it is; code page 437 from a DOS caller becomes UTF-8.
  EXPECT_EQ(BareNameFromPeer("Ärger.txt"), "Ärger.txt");
  EXPECT_EQ(BareNameFromPeer("\x8E" "rger"), "Ärger");
  EXPECT_EQ(BareNameFromPeer("dir/\x81" "ber\xE1.txt"), "überß.txt");
  EXPECT_EQ(BareNameFromPeer("x\x01\x8E"), "x_Ä");
  for (const std::string& in : {std::string("\x01\x02"), std::string("../\x1f"),
                                std::string(1, '\x7f')})
    for (char c : BareNameFromPeer(in)) {
      EXPECT_GE(static_cast<uint8_t>(c), 0x20);
      EXPECT_NE(static_cast<uint8_t>(c), 0x7F);
    }
}

}  // namespace
}  // namespace vn
