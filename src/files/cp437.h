// Code page 437, the character set of DOS-era callers and of the status
// window, against UTF-8, the character set of Linux names. Names travel as
// their bytes; these conversions are for a name that is not valid UTF-8
// (read as code page 437, what a DOS terminal program sends) and for
// drawing a name in the code page 437 window by its characters.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vn {

// Each code page 437 byte as Unicode, including the glyphs DOS shows for
// the control bytes 00h-1Fh and 7Fh.
extern const std::array<char16_t, 256> kCp437ToUnicode;

// The code page 437 byte shown for characters code page 437 cannot draw.
inline constexpr uint8_t kCp437StandIn = 0xFE;  // ■

bool IsValidUtf8(std::string_view text);
void AppendUtf8(std::string& out, char32_t codePoint);
// Every byte as its code page 437 character, in UTF-8.
std::string Cp437ToUtf8(std::string_view bytes);
// A name as code page 437 bytes for the window: valid UTF-8 is drawn by its
// characters (the code page 437 byte where one exists, kCp437StandIn for
// any other), anything else is taken as code page 437 already.
std::string NameForCp437Display(std::string_view name);

}  // namespace vn
