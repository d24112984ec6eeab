// Reading the exchange file: number lines, direction, letter, target and
// send list; line ends, Ctrl-Z, garbage and very long lines; every chunking
// of the input gives the same answer.
#include "session/exchange_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace vn {
namespace {

// The cases show what is accepted: blanks and tabs before an optional sign and digits, then end of
// line or a blank after which anything goes ("24 00" reads 24). Any other character right after
// the digits ("abc", ",") gives no number, as does a missing digit. A value too large to hold is
// capped at 1'000'000'000'000.
TEST(ParseNumberLine, Table) {
  struct Case {
    const char* line;
    std::optional<int64_t> value;
  } cases[] = {
      {"2400", 2400},
      {"   2400", 2400},
      {"\t 19200 baud, 8N1", 19200},
      {"115200", 115200},
      {"0", 0},
      {"+5", 5},
      {"-1", -1},
      {"99999999999999999999", 1'000'000'000'000},
      {"", std::nullopt},
      {"    ", std::nullopt},
      {"2400abc", std::nullopt},
      {"2400,8N1", std::nullopt},
      {"abc 2400", std::nullopt},
      {"-", std::nullopt},
      {"$960", std::nullopt},
      {"24 00", 24},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseNumberLine(c.line), c.value) << "line '" << c.line << "'";
  }
}

TEST(LineSpeedFromNumber, KeptAsWrittenZeroAndNegativeAreUnknown) {
  // Zero and negative numbers mean an unknown speed. Positive values are kept as written up to
  // UINT32_MAX, so 4'000'000'000 fits, while 10^12 is capped at UINT32_MAX.
  EXPECT_EQ(LineSpeedFromNumber(0), kUnknownLineSpeed);
  EXPECT_EQ(LineSpeedFromNumber(-300), kUnknownLineSpeed);
  EXPECT_EQ(LineSpeedFromNumber(115200), 115200u);
  EXPECT_EQ(LineSpeedFromNumber(65536), 65536u);
  EXPECT_EQ(LineSpeedFromNumber(4000000000), 4000000000u);
  EXPECT_EQ(LineSpeedFromNumber(1000000000000), UINT32_MAX);
  EXPECT_EQ(LineSpeedFromNumber(300), 300u);
  EXPECT_EQ(LineSpeedFromNumber(1), 1u);
}

TEST(WaitSpeed, HeldToTheRangeTheWaitsWereMadeFor) {
  // Held to 300..65535, with an unknown speed counted as the top, 65535. For example, 1 rises to
  // 300 and 115200 falls to 65535.
  EXPECT_EQ(WaitSpeed(kUnknownLineSpeed), 65535u);
  EXPECT_EQ(WaitSpeed(1), 300u);
  EXPECT_EQ(WaitSpeed(300), 300u);
  EXPECT_EQ(WaitSpeed(38400), 38400u);
  EXPECT_EQ(WaitSpeed(115200), 65535u);
  EXPECT_EQ(WaitSpeed(4000000000u), 65535u);
}

TEST(ParseExchangeFile, ReceiveSession) {
  auto p = ParseExchangeFile("38400\r\n2\r\nU\r\nZ\r\n/srv/bbs/Upload/\r\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->LineSpeed, 38400);
  EXPECT_EQ(p->PortNumber, 1);
  EXPECT_EQ(p->direction, Direction::kReceive);
  EXPECT_EQ(p->ProtocolLetter, 'Z');
  EXPECT_EQ(p->receiveTarget, "/srv/bbs/Upload/");
  EXPECT_TRUE(p->sendList.empty());
}

TEST(ParseExchangeFile, SendSessionKeepsPathsAsWritten) {
  auto p = ParseExchangeFile("2400\r\n1\r\nD\r\nY\r\n/Files/ReadMe.TXT\r\n/files/b c.zip\r\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->direction, Direction::kSend);
  EXPECT_EQ(p->PortNumber, 0);
  EXPECT_EQ(p->ProtocolLetter, 'Y');
  EXPECT_EQ(p->sendList, (std::vector<std::string>{"/Files/ReadMe.TXT", "/files/b c.zip"}));
}

TEST(ParseExchangeFile, LineEndsCrLfLfAndLoneCrReadTheSame) {
  // CRLF, LF, a lone CR, a mix of them, and a last line with no line end all split the same way.
  const char* forms[] = {
      "9600\r\n1\r\nU\r\nX\r\n/up/f\r\n",
      "9600\n1\nU\nX\n/up/f\n",
      "9600\r1\rU\rX\r/up/f\r",
      "9600\r\n1\nU\rX\r\n/up/f",
  };
  for (const char* text : forms) {
    auto p = ParseExchangeFile(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->direction, Direction::kReceive);
    EXPECT_EQ(p->ProtocolLetter, 'X');
    EXPECT_EQ(p->receiveTarget, "/up/f");
  }
}

TEST(ParseExchangeFile, CtrlZEndsTheText) {
  auto p = ParseExchangeFile("9600\r\n1\r\nD\r\nZ\r\n/a\r\n\x1a/b\r\n/c\r\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->sendList, std::vector<std::string>{"/a"});

  // Ctrl-Z ends the text even in the middle of a line, so "/a\x1a/b" keeps only "/a".
  p = ParseExchangeFile("9600\r\n1\r\nD\r\nZ\r\n/a\x1a/b\r\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->sendList, std::vector<std::string>{"/a"});

  // A Ctrl-Z before line 2 leaves no number there.
  EXPECT_FALSE(ParseExchangeFile("9600\r\n\x1a" "1\r\nU\r\n"));
}

TEST(ParseExchangeFile, DirectionIsExactlyU) {
  struct Case {
    const char* line3;
    Direction direction;
  } cases[] = {
      {"U", Direction::kReceive}, {"u", Direction::kSend},  {"U ", Direction::kSend},
      {" U", Direction::kSend},   {"Upload", Direction::kSend}, {"", Direction::kSend},
      {"D", Direction::kSend},
  };
  for (const Case& c : cases) {
    auto p = ParseExchangeFile(std::string("2400\r\n1\r\n") + c.line3 + "\r\nZ\r\nx\r\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->direction, c.direction) << "line 3 '" << c.line3 << "'";
  }
}

TEST(ParseExchangeFile, LetterIsFirstCharacterOfLine4) {
  struct Case {
    const char* line4;
    char letter;
  } cases[] = {{"Z", 'Z'}, {"Zmodem", 'Z'}, {"z", 'z'}, {"3", '3'}, {"B", 'B'},
               {"", kNoLetter}, {" Z", ' '}};
  for (const Case& c : cases) {
    auto p = ParseExchangeFile(std::string("2400\r\n1\r\nU\r\n") + c.line4 + "\r\n/u/\r\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ProtocolLetter, c.letter) << "line 4 '" << c.line4 << "'";
  }
}

TEST(ParseExchangeFile, NumberLinesThatAreNoNumbersGiveNothing) {
  const char* bad[] = {
      "",
      "\r\n",
      "fast\r\n1\r\nU\r\n",
      "2400abc\r\n1\r\nU\r\n",
      "2400\r\nCOM1\r\nU\r\n",
      "2400\r\n",        // no line 2
      "2400\r\n\r\nU\r\n",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseExchangeFile(text)) << text;
}

TEST(ParseExchangeFile, PortNumberIsLine2MinusOne) {
  EXPECT_EQ(ParseExchangeFile("2400\r\n1\r\n")->PortNumber, 0);
  EXPECT_EQ(ParseExchangeFile("2400\r\n4 extra\r\n")->PortNumber, 3);
  EXPECT_EQ(ParseExchangeFile("2400\r\n0\r\n")->PortNumber, 65535);
}

TEST(ParseExchangeFile, MissingLinesAfterTheNumbers) {
  // No line 3: sending, no letter, one empty entry.
  auto p = ParseExchangeFile("2400\r\n1\r\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->direction, Direction::kSend);
  EXPECT_EQ(p->ProtocolLetter, kNoLetter);
  EXPECT_EQ(p->sendList, std::vector<std::string>{""});

  // Receiving without line 5: no target at all, unlike an empty line 5.
  p = ParseExchangeFile("2400\r\n1\r\nU\r\nZ\r\n");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->receiveTarget);
  p = ParseExchangeFile("2400\r\n1\r\nU\r\nZ\r\n\r\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->receiveTarget, "");
}

TEST(ParseExchangeFile, SendListEntries) {
  struct Case {
    std::string tail;  // after line 4
    std::vector<std::string> list;
  } cases[] = {
      {"", {""}},
      {"/a", {"/a"}},
      {"/a\r\n", {"/a"}},
      {"/a\r\n\r\n", {"/a", ""}},
      {"/a\r\n\r\n/b\r\n", {"/a", "", "/b"}},
      {"\r\n\r\n", {"", ""}},
  };
  for (const Case& c : cases) {
    auto p = ParseExchangeFile("2400\r\n1\r\nD\r\nZ\r\n" + c.tail);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sendList, c.list) << "tail '" << c.tail << "'";
  }
}

TEST(ParseExchangeFile, SendListOf80LinesKeeps76) {
  std::string text = "2400\r\n1\r\nD\r\nZ\r\n";
  for (int i = 1; i <= 80; ++i) text += "/f" + std::to_string(i) + "\r\n";
  auto p = ParseExchangeFile(text);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->sendList.size(), 76u);
  EXPECT_EQ(p->sendList.front(), "/f1");
  EXPECT_EQ(p->sendList.back(), "/f76");
}

TEST(ParseExchangeFile, LongLinesAreKeptWhole) {
  std::string path100(100, 'p');
  std::string huge(100 * 1024, 'h');
  auto p = ParseExchangeFile("2400\r\n1\r\nD\r\nZ\r\n" + path100 + "\r\n" + huge + "\r\n/last\r\n");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->sendList.size(), 3u);
  EXPECT_EQ(p->sendList[0], path100);
  EXPECT_EQ(p->sendList[1], huge);
  EXPECT_EQ(p->sendList[2], "/last");

  p = ParseExchangeFile("2400\r\n1\r\nU\r\nG\r\n" + huge + "\r\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->receiveTarget, huge);

  // A 100 kB number line is no number (and no crash).
  EXPECT_FALSE(ParseExchangeFile(huge + "\r\n1\r\nU\r\n"));
  // Blank characters after the digits end the number, so 100 KiB of spaces and a trailing "x"
  // still leave 2400.
  EXPECT_EQ(ParseExchangeFile("2400" + std::string(100 * 1024, ' ') + "x\r\n1\r\n")->LineSpeed, 2400);
}

TEST(ParseExchangeFile, BinaryGarbageNeverCrashes) {
  // The fixed seed makes every run see the same 300 inputs of up to 2999 random bytes.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string text(static_cast<size_t>(random() % 3000), '\0');
    for (char& c : text) c = static_cast<char>(random());
    // Two valid number lines in front let every other round reach the direction, letter and list
    // lines.
    if (round % 2 == 0) text = "1200\n1\n" + text;  // reach the later lines too
    auto p = ParseExchangeFile(text);
    if (p) {
      // The only rule checked on garbage: the send list never grows past the cap.
      EXPECT_LE(p->sendList.size(), kMaxSendEntries);
    }
  }
  // NUL bytes are ordinary bytes of a line.
  static const char kWithNul[] = "2400\n1\nU\nZ\n/up\0x/\n";
  // `sizeof - 1` drops the literal's closing NUL but keeps the one inside the path.
  auto p = ParseExchangeFile(std::string(kWithNul, sizeof kWithNul - 1));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->receiveTarget, std::string("/up\0x/", 6));
}

// The same text cut into chunks of every size reads the same.
TEST(ParseExchangeFile, EveryChunkingReadsTheSame) {
  const std::string text =
      "  19200 bps\r\n3\r\nD\nQ\r\n/a/b\r\r\n\r\n/c d\n/e\x1a/ignored\r\n";
  auto whole = ParseExchangeFile(text);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->sendList, (std::vector<std::string>{"/a/b", "", "", "/c d", "/e"}));
  for (uint32_t chunk = 1; chunk <= text.size(); ++chunk) {
    size_t pos = 0;
    // Each call returns at most `chunk` bytes, and 0 once the text is used up.
    ByteSource source = [&](char* buffer, uint32_t count) -> int32_t {
      size_t n = std::min<size_t>({count, chunk, text.size() - pos});
      std::memcpy(buffer, text.data() + pos, n);
      pos += n;
      return static_cast<int32_t>(n);
    };
    auto p = ParseExchangeFile(source);
    ASSERT_TRUE(p) << chunk;
    EXPECT_EQ(p->LineSpeed, whole->LineSpeed);
    EXPECT_EQ(p->PortNumber, whole->PortNumber);
    EXPECT_EQ(p->ProtocolLetter, whole->ProtocolLetter);
    EXPECT_EQ(p->sendList, whole->sendList) << "chunk " << chunk;
  }
}

TEST(ParseExchangeFile, ReadErrorBeforeTheParametersGivesNothing) {
  int calls = 0;
  ByteSource failing = [&](char* buffer, uint32_t) -> int32_t {
    if (calls++ == 0) {
      std::memcpy(buffer, "2400\r\n", 6);
      return 6;
    }
    return -1;
  };
  EXPECT_FALSE(ParseExchangeFile(failing));
}

TEST(ParseExchangeFile, StopsReadingOnceTheListIsFull) {
  // An endless source of path lines: reading must end after entry 76.
  uint64_t pulled = 0;
  const std::string head = "2400\r\n1\r\nD\r\nZ\r\n";
  ByteSource endless = [&](char* buffer, uint32_t count) -> int32_t {
    for (uint32_t i = 0; i < count; ++i, ++pulled) {
      // After the header, every eighth byte is a line end, so each entry is seven 'x' characters.
      buffer[i] = pulled < head.size() ? head[pulled] : (pulled % 8 == 7 ? '\n' : 'x');
    }
    return static_cast<int32_t>(count);
  };
  auto p = ParseExchangeFile(endless);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->sendList.size(), kMaxSendEntries);
  // Stopping after about 76 × 8 bytes of entries keeps the total read far below 64 KiB. Reading on
  // to the end would never stop.
  EXPECT_LT(pulled, 64u * 1024);
}

TEST(ResultLine, PathCommaSize) {
  EXPECT_EQ(ResultLine("/Files/A.ZIP", 1234), "/Files/A.ZIP,1234");
  EXPECT_EQ(ResultLine("/gone", -1), "/gone,-1");
  // A size over the 32-bit signed range is printed in full, and -1 is printed as is.
  EXPECT_EQ(ResultLine("/big", 3'000'000'000), "/big,3000000000");
}

}  // namespace
}  // namespace vn
