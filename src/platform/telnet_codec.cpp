#include "platform/telnet_codec.h"

#include <algorithm>
#include <cstring>

namespace vn {

namespace {
constexpr uint8_t kSe = 0xF0;    // end of subnegotiation
constexpr uint8_t kSb = 0xFA;    // start of subnegotiation
constexpr uint8_t kWill = 0xFB;  // WILL, WONT, DO, DONT: FBh..FEh, one option byte follows
}  // namespace

size_t TelnetDecoder::Decode(const uint8_t* in, size_t n, uint8_t* out) {
  size_t o = 0;
  size_t i = 0;
  while (i < n) {
    switch (state_) {
      case State::kData: {
        // Fast path: copy the run up to the next IAC in one go.
        const void* hit = std::memchr(in + i, kTelnetIac, n - i);
        size_t run = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - (in + i)) : n - i;
        if (run && out + o != in + i) std::memmove(out + o, in + i, run);
        o += run;
        i += run;
        if (i < n) {  // an IAC
          state_ = State::kIac;
          ++i;
        }
        break;
      }
      case State::kIac: {
        uint8_t c = in[i++];
        if (c == kTelnetIac) {
          out[o++] = kTelnetIac;
          state_ = State::kData;
        } else if (c >= kWill) {
          state_ = State::kOption;
        } else if (c == kSb) {
          state_ = State::kSub;
        } else {
          state_ = State::kData;  // NOP, GA, AYT, BRK, ...: a two-byte command
        }
        break;
      }
      case State::kOption:
        ++i;
        state_ = State::kData;
        break;
      case State::kSub:
        if (in[i++] == kTelnetIac) state_ = State::kSubIac;
        break;
      case State::kSubIac:
        state_ = in[i++] == kSe ? State::kData : State::kSub;
        break;
    }
  }
  return o;
}

size_t TelnetEncode(const uint8_t* in, size_t n, uint8_t* out) {
  size_t o = 0;
  size_t i = 0;
  while (i < n) {
    const void* hit = std::memchr(in + i, kTelnetIac, n - i);
    size_t run = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - (in + i)) : n - i;
    std::memcpy(out + o, in + i, run);
    o += run;
    i += run;
    if (i < n) {
      out[o++] = kTelnetIac;
      out[o++] = kTelnetIac;
      ++i;
    }
  }
  return o;
}

size_t TelnetFit(const uint8_t* in, size_t n, size_t room) {
  if (n <= room / 2) return n;  // fits even if every byte is FFh
  size_t i = 0;
  size_t o = 0;
  while (i < n && o < room) {
    size_t span = std::min(n - i, room - o);
    const void* hit = std::memchr(in + i, kTelnetIac, span);
    size_t run = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - (in + i)) : span;
    i += run;
    o += run;
    if (!hit) continue;
    if (room - o < 2) break;
    o += 2;
    ++i;
  }
  return i;
}

}  // namespace vn
