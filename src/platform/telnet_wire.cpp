#include "platform/telnet_wire.h"

#include "platform/telnet_codec.h"

namespace vn {

size_t TelnetEncodeInto(const uint8_t* in, size_t n, uint8_t* out, size_t room, size_t& produced) {
  const size_t take = TelnetFit(in, n, room);
  produced = TelnetEncode(in, take, out);
  return take;
}

// FFh only ever opens a pair in the write-behind, so a run of FFh that ends
// the bytes sent is cut in the middle of a pair exactly when its length
// (less a second half that began it) is odd.
void TelnetWireEnd::Sent(const uint8_t* p, size_t n) {
  size_t t = 0;
  while (t < n && p[n - 1 - t] == kTelnetIac) ++t;
  midPair_ = t == n ? (midPair_ != ((n & 1) != 0)) : (t & 1) != 0;
}

}  // namespace vn
