// Any ZFileInfo a peer can send parses into a bare, safe name: never empty,
// no directory part, no control byte, at most 255 bytes; and a size that
// never wraps negative; a date that is never negative and never beyond what
// eleven octal digits can say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zmodem/zfileinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  vn::OfferedFile f = vn::ParseZFileInfo(data, size);
  const std::string& n = f.name;
  if (n.empty() || n.size() > 255 || n == "." || n == "..") std::abort();
  for (unsigned char c : n) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') std::abort();
  }
  if (f.size < 0) std::abort();
  if (f.sizeTooLarge && f.size != 0) std::abort();
  if (f.time < 0 || f.time > 077777777777) std::abort();
  return 0;
}
