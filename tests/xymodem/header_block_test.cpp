// Block 0 both ways, as pure functions: the exact bytes we send, and how an
// offered block (friendly or hostile) is read.
#include "xymodem/header_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "console/calendar.h"
#include "files/text.h"

namespace vn {
namespace {

constexpr int64_t kMarch7At10 = 826192800;  // 1996-03-07 10:00:00 UTC, octal 6117531640
// Same value under a second name, used where a parsed time is compared.
constexpr int64_t kMarch7At10Unix = kMarch7At10;

// Text is copied from byte 0 and cut at the block size, the rest stays zero, and bytes 126 and 127
// are then overwritten with the record count, so text reaching them loses those bytes.
HeaderBlock BlockFromText(std::string_view text, uint8_t b126 = 0, uint8_t b127 = 0) {
  HeaderBlock block{};
  std::memcpy(block.data(), text.data(), std::min(text.size(), block.size()));
  block[126] = b126;
  block[127] = b127;
  return block;
}

// The 126 bytes of text in front of the record count, embedded NULs included.
std::string TextPart(const HeaderBlock& block) {
  return std::string(reinterpret_cast<const char*>(block.data()), 126);
}

TEST(BuildHeaderBlock, RealNameLengthOctalDateAndRecordCount) {
  HeaderBlock block = BuildHeaderBlock("README.TXT", 1000, kMarch7At10);
  // Name, NUL, decimal length, space, octal date; the explicit size of 26 keeps the embedded NUL
  // in the string.
  std::string want("README.TXT\0" "1000 6117531640", 26);
  want.resize(126, '\0');
  EXPECT_EQ(TextPart(block), want);
  EXPECT_EQ(block[126], 7);  // 1000 / 128
  EXPECT_EQ(block[127], 0);
}

// The name goes as the file has it: its UTF-8 bytes, its case.
TEST(BuildHeaderBlock, NameGoesByteForByte) {
  for (std::string name : {"b\xC3\xA4r.txt", "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1.md",
                           "\xE6\x96\x87\xE4\xBB\xB6.TXT", "\xF0\x9F\x98\x80 Smile.Dat"}) {
    HeaderBlock block = BuildHeaderBlock(name, 3, kMarch7At10);
    // Building a string from the pointer stops at the first NUL, so only the name field is
    // compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data())), name);
  }
}

// The date is true Unix time in octal, with its odd seconds; no date (0)
// leaves the field out rather than sending 1970.
TEST(BuildHeaderBlock, DateIsUnixSecondsOrLeftOut) {
  HeaderBlock odd = BuildHeaderBlock("f", 5, 1781265603);  // 2026-06-12 12:00:03 UTC
  // Name, NUL, length "5", space, eleven octal digits and the closing NUL make 16 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(odd.data()), 16),
            std::string("f\0" "5 15212772303\0", 16));
  HeaderBlock none = BuildHeaderBlock("f", 5, 0);
  // With no date the length is followed straight by NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(none.data()), 5), std::string("f\0" "5\0\0", 5));
  EXPECT_FALSE(ParseHeaderBlock(none).hasDate);
}

// The mode field: a regular file with the file's own permission bits, in
// octal behind the date. It needs the date before it, and a long name gives
// it up before anything else; a reader never takes it for the date.
TEST(BuildHeaderBlock, ModeFollowsTheDate) {
  auto text = [](const HeaderBlock& b) { return std::string(reinterpret_cast<const char*>(b.data()), 125); };
  // The mode is the regular-file type bits (100000 octal) combined with the permission bits, so
  // 0640 is written as 100640 and 04755 as 104755.
  std::string want = std::string("f\0" "5 6117531640 100640", 21);
  want.resize(125, '\0');
  EXPECT_EQ(text(BuildHeaderBlock("f", 5, kMarch7At10, 0640)), want);
  HeaderBlock exec = BuildHeaderBlock("run.sh", 5, kMarch7At10, 04755);
  EXPECT_NE(text(exec).find(std::string(" 104755\0", 8)), std::string::npos);
  // A block carrying the mode still parses to the same date and length.
  ParsedHeader back = ParseHeaderBlock(exec);
  EXPECT_EQ(back.unixTime, kMarch7At10);
  EXPECT_EQ(back.length, 5);
  // No date, no mode: the mode's place is behind the date.
  want = std::string("f\0" "5", 3);
  want.resize(125, '\0');
  EXPECT_EQ(text(BuildHeaderBlock("f", 5, 0, 0644)), want);
  // 126 bytes: name NUL "5" SP 10 date digits SP 6 mode digits NUL.
  std::string fits(126 - (1 + 1 + 1 + 10 + 1 + 6 + 1), 'n');
  EXPECT_NE(text(BuildHeaderBlock(fits, 5, kMarch7At10, 0644)).find(" 100644"), std::string::npos);
  // At 106 bytes the mode no longer fits; it is dropped while the name keeps every byte and the
  // date stays.
  std::string longer = fits + "n";
  HeaderBlock noMode = BuildHeaderBlock(longer, 5, kMarch7At10, 0644);
  EXPECT_EQ(text(noMode).find(" 100644"), std::string::npos);
  EXPECT_EQ(ParseHeaderBlock(noMode).name.size(), longer.size());
  EXPECT_TRUE(ParseHeaderBlock(noMode).hasDate);
}

TEST(BuildHeaderBlock, LengthBeyondFourGiBIsWrittenWhole) {
  // 5368709120 is beyond 32 bits; the decimal text carries it whole and it reads back unchanged.
  HeaderBlock block = BuildHeaderBlock("big.img", 5368709120, kMarch7At10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()), 30),
            std::string("big.img\0" "5368709120 6117531640\0", 30));
  EXPECT_EQ(ParseHeaderBlock(block).length, 5368709120);
}

TEST(BuildHeaderBlock, EmptyFileSaysZero) {
  HeaderBlock block = BuildHeaderBlock("empty", 0, kMarch7At10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()), 19),
            std::string("empty\0" "0 6117531640", 18) + '\0');
  EXPECT_EQ(block[126], 0);
  EXPECT_EQ(block[127], 0);
}

TEST(BuildHeaderBlock, LengthTextIsWholeAndRecordCountSixteenBits) {
  HeaderBlock big = BuildHeaderBlock("big", 123456789, kMarch7At10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data()), 26),
            std::string("big\0" "123456789 6117531640\0", 25) + '\0');
  EXPECT_EQ(ParseHeaderBlock(big).length, 123456789);
  // 123456789 / 128 = 964506 = 0xEB79A: only 0xB79A goes in.
  EXPECT_EQ(big[126], 0x9A);
  EXPECT_EQ(big[127], 0xB7);
  // 2147483647 is the largest signed 32-bit value, checked for an exact round trip.
  HeaderBlock largest = BuildHeaderBlock("x", 2147483647, kMarch7At10);
  EXPECT_EQ(ParseHeaderBlock(largest).length, 2147483647);
  // 8388608 / 128 = 65536 = 0x10000, whose low 16 bits are zero, so both record-count bytes are 0.
  HeaderBlock eightMiB = BuildHeaderBlock("x", 8388608, kMarch7At10);
  EXPECT_EQ(eightMiB[126], 0);
  EXPECT_EQ(eightMiB[127], 0);
}

// With a ten-digit length, a long name keeps its length in every case; it
// gives up the date before it gives up letters, and is cut only when it
// cannot go whole even without the date.
struct LongNameCase {
  // Name size in bytes, whether the parsed name keeps all of them, and whether the date survives.
  size_t nameSize;
  bool whole;
  bool hasDate;
};

void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.nameSize << " bytes"; }

class LongNames : public testing::TestWithParam<LongNameCase> {};

TEST_P(LongNames, KeepTheirLength) {
  const LongNameCase& c = GetParam();
  std::string name(c.nameSize, 'n');
  // The full text takes name + 23 bytes, so 103 keeps the date (103 + 23 = 126); without the date
  // it takes name + 12, so up to 114 goes whole; from 115 the name is cut and the date comes back.
  HeaderBlock block = BuildHeaderBlock(name, 1234567890, kMarch7At10);
  ParsedHeader back = ParseHeaderBlock(block);
  EXPECT_EQ(back.length, 1234567890);
  EXPECT_EQ(back.hasDate, c.hasDate);
  if (c.hasDate) {
    EXPECT_EQ(back.unixTime, kMarch7At10Unix);
  }
  EXPECT_EQ(back.name.size() == c.nameSize, c.whole) << back.name.size();
  EXPECT_EQ(block[125], 0) << "the text must end before the record count";
}

// 126 bytes of text: name NUL 10 digits [SP 10 octal digits] NUL.
INSTANTIATE_TEST_SUITE_P(Table, LongNames,
                         testing::Values(LongNameCase{103, true, true}, LongNameCase{104, true, false},
                                         LongNameCase{114, true, false}, LongNameCase{115, false, true},
                                         LongNameCase{255, false, true}));

TEST(BuildHeaderBlock, CutNameEndsOnACharacterBoundary) {
  std::string name;
  while (name.size() < 200) name += "\xC3\xA9";  // é
  HeaderBlock block = BuildHeaderBlock(name, 5, kMarch7At10);
  std::string sent(reinterpret_cast<const char*>(block.data()));
  // Each é is two bytes, so an even length shows the cut fell between characters.
  EXPECT_EQ(sent.size() % 2, 0u) << sent.size();
  EXPECT_EQ(ParseHeaderBlock(block).length, 5);
}

TEST(BuildHeaderBlock, LongNameIsCutSoThatTheFieldsStillFit) {
  std::string name(200, 'n');
  HeaderBlock block = BuildHeaderBlock(name, 1024, kMarch7At10);
  ParsedHeader back = ParseHeaderBlock(block);
  EXPECT_EQ(back.length, 1024);
  EXPECT_TRUE(back.hasDate);
  EXPECT_EQ(back.unixTime, kMarch7At10Unix);
  // The name is cut to 126 - 17 = 109 bytes, leaving room for NUL, "1024", space, ten octal digits
  // and the closing NUL.
  EXPECT_EQ(back.name.size(), 126u - (1 + 4 + 1 + 10 + 1));
  EXPECT_EQ(block[125], 0) << "the date field must end before the record count";
}

TEST(BuildHeaderBlock, NameThatFitsIsSentWhole) {
  std::string name = "a-rather-long-file-name-with-several-words-in-it-2026.tar.gz";
  ParsedHeader back = ParseHeaderBlock(BuildHeaderBlock(name, 5, kMarch7At10));
  // The parsed name is the shown form: here a letter at the start or after a hyphen or dot becomes
  // a capital and the others lower case.
  EXPECT_EQ(back.name, "A-Rather-Long-File-Name-With-Several-Words-In-It-2026.Tar.Gz");
  EXPECT_EQ(back.length, 5);
}

TEST(ParseHeaderBlock, EmptyNameEndsTheBatch) {
  EXPECT_TRUE(ParseHeaderBlock(EmptyHeaderBlock()).endOfBatch);
  // Whatever follows an empty name is not read.
  EXPECT_TRUE(ParseHeaderBlock(BlockFromText(std::string("\0" "123 456", 8))).endOfBatch);
}

struct FieldCase {
  const char* what;
  std::string text;  // from byte 0
  // Record-count bytes, low byte first; they give the length whenever the length text cannot be
  // read.
  uint8_t b126, b127;
  int64_t length;
  bool hasDate;
  int64_t unixTime;
};

class HeaderFields : public testing::TestWithParam<FieldCase> {};

TEST_P(HeaderFields, ReadAsTheReceiverRulesSay) {
  const FieldCase& c = GetParam();
  ParsedHeader h = ParseHeaderBlock(BlockFromText(c.text, c.b126, c.b127));
  EXPECT_FALSE(h.endOfBatch);
  EXPECT_EQ(h.length, c.length);
  EXPECT_EQ(h.hasDate, c.hasDate);
  if (c.hasDate) {
    EXPECT_EQ(h.unixTime, c.unixTime);
  }
}

using S = std::string;
// Octal dates read as numbers: "10" is 8 and "17" is 15. A length text that is not usable (only
// letters, or too large for 64 bits) falls back to records times 128, with no date read: 2 records
// give 256, 10 give 1280, and bytes 1 and 1 give 257 records. A zero date, one with a digit 8 or
// 9, or one with no digits counts as no date.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderFields,
    testing::Values(
        FieldCase{"plain", S("f\0" "1000 6117531640", 17), 0, 0, 1000, true, kMarch7At10Unix},
        FieldCase{"lrzsz style extra fields", S("f\0" "1000 6117531640 100644 0 1 1000", 33), 0, 0,
                  1000, true, kMarch7At10Unix},
        FieldCase{"no date", S("f\0" "77", 4), 0, 0, 77, false, 0},
        FieldCase{"empty length field", S("f\0\0", 3), 0, 0, 0, false, 0},
        FieldCase{"zero", S("f\0" "0 10", 6), 0, 0, 0, true, 8},
        FieldCase{"odd seconds", S("f\0" "5 15212772303", 15), 0, 0, 5, true, 1781265603},
        FieldCase{"date zero is no date", S("f\0" "5 0", 5), 0, 0, 5, false, 0},
        FieldCase{"date with a digit 8 is no date", S("f\0" "5 178", 7), 0, 0, 5, false, 0},
        FieldCase{"five GiB", S("f\0" "5368709120 17", 15), 0, 0, 5368709120, true, 15},
        FieldCase{"largest 64-bit length", S("f\0" "9223372036854775807 17", 24), 0, 0,
                  INT64_MAX, true, 15},
        FieldCase{"above 64 bits falls back", S("f\0" "9223372036854775808 17", 24), 2, 0, 256,
                  false, 0},
        FieldCase{"12k3 keeps its digits", S("f\0" "12k3 17", 9), 0, 0, 123, true, 15},
        FieldCase{"abc falls back to the record count", S("f\0" "abc 17", 8), 10, 0, 1280, false, 0},
        FieldCase{"20 digits fall back", S("f\0" "12345678901234567890 17", 25), 1, 1, 257 * 128,
                  false, 0},
        FieldCase{"just above 31 bits", S("f\0" "2147483648 17", 15), 0, 0, 2147483648, true, 15},
        FieldCase{"the largest length", S("f\0" "2147483647 17", 15), 0, 0, 2147483647, true, 15},
        FieldCase{"octal garbage is no date", S("f\0" "5 9x8", 7), 0, 0, 5, false, 0},
        FieldCase{"date letters only", S("f\0" "5 zz", 6), 0, 0, 5, false, 0},
        FieldCase{"date beyond eleven digits is no date", S("f\0" "5 377777777777", 16), 0, 0, 5,
                  false, 0},
        FieldCase{"leading zeros", S("f\0" "5 000000000017", 16), 0, 0, 5, true, 15},
        FieldCase{"13-character name keeps its fields", S("thirteen.char\0" "42 17", 19), 0, 0, 42,
                  true, 15}),
    [](const testing::TestParamInfo<FieldCase>& info) {
      // Test names may hold only letters, digits and underscores, so any other character of the
      // description becomes '_'.
      std::string n = info.param.what;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

struct NameCase {
  std::string offered;
  std::string stored;
};

class HeaderNames : public testing::TestWithParam<NameCase> {};

TEST_P(HeaderNames, BecomeBareShownNames) {
  std::string text = GetParam().offered;
  // NUL, then length 1 and date 1, so each name is read as a real file.
  text.push_back('\0');
  text += "1 1";
  ParsedHeader h = ParseHeaderBlock(BlockFromText(text));
  EXPECT_EQ(h.name, GetParam().stored);
  // However the path was offered, the stored name has no slash left in it.
  EXPECT_EQ(h.name.find('/'), std::string::npos);
  EXPECT_EQ(h.length, 1);
}

// Directory parts, backslash paths and drive prefixes are stripped to the last part; names that
// leave nothing usable become Badzfile.$$$; control characters become '_'.
INSTANTIATE_TEST_SUITE_P(
    Hostile, HeaderNames,
    testing::Values(NameCase{"README.TXT", "Readme.Txt"}, NameCase{"../../etc/passwd", "Passwd"},
                    NameCase{"/abs/path", "Path"}, NameCase{"dir\\win.exe", "Win.Exe"},
                    NameCase{"c:autoexec.bat", "Autoexec.Bat"}, NameCase{"..", "Badzfile.$$$"},
                    NameCase{"a/", "Badzfile.$$$"}, NameCase{"tab\there", "Tab_Here"},
                    NameCase{"esc\x1b[2J", "Esc_[2J"}, NameCase{"my file.txt", "My File.Txt"},
                    // Names that are not UTF-8 are read as code page 437: ┴Γ.
                    NameCase{"\xC1\xE2", "\xE2\x94\xB4\xCE\x93"},
                    NameCase{"b\xE4r.txt", "B\xCE\xA3r.Txt"}));

// UTF-8 names come through byte for byte; only ASCII letters change case.
INSTANTIATE_TEST_SUITE_P(
    Utf8, HeaderNames,
    testing::Values(NameCase{"b\xC3\xA4r.txt", "B\xC3\xA4r.Txt"},
                    NameCase{"\xC3\x84rger.txt", "\xC3\x84rger.Txt"},
                    NameCase{"\xCE\xB1\xCE\xB2\xCE\xB3.txt", "\xCE\xB1\xCE\xB2\xCE\xB3.Txt"},
                    NameCase{"\xE6\x96\x87\xE4\xBB\xB6.txt", "\xE6\x96\x87\xE4\xBB\xB6.Txt"},
                    NameCase{"\xF0\x9F\x98\x80.txt", "\xF0\x9F\x98\x80.Txt"}));

TEST(ParseHeaderBlock, DistinctUtf8NamesStayDistinct) {
  // NUL and a length of "1" make the block parse as a file, and only its stored name is returned.
  auto stored = [](std::string name) {
    name += std::string("\0" "1", 2);
    return ParseHeaderBlock(BlockFromText(name)).name;
  };
  EXPECT_NE(stored("\xC3\xA4.txt"), stored("\xC3\xA5.txt"));  // ä, å
  EXPECT_NE(stored("\xCE\xB1.txt"), stored("\xCE\x91.txt"));  // α, Α
}

TEST(ParseHeaderBlock, NameWithoutNulFillsTheBlockAndReadsNoFields) {
  // With no NUL anywhere the name takes all 128 bytes, record count included, and no length or
  // date is found.
  HeaderBlock block;
  block.fill('q');
  ParsedHeader h = ParseHeaderBlock(block);
  EXPECT_EQ(h.name.size(), 128u);
  EXPECT_EQ(h.length, 0);
  EXPECT_FALSE(h.hasDate);
}

TEST(ParseHeaderBlock, LongNameFillingTheTextArea) {
  std::string text(125, 'x');
  text += std::string("\0" "9", 2);  // NUL at 125, length digit at 126
  // BlockFromText writes b126 over byte 126, so '9' is passed to keep the length digit; byte 127
  // is 0 and ends the field.
  ParsedHeader h = ParseHeaderBlock(BlockFromText(text, '9', 0));
  EXPECT_EQ(h.name.size(), 125u);
  EXPECT_EQ(h.length, 9);  // the field runs into the record count, never past the block
  EXPECT_FALSE(h.hasDate);
}

TEST(HeaderBlockRoundTrip, RandomNamesLengthsAndDates) {
  // A fixed seed makes the thousand cases the same on every run.
  std::mt19937 rng(7);
  const std::string chars = "abcdefghijklmnopqrstuvwxyz0123456789-_.";
  for (int i = 0; i < 1000; ++i) {
    std::string name;
    // 1 to 60 characters: even with a 14-digit length and the date the text stays within 126
    // bytes, so names go whole.
    size_t n = 1 + rng() % 60;
    for (size_t k = 0; k < n; ++k) name.push_back(chars[rng() % chars.size()]);
    // These two would be taken as unusable names and not match ShownName, so they are replaced.
    if (name == "." || name == "..") name = "n";
    // Up to about 2^32 times 4096, well past 32 bits.
    int64_t length = static_cast<int64_t>(rng()) * (1 + rng() % 4096);
    // Dates start at 1 because 0 means no date.
    int64_t date = 1 + static_cast<int64_t>(rng()) % 4102444800;  // up to 2100
    ParsedHeader h = ParseHeaderBlock(BuildHeaderBlock(name, length, date));
    ASSERT_FALSE(h.endOfBatch);
    // The parsed name must match ShownName of the sent name, the same conversion the receiver
    // applies.
    EXPECT_EQ(h.name, ShownName(name)) << name;
    EXPECT_EQ(h.length, length);
    EXPECT_TRUE(h.hasDate);
    EXPECT_EQ(h.unixTime, date);
  }
}

}  // namespace
}  // namespace vn
