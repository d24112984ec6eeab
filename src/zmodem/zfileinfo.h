// Reading the ZFileInfo that follows a ZFILE header: the offered name, the
// announced size and the announced date. Pure: bytes in, values out.
//
// Rules kept here (the peer is not trusted):
// - The name ends at its NUL (or at the end of the data); a space is part
//   of it. It is reduced to a bare name that cannot leave the receive
//   directory (BareNameFromPeer) and then given its shown form.
// - The size is the decimal digits up to the next space or NUL. Anything
//   that is not plain digits counts as no size (0). A size that does not
//   fit the 32-bit unsigned positions of the protocol (4 GiB or more) is
//   flagged, never wrapped.
// - The date is the octal text of the field after the size: true Unix time
//   (UTC seconds), as Unix senders write it. Absent, empty or without a
//   leading octal digit it is 0, which leaves the file its write time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "zmodem/zconst.h"

namespace vn {

struct OfferedFile {
  std::string name;           // bare, safe, shown form (never empty)
  int64_t size = 0;           // announced size; 0 when absent or no number
  bool sizeTooLarge = false;  // announced 4 GiB or more (size is then 0)
  int64_t time = 0;           // UTC seconds since 1970; 0 when absent
};

// `length` is what arrived (at most the 8192-byte buffer).
OfferedFile ParseZFileInfo(const uint8_t* data, size_t length);

}  // namespace vn
