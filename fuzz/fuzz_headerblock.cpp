// libFuzzer target for the Ymodem block 0 reader: any 128 bytes must parse
// without a crash, and the name must stay a bare name that cannot leave the
// receive directory.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "xymodem/header_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vn::HeaderBlock block{};
  std::memcpy(block.data(), data, size < block.size() ? size : block.size());
  vn::ParsedHeader h = vn::ParseHeaderBlock(block);
  if (h.endOfBatch) {
    if (!h.name.empty()) abort();
    return 0;
  }
  if (h.name.empty() || h.name.size() > 255) abort();
  if (h.name == "." || h.name == "..") abort();
  for (unsigned char c : h.name)
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) abort();
  if (h.length < 0) abort();
  if (!h.hasDate && h.unixTime != 0) abort();
  if (h.hasDate && h.unixTime <= 0) abort();
  return 0;
}
