// Text helpers for the names that are shown and stored (ASCII case only:
// names are UTF-8) and for the octal number texts of Ymodem and Zmodem file headers.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vn {

uint8_t UpCaseChar(uint8_t c);
uint8_t LowCaseChar(uint8_t c);
std::string LowerCase(std::string_view text);
std::string ProperCase(std::string_view text);
// The shown and stored form of a file name.
inline std::string ShownName(std::string_view name) { return ProperCase(LowerCase(name)); }
int32_t OctalToNumber(std::string_view text);
std::string NumberToOctal(uint32_t value);

// The fallback name for an offered name that cannot be used.
inline constexpr std::string_view kFallbackName = "badzfile.$$$";
// Reduces a name offered by the peer to a bare name that stays inside the
// receive directory: '\\', ':' and '/' end directory parts; a rest that is
// not valid UTF-8 is read as code page 437 and given in UTF-8; control bytes
// become '_'; an empty, "." or ".." rest, or one over 255 bytes, becomes
// kFallbackName. The result is not yet case-converted.
std::string BareNameFromPeer(std::string_view offered);

}  // namespace vn
