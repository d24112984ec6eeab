// ZFileInfo parsing: well-formed offers from real senders, and the hostile
// ones a caller can type into a terminal program.
#include "zmodem/zfileinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "files/text.h"

namespace vn {
namespace {

using namespace std::string_literals;

// Wraps the bytes of a std::string for ParseZFileInfo. Strings built with "\0"s keep their
// embedded NULs, so size() hands over the whole offer, and an offer with no NUL at all really
// arrives without a terminator.
OfferedFile Parse(const std::string& bytes) {
  return ParseZFileInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// One offer and the bare name it must reduce to; `what` is printed when the check fails.
struct NameCase {
  const char* what;
  std::string info;
  std::string name;
};

class ZFileInfoName : public testing::TestWithParam<NameCase> {};

// Checks only the name; the size and date fields are tested in ZFileInfoFields below.
TEST_P(ZFileInfoName, ReducesToBareShownName) {
  const NameCase& c = GetParam();
  EXPECT_EQ(Parse(c.info).name, c.name) << c.what;
}

// Together these fix the name limit. With 255 bytes the name is kept whole, only the first letter
// raised to 'A'. With 256 bytes the name becomes the fallback "Badzfile.$$$".
const std::string k255(255, 'a');
const std::string k256(256, 'a');

// Anything up to the last '/', '\\' or ':' is dropped, so no offer can name a directory. An empty
// result, ".", "..", or a name ending in a separator gives the fallback instead. Test names are
// "case" plus the index, since the `what` texts contain spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Offers, ZFileInfoName,
    testing::Values(
        NameCase{"plain", "README.TXT\0"s "100 17 100400\0"s, "Readme.Txt"},
        NameCase{"space kept in the name", "my file.txt\0"s "5 17\0"s, "My File.Txt"},
        NameCase{"dot-dot slash", "../../etc/passwd\0"s "1 1\0"s, "Passwd"},
        NameCase{"absolute", "/etc/passwd\0"s, "Passwd"},
        NameCase{"backslashes", "..\\..\\win\\x.zip\0"s, "X.Zip"},
        NameCase{"drive and directory", "c:\\tmp\\x.zip\0"s, "X.Zip"},
        NameCase{"drive only", "C:x.zip\0"s, "X.Zip"},
        NameCase{"mixed separators", "a\\b/c:d.txt\0"s, "D.Txt"},
        NameCase{"dot", ".\0"s "3 1\0"s, "Badzfile.$$$"},
        NameCase{"dot-dot", "..\0"s, "Badzfile.$$$"},
        NameCase{"dot-dot after a directory", "x/..\0"s, "Badzfile.$$$"},
        NameCase{"trailing slash", "dir/\0"s, "Badzfile.$$$"},
        NameCase{"empty", "\0"s "12 7\0"s, "Badzfile.$$$"},
        NameCase{"nothing at all", ""s, "Badzfile.$$$"},
        NameCase{"255 bytes kept whole", k255 + "\0"s, "A" + k255.substr(1)},
        NameCase{"256 bytes", k256 + "\0"s, "Badzfile.$$$"},
        NameCase{"300 bytes", std::string(300, 'b') + "\0"s, "Badzfile.$$$"},
        NameCase{"long directory, short name", std::string(300, 'd') + "/x.txt\0"s, "X.Txt"},
        NameCase{"long names are not cut", "a-rather-long-file-name.tar.gz\0"s,
                 "A-Rather-Long-File-Name.Tar.Gz"},
        NameCase{"no NUL at all", "abc.def"s, "Abc.Def"},
        // UTF-8 passes byte for byte; only ASCII letters change case.
        NameCase{"Latin", "b\xc3\xa4r.txt\0"s "3 1\0"s, "B\xc3\xa4r.Txt"},
        NameCase{"Latin capital first", "\xc3\x84rger.txt\0"s, "\xc3\x84rger.Txt"},
        NameCase{"Greek", "\xce\xb1\xce\xb2\xce\xb3.txt\0"s, "\xce\xb1\xce\xb2\xce\xb3.Txt"},
        NameCase{"CJK", "\xe6\x97\xa5\xe6\x9c\xac.txt\0"s, "\xe6\x97\xa5\xe6\x9c\xac.Txt"},
        NameCase{"emoji", "\xf0\x9f\x98\x80 x.txt\0"s, "\xf0\x9f\x98\x80 X.Txt"},
        // Not UTF-8: code page 437, as DOS callers send it, stored in UTF-8.
        NameCase{"code page 437", "B\x84R.TXT\0"s, "B\xc3\xa4r.Txt"}),
    [](const testing::TestParamInfo<NameCase>& info) { return "case" + std::to_string(info.index); });

// The name mixes SOH, an ESC screen sequence and CR LF. Only the rule is pinned: every byte left
// is 0x20 or above and no '/' remains, not what replaces the control bytes. The size after the NUL
// is still read.
TEST(ZFileInfoName, ControlBytesNeverSurvive) {
  OfferedFile f = Parse("a\x01" "b\x1b[2Jc\r\n.txt\0"s "1 1\0"s);
  EXPECT_FALSE(f.name.empty());
  for (unsigned char c : f.name) EXPECT_GE(c, 0x20) << f.name;
  EXPECT_EQ(f.name.find('/'), std::string::npos);
  EXPECT_EQ(f.size, 1);
}

// Without a NUL the whole 8192 bytes count as the name, far over the 255-byte limit, so the
// fallback is used and size and date stay 0.
TEST(ZFileInfoName, WholeBufferWithoutNulIsTheFallback) {
  std::string info(8192, 'x');
  OfferedFile f = Parse(info);
  EXPECT_EQ(f.name, "Badzfile.$$$");
  EXPECT_EQ(f.size, 0);
  EXPECT_EQ(f.time, 0);
}

// A case with tooLarge set also expects size 0, so an oversized size is flagged and never
// half-kept.
struct FieldCase {
  std::string fields;  // what follows "f\0"
  int64_t size;
  bool tooLarge;
  int64_t time;
};

class ZFileInfoFields : public testing::TestWithParam<FieldCase> {};

// The name "F" in every case shows that none of the field text leaks into the name.
TEST_P(ZFileInfoFields, SizeAndDate) {
  const FieldCase& c = GetParam();
  OfferedFile f = Parse("f\0"s + c.fields);
  EXPECT_EQ(f.name, "F");
  EXPECT_EQ(f.size, c.size) << c.fields;
  EXPECT_EQ(f.sizeTooLarge, c.tooLarge) << c.fields;
  EXPECT_EQ(f.time, c.time) << c.fields;
}

// Size is plain decimal, and any sign, "0x" or trailing letter gives 0 while the date is still
// read. So " 17" gives date 15 (octal 17), and "18" reads only its leading octal digit, giving 1.
// At most eleven octal digits count, so "00000000017777" gives 15. "14524770401" is 1'700'000'001,
// and 4294967296 is the first size flagged too large.
INSTANTIATE_TEST_SUITE_P(
    Offers, ZFileInfoFields,
    testing::Values(
        // lrzsz: size, date, mode, serial, files left, bytes left.
        FieldCase{"1024 17 100644 0 3 4096\0"s, 1024, false, 15},
        FieldCase{"100 17 100400\0"s, 100, false, 15},
        FieldCase{""s, 0, false, 0},
        FieldCase{"\0"s, 0, false, 0},
        FieldCase{"77\0"s, 77, false, 0},
        FieldCase{" 17\0"s, 0, false, 15},
        FieldCase{"00012 0\0"s, 12, false, 0},
        FieldCase{"abc 17\0"s, 0, false, 15},
        FieldCase{"12x 17\0"s, 0, false, 15},
        FieldCase{"-5 17\0"s, 0, false, 15},
        FieldCase{"+5 17\0"s, 0, false, 15},
        FieldCase{"0x10 17\0"s, 0, false, 15},
        FieldCase{"2147483647 1\0"s, 2147483647, false, 1},
        // Wire positions are 32-bit unsigned: up to 4 GiB - 1.
        FieldCase{"2147483648 1\0"s, 2147483648, false, 1},
        FieldCase{"4294967295 1\0"s, 4294967295, false, 1},
        FieldCase{"4294967296 1\0"s, 0, true, 1},
        FieldCase{"99999999999999999999 1\0"s, 0, true, 1},
        FieldCase{std::string(400, '9') + " 1\0"s, 0, true, 1},
        // Dates: true Unix time in octal, its leading octal digits (at most
        // eleven); none at all is no date.
        FieldCase{"1 18\0"s, 1, false, 1},
        FieldCase{"1 zz\0"s, 1, false, 0},
        FieldCase{"1 -17\0"s, 1, false, 0},
        FieldCase{"1 14524770401 100644\0"s, 1, false, 1'700'000'001},
        FieldCase{"1 37777777777\0"s, 1, false, 4'294'967'295},
        FieldCase{"1 00000000017777\0"s, 1, false, 15},
        FieldCase{"1 17"s, 1, false, 15}),
    [](const testing::TestParamInfo<FieldCase>& info) { return "case" + std::to_string(info.index); });

// Here the size field ends at a NUL instead of a space. "12" is the size, and the date 17 (15 in
// decimal) is taken from the text after that NUL.
TEST(ZFileInfoFields, SizeFieldEndsAtNulToo) {
  OfferedFile f = Parse("f\0"s "12\0" "17 1\0"s);
  EXPECT_EQ(f.size, 12);
  EXPECT_EQ(f.time, 15);
}

}  // namespace
}  // namespace vn
