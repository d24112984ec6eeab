// Any input decodes without a crash, never to more bytes than it had, and
// the same whether it comes whole or split at an arbitrary point; encoding
// then decoding gives the data back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/telnet_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> whole(size + 1);
  vn::TelnetDecoder d1;
  size_t n1 = d1.Decode(data, size, whole.data());
  if (n1 > size) std::abort();

  size_t cut = size ? data[0] % (size + 1) : 0;
  std::vector<uint8_t> split(size + 1);
  vn::TelnetDecoder d2;
  size_t n2 = d2.Decode(data, cut, split.data());
  n2 += d2.Decode(data + cut, size - cut, split.data() + n2);
  if (n2 != n1) std::abort();
  for (size_t i = 0; i < n1; ++i)
    if (split[i] != whole[i]) std::abort();

  std::vector<uint8_t> enc(2 * size + 1);
  size_t ne = vn::TelnetEncode(data, size, enc.data());
  std::vector<uint8_t> back(ne + 1);
  vn::TelnetDecoder d3;
  size_t nb = d3.Decode(enc.data(), ne, back.data());
  if (nb != size) std::abort();
  for (size_t i = 0; i < size; ++i)
    if (back[i] != data[i]) std::abort();
  return 0;
}
