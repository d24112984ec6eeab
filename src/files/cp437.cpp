/*
 * Converts names between code page 437 bytes and UTF-8. The 256-entry table gives the Unicode
 * character of each byte. Cp437ToUtf8 reads it forwards for bytes from 80h up, while a reverse map
 * built from the same table turns decoded code points back into printable bytes for
 * NameForCp437Display. DecodeUtf8 serves both the validity check and the display conversion, so a
 * name is decoded character by character only after the whole of it has passed IsValidUtf8.
 */
#include "files/cp437.h"

#include <unordered_map>

namespace vn {

// Indexed by the byte value itself, so that kCp437ToUnicode[b] is the character of byte b.
const std::array<char16_t, 256> kCp437ToUnicode = {
    u' ', u'☺', u'☻', u'♥', u'♦', u'♣', u'♠', u'•', u'◘', u'○', u'◙', u'♂', u'♀', u'♪', u'♫', u'☼',
    u'►', u'◄', u'↕', u'‼', u'¶', u'§', u'▬', u'↨', u'↑', u'↓', u'→', u'←', u'∟', u'↔', u'▲', u'▼',
    u' ', u'!', u'"', u'#', u'$', u'%', u'&', u'\'', u'(', u')', u'*', u'+', u',', u'-', u'.', u'/',
    u'0', u'1', u'2', u'3', u'4', u'5', u'6', u'7', u'8', u'9', u':', u';', u'<', u'=', u'>', u'?',
    u'@', u'A', u'B', u'C', u'D', u'E', u'F', u'G', u'H', u'I', u'J', u'K', u'L', u'M', u'N', u'O',
    u'P', u'Q', u'R', u'S', u'T', u'U', u'V', u'W', u'X', u'Y', u'Z', u'[', u'\\', u']', u'^', u'_',
    u'`', u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'h', u'i', u'j', u'k', u'l', u'm', u'n', u'o',
    u'p', u'q', u'r', u's', u't', u'u', u'v', u'w', u'x', u'y', u'z', u'{', u'|', u'}', u'~', u'⌂',
    u'Ç', u'ü', u'é', u'â', u'ä', u'à', u'å', u'ç', u'ê', u'ë', u'è', u'ï', u'î', u'ì', u'Ä', u'Å',
    u'É', u'æ', u'Æ', u'ô', u'ö', u'ò', u'û', u'ù', u'ÿ', u'Ö', u'Ü', u'¢', u'£', u'¥', u'₧', u'ƒ',
    u'á', u'í', u'ó', u'ú', u'ñ', u'Ñ', u'ª', u'º', u'¿', u'⌐', u'¬', u'½', u'¼', u'¡', u'«', u'»',
    u'░', u'▒', u'▓', u'│', u'┤', u'╡', u'╢', u'╖', u'╕', u'╣', u'║', u'╗', u'╝', u'╜', u'╛', u'┐',
    u'└', u'┴', u'┬', u'├', u'─', u'┼', u'╞', u'╟', u'╚', u'╔', u'╩', u'╦', u'╠', u'═', u'╬', u'╧',
    u'╨', u'╤', u'╥', u'╙', u'╘', u'╒', u'╓', u'╫', u'╪', u'┘', u'┌', u'█', u'▄', u'▌', u'▐', u'▀',
    u'α', u'ß', u'Γ', u'π', u'Σ', u'σ', u'µ', u'τ', u'Φ', u'Θ', u'Ω', u'δ', u'∞', u'φ', u'ε', u'∩',
    u'≡', u'±', u'≥', u'≤', u'⌠', u'⌡', u'÷', u'≈', u'°', u'∙', u'·', u'√', u'ⁿ', u'²', u'■', u'\u00A0'};

namespace {

// Decodes one UTF-8 sequence at `i`: its code point, and `i` moved past
// it; -1 (and `i` unchanged) for a byte that does not start a valid
// shortest-form sequence of a scalar value.
int32_t DecodeUtf8(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  // ASCII is its own code point and takes one byte.
  if (lead < 0x80) return text[i++];
  size_t length;
  char32_t cp;
  char32_t least;
  // The lead byte fixes the length and the smallest code point that length may carry; C0 80, for
  // example, decodes to 0, below 80h, and is rejected as an overlong form.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return -1;
  }
  // A sequence cut off by the end of the text is invalid, and this check keeps the loop below
  // inside the text.
  if (i + length > text.size()) return -1;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms, values above 10FFFFh and the surrogate range, none of which are scalar
  // values.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += length;
  return static_cast<int32_t>(cp);
}

const std::unordered_map<char32_t, uint8_t>& UnicodeToCp437() {
  // Built once, on the first call, and shared by every later one.
  static const std::unordered_map<char32_t, uint8_t> map = [] {
    std::unordered_map<char32_t, uint8_t> m;
    // Printable bytes only: a name never draws a control glyph.
    for (unsigned b = 0x20; b < 0x100; ++b) {
      // emplace keeps the first byte for a character that appears twice, so the lower byte wins.
      if (b != 0x7F) m.emplace(kCp437ToUnicode[b], static_cast<uint8_t>(b));
    }
    return m;
  }();
  return map;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (DecodeUtf8(text, i) < 0) return false;
  }
  return true;
}

// The caller gives a scalar value. For example, é (E9h) takes the two-byte branch: C0h|3 gives C3h
// and 80h|29h gives A9h.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Cp437ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const uint8_t b = static_cast<uint8_t>(c);
    // Below 80h the bytes are ASCII; control bytes stay what they are.
    if (b < 0x80) {
      out.push_back(c);
    } else {
      AppendUtf8(out, kCp437ToUnicode[b]);
    }
  }
  return out;
}

std::string NameForCp437Display(std::string_view name) {
  // Anything that is not valid UTF-8 is passed through unchanged, as bytes already in code page
  // 437.
  if (!IsValidUtf8(name)) return std::string(name);
  std::string out;
  out.reserve(name.size());
  const auto& map = UnicodeToCp437();
  for (size_t i = 0; i < name.size();) {
    // The whole name passed IsValidUtf8, so this never yields -1 and always moves `i` on.
    const char32_t cp = static_cast<char32_t>(DecodeUtf8(name, i));
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    auto found = map.find(cp);
    // A character with no printable code page 437 byte is shown as kCp437StandIn.
    out.push_back(static_cast<char>(found != map.end() ? found->second : kCp437StandIn));
  }
  return out;
}

}  // namespace vn
