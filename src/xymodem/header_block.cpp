// Building and reading the Ymodem block 0.
//
// Rules kept here:
// - The name is the file's real name, whole when it fits with its length;
//   its bytes pass unchanged both ways (a name that is not UTF-8 is read as
//   code page 437 by BareNameFromPeer).
// - The date is true Unix time; one that is missing, zero or not octal
//   digits is no date, and the file keeps the time it was written.
// - The length is written whole, however many digits it has.
// - The receiver reads the length and date fields behind the name's own NUL,
//   never behind a fixed column, so long names carry their fields intact.
// - Every field from the peer is bounded: no overflow, no read past byte 127,
//   and the name goes through BareNameFromPeer before anything uses it.
#include "xymodem/header_block.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "console/efficiency.h"
#include "files/text.h"

namespace vn {
namespace {

// Bytes 126 and 127 hold the record count; the text part ends before them
// and needs a NUL of its own so that a reader's date field ends there.
constexpr size_t kTextArea = 126;
constexpr int64_t kMaxLength = INT64_MAX;
// Dates of more than eleven octal digits (beyond the year 2242) are taken
// for noise rather than a date.
constexpr int64_t kDateLimit = int64_t{1} << 33;

std::string OctalText(int64_t value) {
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value > 0);
  return text;
}

}  // namespace

HeaderBlock BuildHeaderBlock(std::string_view name, int64_t length, int64_t unixTime,
                             std::optional<uint32_t> permissions) {
  HeaderBlock block{};
  std::string sent(name);
  // The whole number: a receiver that keeps only what the length says would
  // otherwise keep a fraction of a file of nine digits or more.
  std::string lengthText = NumberToText(length);
  std::string dateText = unixTime > 0 ? OctalText(unixTime) : std::string();
  // name NUL length SP date NUL. A name that fits whole only without the
  // date goes whole without it (the date is optional to receivers, the
  // name says where the file goes); a name that cannot go whole anyway is
  // cut, at the start of a UTF-8 character, and keeps the date.
  size_t withDate = 1 + lengthText.size() + 1 + dateText.size() + 1;
  size_t withoutDate = 1 + lengthText.size() + 1;
  std::string modeText;
  if (permissions && !dateText.empty()) {
    modeText = OctalText(0100000 | (*permissions & 07777));
    if (sent.size() > kTextArea - (withDate + 1 + modeText.size())) modeText.clear();
  }
  if (!dateText.empty() && sent.size() > kTextArea - withDate &&
      sent.size() <= kTextArea - withoutDate)
    dateText.clear();
  size_t room = kTextArea - (dateText.empty() ? withoutDate : withDate);
  if (sent.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<uint8_t>(sent[cut]) & 0xC0) == 0x80) --cut;
    sent.resize(cut);
  }

  size_t at = 0;
  std::memcpy(block.data() + at, sent.data(), sent.size());
  at += sent.size() + 1;  // the name's NUL
  std::memcpy(block.data() + at, lengthText.data(), lengthText.size());
  at += lengthText.size();
  if (!dateText.empty()) {
    block[at++] = ' ';
    std::memcpy(block.data() + at, dateText.data(), dateText.size());
    at += dateText.size();
    if (!modeText.empty()) {
      block[at++] = ' ';
      std::memcpy(block.data() + at, modeText.data(), modeText.size());
    }
  }

  uint32_t records = static_cast<uint32_t>(std::max<int64_t>(length, 0) / 128);
  block[126] = static_cast<uint8_t>(records & 0xFF);
  block[127] = static_cast<uint8_t>((records >> 8) & 0xFF);
  return block;
}

ParsedHeader ParseHeaderBlock(const HeaderBlock& block) {
  ParsedHeader out;
  size_t at = 0;
  std::string raw;
  while (at < block.size() && block[at] != 0) {
    raw.push_back(static_cast<char>(block[at]));
    ++at;
  }
  if (raw.empty()) {
    out.endOfBatch = true;
    return out;
  }
  out.name = ShownName(BareNameFromPeer(raw));
  ++at;  // past the name's NUL

  auto fieldEnd = [&](size_t from) {
    size_t end = from;
    while (end < block.size() && block[end] != ' ' && block[end] != 0) ++end;
    return end;
  };

  // Length: the digits of the field, non-digits dropped.
  size_t lengthEnd = fieldEnd(at);
  std::string digits;
  for (size_t i = at; i < lengthEnd; ++i)
    if (block[i] >= '0' && block[i] <= '9') digits.push_back(static_cast<char>(block[i]));
  bool fieldEmpty = lengthEnd == at;
  bool readDate = true;
  if (fieldEmpty) {
    out.length = 0;
  } else {
    int64_t value = 0;
    bool ok = !digits.empty();
    for (char d : digits) {
      if (value > (kMaxLength - (d - '0')) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + (d - '0');
    }
    if (ok) {
      out.length = value;
    } else {
      // No usable number: take the record count; then the date is not read.
      out.length = (int64_t{block[127]} * 256 + block[126]) * 128;
      readDate = false;
    }
  }
  if (!readDate) return out;

  size_t dateStart = lengthEnd + 1;
  if (dateStart >= block.size()) return out;
  size_t dateEnd = fieldEnd(dateStart);
  if (dateEnd == dateStart) return out;
  int64_t date = 0;
  for (size_t i = dateStart; i < dateEnd; ++i) {
    if (block[i] < '0' || block[i] > '7') return out;
    date = date * 8 + (block[i] - '0');
    if (date >= kDateLimit) return out;
  }
  if (date == 0) return out;
  out.hasDate = true;
  out.unixTime = date;
  return out;
}

}  // namespace vn
