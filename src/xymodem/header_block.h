// The Ymodem block 0 (HeaderBlock): building it from a file's facts and
// reading one that a sender offered. Both are pure functions, so the wire
// format is tested byte for byte without a line.
//
// Layout (128 bytes): name, NUL, length in decimal (all its digits), a
// space, the modification time as a UnixTime in octal, NUL filler, and the
// length in whole 128-byte records in bytes 126 (low) and 127 (high).
// The date is true Unix time (UTC seconds), as Unix peers send and expect.
// Behind the date may come the file's mode in octal (a regular file's type
// bits and its permission bits), as Unix senders give it: we send it so
// that a receiver that applies it does not store the file with a default of
// its own (lrzsz's rb makes such files 0600), and never apply a peer's: a
// received file gets the receiver's own permissions.
// An all-NUL block ends a batch.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vn {

inline constexpr size_t kHeaderBlockSize = 128;
using HeaderBlock = std::array<uint8_t, kHeaderBlockSize>;

// `name` is the file's bare name as found on disk, sent byte for byte (UTF-8
// on Linux). A name too long for the block with its fields goes without the
// date when that makes it fit; a longer one is cut, at the start of a UTF-8
// character, so that the length and date still fit (and stay readable)
// behind it. `unixTime` 0 or less is no date: the field is left out.
// `permissions` (07777 bits) go as the mode field, 0100000 | permissions,
// when there is a date for it to follow and the name fits whole with it;
// a long name gives up the mode first.
HeaderBlock BuildHeaderBlock(std::string_view name, int64_t length, int64_t unixTime,
                             std::optional<uint32_t> permissions = std::nullopt);

// The end-of-batch block: 128 NULs.
inline HeaderBlock EmptyHeaderBlock() { return HeaderBlock{}; }

struct ParsedHeader {
  bool endOfBatch = false;   // the name was empty; nothing else was read
  std::string name;          // a bare name safe to append to the receive
                             // directory, in UTF-8 and its shown (ProperCase) form
  int64_t length = 0;        // 0: not given (the file is not cut)
  bool hasDate = false;      // a nonzero date in octal seconds was given
  int64_t unixTime = 0;      // UTC seconds, when hasDate
};

// Reads an accepted block 0. Never fails: hostile fields fall back as the
// Ymodem receiver's rules say, and the name is always a bare name.
ParsedHeader ParseHeaderBlock(const HeaderBlock& block);

}  // namespace vn
