// ZFileInfo fields: name NUL size SP date SP mode ... NUL. Only the first
// three are read. The scan over the fields mirrors the receive buffer: the
// data ends where the sender's bytes end, which reads like a NUL.
#include "zmodem/zfileinfo.h"

#include <string_view>

#include "files/text.h"

namespace vn {
namespace {

// The field from `pos` up to the next NUL (or space, when `spaceEnds`), or
// the end of the data; pos is left on the byte that ended it.
std::string_view Field(const uint8_t* data, size_t length, size_t& pos, bool spaceEnds) {
  size_t start = pos;
  while (pos < length && data[pos] != 0 && !(spaceEnds && data[pos] == ' ')) ++pos;
  return {reinterpret_cast<const char*>(data) + start, pos - start};
}

// The leading octal digits of a field, at most eleven of them (what a
// 32-bit date takes; more would be a date past the year 2106). 0 when the
// field does not begin with an octal digit.
int64_t OctalField(std::string_view text) {
  int64_t value = 0;
  for (size_t i = 0; i < text.size() && i < 11 && text[i] >= '0' && text[i] <= '7'; ++i) {
    value = value * 8 + (text[i] - '0');
  }
  return value;
}

// Steps over the one byte that ended a field, when there is one.
void StepOver(size_t length, size_t& pos) {
  if (pos < length) ++pos;
}

}  // namespace

OfferedFile ParseZFileInfo(const uint8_t* data, size_t length) {
  OfferedFile out;
  size_t pos = 0;

  // The name ends at its NUL only: a name such as "my file.txt" stays whole.
  std::string_view name = Field(data, length, pos, /*spaceEnds=*/false);
  out.name = ShownName(BareNameFromPeer(name));
  StepOver(length, pos);

  std::string_view size = Field(data, length, pos, /*spaceEnds=*/true);
  StepOver(length, pos);
  if (!size.empty()) {
    uint64_t value = 0;
    bool digits = true;
    for (char c : size) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      // Saturate: twenty digits or more must not wrap into a small size.
      if (value <= (uint64_t{1} << 40)) value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits) {
      if (value > kZLargestFile) {
        out.sizeTooLarge = true;
      } else {
        out.size = static_cast<int64_t>(value);
      }
    }
  }

  std::string_view date = Field(data, length, pos, /*spaceEnds=*/true);
  out.time = OctalField(date);
  return out;
}

}  // namespace vn
