// Case pairs, word case of shown names, octal texts and the reduction of
// names offered by a peer (hostile ones included).
#include "files/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vn {
namespace {

TEST(CaseChars, Cp437PairsBothWays) {
  const uint8_t pairs[][2] = {{0x81, 0x9A}, {0x82, 0x90}, {0x84, 0x8E}, {0x86, 0x8F},
                              {0x87, 0x80}, {0x91, 0x92}, {0x94, 0x99}, {0xA4, 0xA5},
                              {'a', 'A'},   {'z', 'Z'},   {'m', 'M'}};
  for (const auto& p : pairs) {
    EXPECT_EQ(UpCaseChar(p[0]), p[1]) << int(p[0]);
    EXPECT_EQ(LowCaseChar(p[1]), p[0]) << int(p[1]);
  }
}

TEST(CaseChars, EverythingElseUnchanged) {
  for (uint8_t c : {uint8_t{0xE1}, uint8_t{'1'}, uint8_t{'@'}, uint8_t{'['}, uint8_t{'`'},
                    uint8_t{'{'}, uint8_t{0x83}, uint8_t{0xA6}, uint8_t{0xFF}, uint8_t{0}}) {
    EXPECT_EQ(UpCaseChar(c), c) << int(c);
    EXPECT_EQ(LowCaseChar(c), c) << int(c);
  }
  // Already upper (or lower) stays.
  EXPECT_EQ(UpCaseChar(0x90), 0x90);
  EXPECT_EQ(LowCaseChar(0x82), 0x82);
}

TEST(ShownName, ProperCaseOfLowerCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"README.TXT", "Readme.Txt"},
      {"FILE1A.ZIP", "File1A.Zip"},  // a digit is not a word character
      {"\x8E" "RGER.DOC", "\x8E" "rger.Doc"},
      {"my file-name_x.tar.gz", "My File-Name_X.Tar.Gz"},
      {"", ""},
      {"\x82t\x82.txt", "\x90t\x82.Txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownName(c.in), c.want) << c.in;
}

TEST(ProperCase, LeavesInnerCharactersAlone) {
  EXPECT_EQ(ProperCase("hELLO wORLD"), "HELLO WORLD");
  EXPECT_EQ(LowerCase("ABC\x9A\x80xyz"), "abc\x81\x87xyz");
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
  // High code page 437 bytes are ordinary characters.
  EXPECT_EQ(BareNameFromPeer("\x8E" "rger"), "\x8E" "rger");
  for (const std::string& in : {std::string("\x01\x02"), std::string("../\x1f"),
                                std::string(1, '\x7f')})
    for (char c : BareNameFromPeer(in)) {
      EXPECT_GE(static_cast<uint8_t>(c), 0x20);
      EXPECT_NE(static_cast<uint8_t>(c), 0x7F);
    }
}

}  // namespace
}  // namespace vn
