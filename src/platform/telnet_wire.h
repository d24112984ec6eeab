// The telnet line's output side below the codec: data bytes encoded into
// the write-behind as far as they fit, and where the wire stands after the
// kernel took part of it. The write-behind holds wire bytes, so a purge or
// a partial write can cut an IAC pair (IAC IAC, IAC BRK); a lone IAC on the
// wire would make the caller's client take our next byte as a command.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vn {

// Encodes as many whole data bytes of `in` as fit into `room` bytes at
// `out`. Returns the data bytes taken; `produced` gets the wire bytes.
size_t TelnetEncodeInto(const uint8_t* in, size_t n, uint8_t* out, size_t room, size_t& produced);

// Whether the bytes handed to the kernel so far end between the two bytes
// of an IAC pair.
class TelnetWireEnd {
 public:
  // The kernel took `n` more wire bytes, from `p`.
  void Sent(const uint8_t* p, size_t n);
  bool MidPair() const { return midPair_; }

 private:
  bool midPair_ = false;
};

}  // namespace vn
