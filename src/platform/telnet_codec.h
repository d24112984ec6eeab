// Telnet data framing for a line that is the caller's raw telnet
// connection: FFh travels as IAC IAC; commands and option negotiations from
// the caller's client are not data. The host is assumed to have negotiated
// binary mode both ways, so there is no CR NUL translation and nothing here
// answers a negotiation.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vn {

inline constexpr uint8_t kTelnetIac = 0xFF;
inline constexpr uint8_t kTelnetBrk = 0xF3;  // IAC BRK: the break signal

// Removes telnet commands from received bytes. Keeps its state between
// calls, so a command split across two reads is still removed whole.
class TelnetDecoder {
 public:
  // Decodes `n` bytes from `in` into `out` (room for n bytes; the output is
  // never longer than the input; in and out may be the same buffer).
  // Returns the number of data bytes.
  size_t Decode(const uint8_t* in, size_t n, uint8_t* out);
  // Whether the decoder is inside a command (a purge resets it).
  bool InCommand() const { return state_ != State::kData; }
  void Reset() { state_ = State::kData; }

 private:
  enum class State : uint8_t { kData, kIac, kOption, kSub, kSubIac };
  State state_ = State::kData;
};

// Doubles every FFh of `in` into `out`, which needs room for 2n bytes.
// Returns the number of bytes written.
size_t TelnetEncode(const uint8_t* in, size_t n, uint8_t* out);

// How many leading bytes of `in` TelnetEncode() fits into `room` bytes:
// an FFh never has its pair cut.
size_t TelnetFit(const uint8_t* in, size_t n, size_t room);

}  // namespace vn
