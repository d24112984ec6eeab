// Case conversion (ASCII letters only) for shown and stored names, the octal
// number texts of Ymodem and Zmodem file headers, and the reduction of a
// peer's offered name to a bare name that cannot leave the receive directory.
#include "files/text.h"

#include <array>

#include "files/cp437.h"

namespace vn {
namespace {

// Case changes touch ASCII letters only: every other byte of a name may be
// part of a UTF-8 character, and changing it would make another name (or
// none at all).
constexpr std::array<uint8_t, 256> MakeMap(bool toUpper) {
  std::array<uint8_t, 256> m{};
  for (unsigned i = 0; i < 256; ++i) m[i] = static_cast<uint8_t>(i);
  for (unsigned c = 'a'; c <= 'z'; ++c) {
    if (toUpper)
      m[c] = static_cast<uint8_t>(c - 32);
    else
      m[c - 32] = static_cast<uint8_t>(c);
  }
  return m;
}

constexpr auto kUpper = MakeMap(true);
constexpr auto kLower = MakeMap(false);

// Bytes from 80h up belong to letters of UTF-8 (or code page 437) names, so
// "bär.txt" is one word and shows as "Bär.Txt".
bool IsWordChar(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80; }

// Longest name kept whole; Linux file names end at 255 bytes.
constexpr size_t kMaxBareName = 255;

}  // namespace

uint8_t UpCaseChar(uint8_t c) { return kUpper[c]; }
uint8_t LowCaseChar(uint8_t c) { return kLower[c]; }

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(kLower[static_cast<uint8_t>(c)]);
  return out;
}

std::string ProperCase(std::string_view text) {
  std::string out(text);
  bool startOfWord = true;
  for (char& ch : out) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (startOfWord) c = kUpper[c];
    ch = static_cast<char>(c);
    startOfWord = !IsWordChar(c);
  }
  return out;
}

int32_t OctalToNumber(std::string_view text) {
  text = text.substr(0, 11);
  uint32_t total = 0;
  uint32_t weight = 1;
  for (size_t i = text.size(); i-- > 0;) {
    char c = text[i];
    if (c < '0' || c > '7') continue;
    total += static_cast<uint32_t>(c - '0') * weight;
    weight *= 8;
  }
  return static_cast<int32_t>(total);
}

std::string NumberToOctal(uint32_t value) {
  char digits[11];
  for (int i = 10; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  int first = 0;
  while (first < 10 && digits[first] == '0') ++first;
  return std::string(digits + first, digits + 11);
}

std::string BareNameFromPeer(std::string_view offered) {
  size_t cut = offered.find_last_of("/\\:");
  std::string_view rest = cut == std::string_view::npos ? offered : offered.substr(cut + 1);
  // A name that is not UTF-8 comes from a DOS-era caller in code page 437:
  // stored as the same characters in UTF-8, as Linux names are.
  std::string name = IsValidUtf8(rest) ? std::string(rest) : Cp437ToUtf8(rest);
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxBareName)
    return std::string(kFallbackName);
  // No control byte may reach a file name (or, through it, a terminal).
  for (char& c : name) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) c = '_';
  }
  return name;
}

}  // namespace vn
