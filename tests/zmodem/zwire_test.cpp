// The Zmodem wire against exact bytes: hex and binary headers, the ZDLE
// encoder and decoder, the header search, and data subpackets, on the
// simulated line with the virtual clock. Expected CRCs come from bitwise
// reference routines here, not from the library's tables.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "link/zlink.h"
#include "support/sim.h"
#include "zmodem/zconst.h"
#include "zmodem/zwire.h"

namespace vn {
namespace {

using sim::B;
using sim::Bytes;
using sim::Cat;

// Reference CRC-16 worked bit by bit, most significant bit first, with polynomial 1021h, a start
// value of zero and no final inversion, so expected values never share tables with the library; an
// empty input gives 0.
uint16_t RefCrc16(const Bytes& d) {
  uint16_t crc = 0;
  for (uint8_t b : d) {
    crc ^= static_cast<uint16_t>(b << 8);
    // Each of the eight steps shifts left once and, when the bit shifted out was set, folds in
    // 1021h.
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// Reference CRC-32, least significant bit first, with the reflected polynomial EDB88320h, a start
// value of all ones and a final inversion; an empty input gives 0 because the inverted start value
// is zero.
uint32_t RefCrc32(const Bytes& d) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : d) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// The seven byte values escaped whatever came before them: 10h, 11h, 13h, 18h and the same four
// with the eighth bit set, except 98h, which is not in the list.
bool AlwaysEscaped(uint8_t c) {
  return c == 0x10 || c == 0x11 || c == 0x13 || c == 0x18 || c == 0x90 || c == 0x91 || c == 0x93;
}

// Reference encoder, byte at a time, as the wire rule reads.
Bytes RefEscape(const Bytes& data, uint8_t& last) {
  Bytes out;
  for (uint8_t c : data) {
    // CR, plain or with the eighth bit, is escaped only when the byte last put on the line has '@'
    // as its low seven bits, so C0h triggers the rule as well as 40h.
    if (AlwaysEscaped(c) || ((c == 0x0D || c == 0x8D) && (last & 0x7F) == '@')) {
      out.push_back(ZDLE);
      out.push_back(c ^ 0x40);
      // `last` records the byte that went out, which is the escaped letter: after "@\r" it holds
      // 'M', so a second CR goes out plain.
      last = c ^ 0x40;
    } else {
      out.push_back(c);
      last = c;
    }
  }
  return out;
}

// A subpacket as it should appear on the wire.
Bytes RefSubpacket(const Bytes& data, uint8_t end, bool crc32, uint8_t& last) {
  Bytes out = RefEscape(data, last);
  out.push_back(ZDLE);
  out.push_back(end);
  // The CRC covers the data and the end letter, but not the ZDLE in front of the letter.
  Bytes covered = data;
  covered.push_back(end);
  Bytes crcBytes;
  if (crc32) {
    const uint32_t c = RefCrc32(covered);
    // CRC-32 goes out low byte first; CRC-16, just below, goes out high byte first.
    crcBytes = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
  } else {
    const uint16_t c = RefCrc16(covered);
    crcBytes = {uint8_t(c >> 8), uint8_t(c)};
  }
  Bytes e = RefEscape(crcBytes, last);
  out.insert(out.end(), e.begin(), e.end());
  // An XON follows only a ZCRCW subpacket; the other three ends have nothing after the CRC.
  if (end == ZCRCW) out.push_back(XON);
  return out;
}

// Hex digits of a header in upper case.
Bytes Upper(Bytes b) {
  // Starts at index 4 to pass over "**", ZDLE and 'B', so that only the hex digits a to f are
  // raised.
  for (size_t i = 4; i < b.size(); ++i)
    if (b[i] >= 'a' && b[i] <= 'f') b[i] = static_cast<uint8_t>(b[i] - 'a' + 'A');
  return b;
}

// Expected hex header: the type and four header bytes, then their CRC-16 high byte first, each
// byte written as two lower-case digits after "**", ZDLE and 'B', and closed by CR LF with no XON.
// That makes 4 + 14 + 2 = 20 bytes.
Bytes HexHeader(int type, const Bytes& hdr) {
  Bytes covered = {uint8_t(type)};
  covered.insert(covered.end(), hdr.begin(), hdr.end());
  const uint16_t crc = RefCrc16(covered);
  covered.push_back(uint8_t(crc >> 8));
  covered.push_back(uint8_t(crc));
  std::string text = "**\x18" "B";
  static const char* digits = "0123456789abcdef";
  for (uint8_t b : covered) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  text += "\r\n";
  return B(text);
}

// Expected binary header: ZPAD, ZDLE and a raw format letter (ZBIN32 for CRC-32, ZBIN otherwise),
// then the type, the header and the CRC, all escaped starting from a last byte of zero.
Bytes BinHeader(int type, const Bytes& hdr, bool crc32) {
  uint8_t last = 0;
  Bytes covered = {uint8_t(type)};
  covered.insert(covered.end(), hdr.begin(), hdr.end());
  Bytes out = {ZPAD, ZDLE, crc32 ? ZBIN32 : ZBIN};
  Bytes body = covered;
  if (crc32) {
    const uint32_t c = RefCrc32(covered);
    for (int i = 0; i < 4; ++i) body.push_back(uint8_t(c >> (8 * i)));
  } else {
    const uint16_t c = RefCrc16(covered);
    body.push_back(uint8_t(c >> 8));
    body.push_back(uint8_t(c));
  }
  Bytes e = RefEscape(body, last);
  out.insert(out.end(), e.begin(), e.end());
  return out;
}

// One wire on end a of a simulated line; the test plays the peer on end b
// directly (solo use of the virtual clock).
struct WireRig {
  // Members are built in the order they are declared (world, line, rig, link, wire), and each one
  // takes those above it, so that field order must be kept.
  explicit WireRig(uint32_t lineSpeed = 19200, uint32_t bytesPerSecond = 0)
      : line(world.MakeLine(Options(bytesPerSecond))),
        rig(world, line.a, {.lineSpeed = lineSpeed}),
        link(rig.io, rig.op),
        wire(link, rig.op, lineSpeed) {}

  static sim::LineOptions Options(uint32_t bytesPerSecond) {
    sim::LineOptions o;
    o.bytesPerSecond = bytesPerSecond;
    // 16 MiB of output room, far more than any test here writes, including a thousand subpackets.
    o.outputCapacity = 1 << 24;
    return o;
  }

  // A short write fails the test, but ASSERT returns only from this helper, so the calling test
  // keeps running.
  void Feed(const Bytes& bytes) {
    ASSERT_EQ(line.b.WriteBlock(bytes.data(), bytes.size()), bytes.size());
  }
  // What our end has written since the last call.
  Bytes Sent() {
    // `taken` marks how much of end a's cumulative record has already been returned. After 20
    // bytes and then 5 more, the second call yields only the 5.
    const Bytes& all = line.a.Written();
    Bytes out(all.begin() + static_cast<std::ptrdiff_t>(taken), all.end());
    taken = all.size();
    return out;
  }

  sim::World world;
  sim::LinePair line;
  sim::ProtocolRig rig;
  ZLink link;
  ZWire wire;
  size_t taken = 0;
};

// ---------------------------------------------------------------- headers

TEST(ZWireHeaders, HexHeadersGolden) {
  struct Case {
    int type;
    Bytes hdr;
    Bytes wire;
  };
  // The first three types are expected with an XON after CR LF. The ZFIN line is built with
  // HexHeader, which adds none.
  const Case cases[] = {
      {ZRINIT, {0, 0, 0, 0x23}, B("**\x18" "B0100000023be50\r\n\x11")},
      {ZRPOS, {0x00, 0x10, 0, 0}, B("**\x18" "B0900100000eb1f\r\n\x11")},
      {ZCHALLENGE, {0xde, 0xad, 0xbe, 0xef}, B("**\x18" "B0edeadbeef0bff\r\n\x11")},
      // No XON after ZACK and ZFIN: exactly 20 bytes.
      {ZACK, {0x78, 0x56, 0x34, 0x12}, B("**\x18" "B03785634123e28\r\n")},
      {ZFIN, {0, 0, 0, 0}, HexHeader(ZFIN, {0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    WireRig r;
    // SendHexHeader takes its four header bytes from TxHdr, so they are copied there before each
    // call.
    std::copy(c.hdr.begin(), c.hdr.end(), r.wire.TxHdr);
    r.wire.SendHexHeader(c.type);
    // Comparing hex strings rather than byte vectors makes a mismatch print readably.
    EXPECT_EQ(sim::Hex(r.Sent()), sim::Hex(c.wire)) << "type " << c.type;
  }
}

TEST(ZWireHeaders, StoreHeaderPosIsLittleEndian) {
  WireRig r;
  // The position is stored low byte first; -1 fills all four bytes with FFh.
  r.wire.StoreHeaderPos(0x12345678);
  EXPECT_EQ(Bytes(r.wire.TxHdr, r.wire.TxHdr + 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
  r.wire.StoreHeaderPos(-1);
  EXPECT_EQ(Bytes(r.wire.TxHdr, r.wire.TxHdr + 4), (Bytes{0xff, 0xff, 0xff, 0xff}));
}

TEST(ZWireHeaders, BinaryHeadersGolden) {
  struct Case {
    int type;
    Bytes hdr;
    bool crc32;
    Bytes wire;
  };
  const Case cases[] = {
      {ZDATA, {0x45, 0x23, 0x01, 0x00}, false, {0x2a, 0x18, 0x41, 0x0a, 0x45, 0x23, 0x01, 0x00, 0x78, 0xd0}},
      {ZDATA, {0x45, 0x23, 0x01, 0x00}, true,
       {0x2a, 0x18, 0x43, 0x0a, 0x45, 0x23, 0x01, 0x00, 0x4b, 0x8e, 0x48, 0x03}},
      // ZDLE escaped; CR plain after 'X', escaped after '@'.
      {ZFILE, {0x18, 0x0d, 0x40, 0x0d}, false,
       {0x2a, 0x18, 0x41, 0x04, 0x18, 0x58, 0x0d, 0x40, 0x18, 0x4d, 0x89, 0x52}},
      {ZFILE, {0x18, 0x0d, 0x40, 0x0d}, true,
       {0x2a, 0x18, 0x43, 0x04, 0x18, 0x58, 0x0d, 0x40, 0x18, 0x4d, 0x46, 0x8e, 0x1f, 0x20}},
  };
  for (const Case& c : cases) {
    WireRig r;
    // UseCrc32 picks ZBIN32 or ZBIN as the format letter and the length of the trailer.
    r.wire.UseCrc32 = c.crc32;
    std::copy(c.hdr.begin(), c.hdr.end(), r.wire.TxHdr);
    r.wire.SendBinaryHeader(c.type);
    EXPECT_EQ(sim::Hex(r.Sent()), sim::Hex(c.wire));
    // Each fixed vector is also matched against BinHeader, so the reference builder used by later
    // tests is pinned to known bytes.
    EXPECT_EQ(sim::Hex(c.wire), sim::Hex(BinHeader(c.type, c.hdr, c.crc32)));
  }
}

// ---------------------------------------------------------------- encoder

TEST(ZWireEscaping, EveryByteAloneAfterZeroAndAfterAt) {
  // 512 cases in all, each on a fresh rig with LastSent preset to '@' or to zero, so the CR rule
  // is tried from both states.
  for (int at = 0; at < 2; ++at) {
    for (int v = 0; v < 256; ++v) {
      WireRig r;
      r.wire.LastSent = at ? '@' : 0;
      const uint8_t c = static_cast<uint8_t>(v);
      r.wire.SendEscaped(&c, 1);
      // Flushing pushes the link's output onto the line before Sent reads what end a wrote.
      r.link.LinkFlush();
      const bool escaped = AlwaysEscaped(c) || (at && (c == 0x0D || c == 0x8D));
      const Bytes expect = escaped ? Bytes{ZDLE, uint8_t(c ^ 0x40)} : Bytes{c};
      EXPECT_EQ(r.Sent(), expect) << "byte " << v << " after " << (at ? "'@'" : "0");
      // After an escape, LastSent holds the XORed letter rather than the byte it was given.
      EXPECT_EQ(r.wire.LastSent, expect.back());
    }
  }
}

TEST(ZWireEscaping, AtCarriageReturnRule) {
  struct Case {
    Bytes data;
    Bytes wire;
  };
  const Case cases[] = {
      {B("@\r"), {'@', ZDLE, 'M'}},
      {B("A\r"), {'A', '\r'}},
      {{0xC0, 0x8D}, {0xC0, ZDLE, 0xCD}},   // low seven bits of C0h are '@'
      {{0x40, 0x8D}, {0x40, ZDLE, 0xCD}},
      {B("@\r\r"), {'@', ZDLE, 'M', '\r'}},  // 'M' is the last byte put out
      {{0x10, 0x0D}, {ZDLE, 'P', 0x0D}},
      {{0x98, 0x7F, 0xFF, 0x0D}, {0x98, 0x7F, 0xFF, 0x0D}},
      {B("x@"), B("x@")},
  };
  for (const Case& c : cases) {
    WireRig r;
    r.wire.SendEscaped(c.data.data(), c.data.size());
    r.link.LinkFlush();
    EXPECT_EQ(sim::Hex(r.Sent()), sim::Hex(c.wire)) << sim::Hex(c.data);
  }
}

// Bytes put raw through the link leave LastSent alone, so the '@' sent before the raw ZDLE ZCRCG
// still causes the CR to be escaped.
TEST(ZWireEscaping, LastByteCarriesAcrossCallsAndFrameEnds) {
  WireRig r;
  const uint8_t at = '@', cr = '\r';
  r.wire.SendEscaped(&at, 1);
  r.link.LinkPut(ZDLE);  // raw bytes do not count
  r.link.LinkPut(ZCRCG);
  r.wire.SendEscaped(&cr, 1);
  r.link.LinkFlush();
  EXPECT_EQ(r.Sent(), (Bytes{'@', ZDLE, ZCRCG, ZDLE, 'M'}));

  // A subpacket whose data ends in '@' and whose CRC starts with 0Dh: the
  // CRC byte is escaped although the raw frame end went out in between.
  Bytes data;
  // Searches two-byte printable prefixes followed by '@' for data whose CRC-16 over data plus
  // ZCRCG has 0Dh as its high byte, which is the first trailer byte on the wire; the loop stops at
  // the first hit.
  for (int v = 0x2020; v < 0x7F7F && data.empty(); ++v) {
    const Bytes candidate = {uint8_t(v >> 8), uint8_t(v), '@'};
    if (candidate[1] < 0x20 || candidate[1] > 0x7E) continue;
    if ((RefCrc16(Cat({candidate, {ZCRCG}})) >> 8) == 0x0D) data = candidate;
  }
  ASSERT_FALSE(data.empty());
  WireRig s;
  // Rig s keeps UseCrc32 as constructed, and the search above assumes a CRC-16 trailer.
  s.wire.SendSubpacket(data.data(), data.size(), ZCRCG);
  const Bytes sent = s.Sent();
  ASSERT_GE(sent.size(), 7u);
  // Only the first seven bytes are checked: two data bytes, '@', the raw frame end, and the first
  // CRC byte escaped as ZDLE 'M'.
  EXPECT_EQ(sim::Hex(Bytes(sent.begin(), sent.begin() + 7)),
            sim::Hex(Bytes{data[0], data[1], '@', ZDLE, ZCRCG, ZDLE, 'M'}));
}

TEST(ZWireEscaping, RandomRunsMatchTheByteRule) {
  std::mt19937 rng(7);
  // One rig and one `last` serve all 300 runs, so the escape state must carry across calls exactly
  // as the reference carries it.
  WireRig r;
  uint8_t last = 0;
  Bytes expect;
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 to 699; a fixed seed makes each run repeat the same bytes.
    Bytes data(rng() % 700);
    // Dense in the interesting bytes.
    const uint8_t pool[] = {0x0D, 0x8D, '@', 0xC0, 0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93, 'A', 0x7F};
    for (auto& b : data) b = (rng() % 3 == 0) ? uint8_t(rng()) : pool[rng() % sizeof pool];
    r.wire.SendEscaped(data.data(), data.size());
    Bytes e = RefEscape(data, last);
    expect.insert(expect.end(), e.begin(), e.end());
  }
  r.link.LinkFlush();
  EXPECT_EQ(r.Sent(), expect);
  EXPECT_EQ(r.wire.LastSent, last);
}

// ---------------------------------------------------------------- ZdleRead

TEST(ZWireDecoding, ZdleReadCodes) {
  struct Case {
    Bytes input;
    std::vector<int> results;
  };
  // Plain bytes come back as their value, escaped frame ends as 100h OR the letter (ZDLE 'h' gives
  // 168h), and a bad escape as -1. 'l' and 'm' stand for 7Fh and FFh instead of using the XOR-40h
  // rule. ZDLE is the same byte as CAN, so ZDLE plus four CAN is five in a row and gives 118h;
  // after fewer, the next byte comes back undecoded. A lone ZDLE with nothing after it times out
  // with -2.
  const Case cases[] = {
      {B("A"), {'A'}},
      // Raw flow-control bytes are never data (a sender escapes them): they
      // are passed over, also between ZDLE and the byte it escapes.
      {{XON, XOFF, 'a'}, {'a'}},
      {{0x91, 0x93, ZDLE, XON, 'h'}, {0x168}},
      {{ZDLE, 'Q', ZDLE, 'S'}, {XON, XOFF}},
      {{ZDLE, 'l'}, {0x7F}},
      {{ZDLE, 'm'}, {0xFF}},
      {{ZDLE, 'h', ZDLE, 'i', ZDLE, 'j', ZDLE, 'k'}, {0x168, 0x169, 0x16A, 0x16B}},
      {{ZDLE, 'P', ZDLE, 'X', ZDLE, 0xD0, ZDLE, 'M'}, {0x10, 0x18, 0x90, 0x0D}},
      {{ZDLE, 0x01}, {-1}},  // (01h AND 60h) is not 40h
      {{ZDLE, 'a'}, {-1}},
      {{ZDLE, CAN, CAN, 'x'}, {'x'}},  // returned undecoded
      {{ZDLE, CAN, 'P'}, {'P'}},
      {{ZDLE, CAN, CAN, CAN, CAN}, {0x118}},
      {{ZDLE, CAN, CAN, CAN, CAN, ZDLE, 'A'}, {0x118, 0x01}},
      {{ZDLE}, {-2}},
  };
  for (const Case& c : cases) {
    WireRig r;
    // A one-unit read timeout makes the lone-ZDLE case end at once with -2.
    r.link.ReadTimeout = 1;
    r.Feed(c.input);
    std::vector<int> got;
    // ZdleRead is called exactly as many times as results are expected, so any input beyond that
    // is left unread.
    for (size_t i = 0; i < c.results.size(); ++i) got.push_back(r.wire.ZdleRead());
    EXPECT_EQ(got, c.results) << sim::Hex(c.input);
  }
}

TEST(ZWireDecoding, HexBytesAreLowerCaseOnly) {
  struct Case {
    const char* input;
    int result;
  };
  // Only 0 to 9 and a to f are digits. Upper case and the neighbours of each range (':' after '9',
  // '/' before '0', 'g' after 'f') give -1.
  const Case cases[] = {{"00", 0}, {"9f", 0x9f}, {"a0", 0xa0}, {"ff", 0xff}, {"Ff", -1},
                        {"0A", -1}, {":0", -1},  {"g0", -1},  {"/0", -1}};
  for (const Case& c : cases) {
    WireRig r;
    r.Feed(B(c.input));
    EXPECT_EQ(r.wire.ReadHexByte(), c.result) << c.input;
  }
  WireRig r;  // XON/XOFF skipped, parity dropped
  // B1h with its eighth bit dropped is '1', and 91h is XON with the eighth bit set, so it is
  // skipped; the two digits make 12h.
  r.Feed({XON, 0xB1, XOFF, 0x91, '2'});
  EXPECT_EQ(r.wire.ReadHexByte(), 0x12);
}

// ---------------------------------------------------------------- search

struct HeaderCase {
  const char* name;
  Bytes input;
  int result;
};

// Every case is followed by a 'Z', so the test can check that the search consumed CR LF and
// nothing beyond it.
TEST(ZWireSearch, ReadsEveryFormat) {
  const Bytes hdr = {0x10, 0x20, 0x30, 0x40};
  const Bytes hex = HexHeader(ZRPOS, hdr);
  const Bytes lettered = HexHeader(ZRPOS, {0xab, 0xcd, 0xef, 0x01});
  // "parity pads" uses AAh ('*' with the eighth bit set) and 98h (ZDLE with it) before 'B' and the
  // hex body taken from index 4 onward.
  const HeaderCase cases[] = {
      {"hex", HexHeader(ZRPOS, hdr), ZRPOS},
      {"hex with XON", Cat({HexHeader(ZRPOS, hdr), {XON}}), ZRPOS},
      {"bin16", BinHeader(ZRPOS, hdr, false), ZRPOS},
      {"bin32", BinHeader(ZRPOS, hdr, true), ZRPOS},
      {"garbage first", Cat({B("junk\r\n"), BinHeader(ZRPOS, hdr, true)}), ZRPOS},
      {"many pads", Cat({B("*****"), BinHeader(ZRPOS, hdr, false)}), ZRPOS},
      {"parity pads", Cat({{0xAA, 0xAA, 0x98}, B("B"), Bytes(hex.begin() + 4, hex.end())}), ZRPOS},
      {"lower-case hex letters", lettered, ZRPOS},
      {"upper-case hex letters", Upper(lettered), -1},
      {"bad hex crc", B("**\x18" "B0910203040784d\r\n"), -1},
      {"bad hex type", B("**\x18" "Bx910203040784c\r\n"), -1},
  };
  // Whole, and a byte at a time on a slow line.
  for (uint32_t rate : {0u, 1000u}) {
    for (const HeaderCase& c : cases) {
      WireRig r(19200, rate);
      // UseCrc32 starts true so that the bin16 case also shows that a ZBIN header is read with
      // CRC-16.
      r.wire.UseCrc32 = true;
      r.Feed(c.input);
      r.Feed(B("Z"));
      EXPECT_EQ(r.wire.ReceiveHeader(), c.result) << c.name << " at " << rate;
      // The lettered header carries a different position, so it is left out of the position check.
      if (c.result == ZRPOS && c.input != lettered) {
        // RxPos is the four header bytes read low byte first: 10h 20h 30h 40h give 40302010h.
        EXPECT_EQ(r.wire.RxPos, 0x40302010) << c.name;
        EXPECT_EQ(r.wire.RxType, ZRPOS) << c.name;
        // The CR LF (and nothing more) was swallowed after a hex header.
        if (c.input.back() == '\n') {
          // Only inputs ending in LF are checked, so "hex with XON" is skipped here.
          EXPECT_EQ(r.wire.LinkReadNoXon(), 'Z') << c.name;
        }
      }
    }
  }
}

TEST(ZWireSearch, FormatLetterSetsCrcMode) {
  const Bytes hdr = {1, 2, 3, 4};
  for (bool start : {false, true}) {
    WireRig r;
    r.wire.UseCrc32 = start;
    // Three headers in one feed: ZBIN32 sets CRC-32, a hex header keeps whatever mode was set, and
    // ZBIN clears it. Both starting values are tried.
    r.Feed(Cat({BinHeader(ZACK, hdr, true), HexHeader(ZACK, hdr), BinHeader(ZACK, hdr, false)}));
    EXPECT_EQ(r.wire.ReceiveHeader(), ZACK);
    EXPECT_TRUE(r.wire.UseCrc32);
    EXPECT_EQ(r.wire.ReceiveHeader(), ZACK);
    EXPECT_TRUE(r.wire.UseCrc32);  // hex leaves it alone
    EXPECT_EQ(r.wire.ReceiveHeader(), ZACK);
    EXPECT_FALSE(r.wire.UseCrc32);
  }
}

TEST(ZWireSearch, HeaderErrorsAndMessages) {
  // Upper-case digits in the data: "Header data timeout".
  {
    WireRig r;
    r.Feed(Upper(HexHeader(ZRPOS, {0xab, 0xcd, 0xef, 0x01})));
    EXPECT_EQ(r.wire.ReceiveHeader(), -1);
    EXPECT_TRUE(r.rig.op.HasError("Header data timeout", ""));
  }
  // A bad hex CRC is silent.
  {
    WireRig r;
    r.Feed(B("**\x18" "B0910203040784d\r\n"));
    EXPECT_EQ(r.wire.ReceiveHeader(), -1);
    EXPECT_TRUE(r.rig.op.Lines().empty());
  }
  // Binary CRC errors name the receiver's RxPos or the sender's TxPos.
  for (bool receiver : {false, true}) {
    for (bool crc32 : {false, true}) {
      WireRig r;
      r.wire.IsReceiver = receiver;
      r.wire.RxPos = 111;
      r.wire.TxPos = 222;
      Bytes h = BinHeader(ZRPOS, {5, 6, 7, 8}, crc32);
      // Index 5 is the second header byte (6 becomes 7). The bytes before it never need escaping,
      // so only the CRC check can fail.
      h[5] ^= 0x01;
      r.Feed(h);
      EXPECT_EQ(r.wire.ReceiveHeader(), -1);
      // A receiver's message carries RxPos and a sender's carries TxPos; here those are 111 and
      // 222.
      EXPECT_TRUE(r.rig.op.HasError("Header CRC error", receiver ? "111" : "222")) << r.rig.op.Transcript();
    }
  }
  // A frame end in place of the last CRC-16 byte enters the CRC as its letter.
  {
    WireRig r;
    Bytes h = BinHeader(ZRPOS, {5, 6, 7, 8}, false);
    // Dropping the final byte and adding ZDLE ZCRCW puts a frame end where the last CRC-16 byte
    // belongs; its letter is then checked as that byte and fails.
    h.pop_back();
    r.Feed(Cat({h, {ZDLE, ZCRCW}}));
    EXPECT_EQ(r.wire.ReceiveHeader(), -1);
    EXPECT_TRUE(r.rig.op.HasError("Header CRC error"));
  }
  // A frame end inside the data ends the header; RxPos from what came.
  {
    WireRig r;
    r.Feed({ZPAD, ZDLE, ZBIN, ZRPOS, 0x01, 0x02, ZDLE, ZCRCG});
    // 169h is 100h OR ZCRCG, the frame end that cut the header short; RxPos comes from the two
    // bytes received, low byte first.
    EXPECT_EQ(r.wire.ReceiveHeader(), 0x169);
    EXPECT_EQ(r.wire.RxPos, 0x0201);
  }
  // A hex digit that never comes: "Header data timeout" with -2.
  {
    WireRig r;
    r.link.ReadTimeout = 1;
    // The hex header stops after the type and one data byte, so the next digit read times out.
    r.Feed(B("**\x18" "B0910"));
    EXPECT_EQ(r.wire.ReceiveHeader(), -2);
    EXPECT_TRUE(r.rig.op.HasError("Header data timeout", ""));
  }
}

TEST(ZWireSearch, StrayByteBudgetIsLineSpeed) {
  const Bytes header = BinHeader(ZACK, {0, 0, 0, 0}, false);
  // At line speed 1200, 1199 stray bytes still let the header through, and 1200 use up the budget.
  for (size_t strays : {1199u, 1200u}) {
    WireRig r(1200);
    r.Feed(Cat({Bytes(strays, 'x'), header}));
    EXPECT_EQ(r.wire.ReceiveHeader(), strays < 1200 ? ZACK : -1) << strays;
  }
  // Bytes after '*' that are no ZDLE count too.
  WireRig r(10);
  Bytes noise;
  // Five 'q' after pads plus five 'z' make ten strays, the whole budget at speed 10.
  for (int i = 0; i < 5; ++i) noise = Cat({noise, B("*q")});
  r.Feed(Cat({noise, B("zzzzz"), header}));
  EXPECT_EQ(r.wire.ReceiveHeader(), -1);
}

TEST(ZWireSearch, CancelCount) {
  const Bytes header = BinHeader(ZACK, {0, 0, 0, 0}, false);
  struct Case {
    const char* name;
    Bytes input;
    int result;
  };
  // Cases that end without a header or five CAN give -2 once input runs dry. "CAN then k" gives
  // -1, because CAN is also ZDLE, so 'k' reads as a frame end.
  const Case cases[] = {
      {"five CAN", Bytes(5, CAN), ZCAN},
      // Only a real CAN counts: 98h is what stale file data is full of.
      {"98h is no CAN", Bytes(5, 0x98), -2},
      {"98h then k is no frame end", Cat({{0x98, 'k'}, header}), ZACK},
      {"98h 6Bh among stale data", Cat({B("data"), {0x98, 0x6B, 0x98, 0x98, 0x6B}, B("more"), header}), ZACK},
      {"8-bit byte after CAN is no CAN", {CAN, 0x98, CAN, 0x98, CAN}, -2},
      {"four CAN then header", Cat({Bytes(4, CAN), header}), ZACK},
      {"CAN then k", {CAN, 'k'}, -1},
      {"a stray keeps the count", Cat({Bytes(4, CAN), B("x"), {CAN}}), ZCAN},
      {"a pad resets the count", Cat({Bytes(4, CAN), B("*x"), Bytes(4, CAN), header}), ZACK},
      {"after pad and ZDLE", Cat({B("*"), {ZDLE}, Bytes(5, CAN)}), ZCAN},
  };
  for (const Case& c : cases) {
    WireRig r;
    r.Feed(c.input);
    EXPECT_EQ(r.wire.ReceiveHeader(), c.result) << c.name;
  }
}

// The end of a ZCRCW subpacket met in the search is told apart: its sender
// waits for an answer. An escape just before it does not hide it.
TEST(ZWireSearch, EndOfAZcrcwSubpacketIsToldApart) {
  struct Case {
    const char* name;
    Bytes input;
    bool zcrcw;
  };
  const Case cases[] = {
      {"ZDLE k", {'d', 'a', ZDLE, 'k', 1, 2, 3, 4}, true},
      {"escape, then ZDLE k", {ZDLE, 0x58, ZDLE, 'k', 1, 2, 3, 4}, true},
      {"two escapes, then ZDLE k", {ZDLE, 0x58, ZDLE, 0x51, ZDLE, 'k', 1, 2}, true},
      {"98h k", {0x98, 'k', 1, 2}, false},
      {"ZDLE h", {ZDLE, 'h', 1, 2}, false},
  };
  // ZDLE 'k' sets SawZcrcw even after escaped bytes. 98h 'k' does not, since only a real ZDLE
  // counts, and neither does ZDLE 'h'. Only the ZCRCW cases check the -1 result.
  for (const Case& c : cases) {
    WireRig r;
    r.link.ReadTimeout = 1;
    r.Feed(c.input);
    const int got = r.wire.ReceiveHeader();
    EXPECT_EQ(r.wire.SawZcrcw, c.zcrcw) << c.name;
    if (c.zcrcw) {
      EXPECT_EQ(got, -1) << c.name;
    }
  }
}

TEST(ZWireSearch, CanThenSilenceWaitsTwentySecondsMore) {
  WireRig r;
  r.Feed({CAN});
  const int64_t start = r.world.ElapsedUs();
  // After a single CAN and no more input, between 22 and 23 seconds of virtual time pass before
  // the search gives up with -2.
  EXPECT_EQ(r.wire.ReceiveHeader(), -2);
  const int64_t waited = r.world.ElapsedUs() - start;
  EXPECT_GE(waited, sim::Seconds(22));
  EXPECT_LE(waited, sim::Seconds(23));
}

TEST(ZWireSearch, CanThenLateHeaderIsRead) {
  WireRig r;
  r.Feed({CAN});
  int result = 0;
  // The header leaves the peer 10 s later: within the 20-second wait.
  ASSERT_TRUE(r.world.Run({[&] { result = r.wire.ReceiveHeader(); },
                           [&] {
                             r.world.SleepUs(sim::Seconds(10));
                             r.Feed(BinHeader(ZACK, {0, 0, 0, 0}, false));
                           }}));
  EXPECT_EQ(result, ZACK);
}

TEST(ZWireSearch, CarrierLossEndsTheSearch) {
  WireRig r;
  r.Feed(B("xx"));
  // The peer hangs up with two stray bytes still on the line, and the search returns -3 rather
  // than waiting for a timeout.
  r.line.b.HangUp();
  EXPECT_EQ(r.wire.ReceiveHeader(), -3);
}

// ---------------------------------------------------------------- subpackets

TEST(ZWireSubpackets, GoldenCrc16AndCrc32) {
  for (bool crc32 : {false, true}) {
    for (uint8_t end : {ZCRCE, ZCRCG, ZCRCQ, ZCRCW}) {
      WireRig r;
      r.wire.UseCrc32 = crc32;
      // The data holds '@' followed by CR, so the CR is escaped, along with ZDLE and XON bytes,
      // which are always escaped. All four end letters are tried with both CRC kinds.
      const Bytes data = B("ab@\r\x18\x11" "cd");
      r.wire.SendSubpacket(data.data(), data.size(), end);
      uint8_t last = 0;
      EXPECT_EQ(sim::Hex(r.Sent(), 0, 200), sim::Hex(RefSubpacket(data, end, crc32, last), 0, 200));
    }
  }
}

TEST(ZWireSubpackets, RandomRoundTrip) {
  std::mt19937 rng(12345);
  sim::World world;
  sim::LineOptions o;
  o.outputCapacity = 1 << 24;
  sim::LinePair line = world.MakeLine(o);
  // Both ends get their own rig, link and wire on one line; the sender writes a whole subpacket
  // before the receiver reads, so no concurrent run is needed.
  sim::ProtocolRig ra(world, line.a), rb(world, line.b);
  ZLink la(ra.io, ra.op), lb(rb.io, rb.op);
  ZWire tx(la, ra.op, 19200), rx(lb, rb.op, 19200);
  std::vector<uint8_t> buffer(kZBufferSize);
  const uint8_t ends[] = {ZCRCE, ZCRCG, ZCRCQ, ZCRCW};
  for (int i = 0; i < 1000; ++i) {
    const bool crc32 = i % 2 == 1;
    tx.UseCrc32 = rx.UseCrc32 = crc32;
    // The first ten rounds use lengths 0 to 9. After that, the modulus kZBufferSize+1 allows a
    // subpacket that fills the buffer exactly.
    Bytes data(i < 10 ? i : rng() % (kZBufferSize + 1));
    const int flavour = i % 4;  // random, all specials, text with CR, sparse
    for (auto& b : data) {
      switch (flavour) {
        case 0: b = uint8_t(rng()); break;
        case 1: b = "\x10\x11\x13\x18\x90\x91\x93\x0d\x8d@\xc0"[rng() % 11]; break;
        case 2: b = "@\r\nA\x18"[rng() % 5]; break;
        default: b = rng() % 50 == 0 ? uint8_t(ZDLE) : uint8_t('a' + rng() % 26); break;
      }
    }
    const uint8_t end = ends[rng() % 4];
    tx.SendSubpacket(data.data(), data.size(), end);
    const int result = rx.ReceiveSubpacket(buffer.data(), buffer.size());
    // A good subpacket returns 100h OR its end letter.
    ASSERT_EQ(result, 0x100 | end) << "round " << i;
    ASSERT_EQ(rx.RxCount, data.size()) << "round " << i;
    ASSERT_TRUE(std::equal(data.begin(), data.end(), buffer.begin())) << "round " << i;
    if (end == ZCRCW) {
      // The XON after a ZCRCW is left unread by ReceiveSubpacket, so it is taken here; otherwise
      // the next round would begin with it.
      ASSERT_EQ(lb.LinkGet(), XON);
    }
  }
  // Nothing is left over after all rounds, and the receiver reported no error lines.
  EXPECT_EQ(lb.Buffered(), 0u);
  EXPECT_TRUE(rb.op.Lines().empty()) << rb.op.Transcript();
}

// The same subpacket whole, a byte at a time, and followed by garbage.
TEST(ZWireSubpackets, EveryChunkingGivesTheSameAnswer) {
  for (bool crc32 : {false, true}) {
    uint8_t last = 0;
    Bytes data = sim::RandomBytes(3000, 9);
    // Every 37th byte is set to ZDLE, so escapes fall at varied places within each chunk.
    for (size_t i = 0; i < data.size(); i += 37) data[i] = ZDLE;
    const Bytes packet = RefSubpacket(data, ZCRCQ, crc32, last);
    struct Feed {
      const char* name;
      uint32_t bytesPerSecond;
      Bytes tail;
    };
    const Feed feeds[] = {{"whole", 0, {}},
                          {"byte at a time", 2000, {}},
                          {"garbage after", 0, B("\x18\x18garbage**")}};
    for (const Feed& f : feeds) {
      WireRig r(19200, f.bytesPerSecond);
      r.wire.UseCrc32 = crc32;
      r.Feed(Cat({packet, f.tail}));
      std::vector<uint8_t> buffer(kZBufferSize);
      EXPECT_EQ(r.wire.ReceiveSubpacket(buffer.data(), buffer.size()), GOTCRCQ) << f.name;
      EXPECT_EQ(r.wire.RxCount, data.size()) << f.name;
      EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin())) << f.name;
    }
  }
}

TEST(ZWireSubpackets, LengthLimit) {
  for (bool crc32 : {false, true}) {
    for (size_t n : {32u, 33u}) {
      WireRig r;
      r.wire.UseCrc32 = crc32;
      uint8_t last = 0;
      r.Feed(RefSubpacket(Bytes(n, 'a'), ZCRCW, crc32, last));
      uint8_t buffer[40];
      // The 40-byte buffer is filled with 55h, and the limit passed is 32, so any byte stored at
      // index 32 would show.
      std::memset(buffer, 0x55, sizeof buffer);
      const int result = r.wire.ReceiveSubpacket(buffer, 32);
      EXPECT_EQ(result, n == 32 ? GOTCRCW : -1);
      // RxCount stops at 32 in both cases: the 33rd byte is refused, not stored.
      EXPECT_EQ(r.wire.RxCount, 32);
      EXPECT_EQ(r.rig.op.HasError("Long data packet", ""), n == 33);
      EXPECT_EQ(buffer[32], 0x55);  // nothing stored past the maximum
    }
  }
}

TEST(ZWireSubpackets, EmptySubpacketCoversOnlyTheLetter) {
  for (bool crc32 : {false, true}) {
    WireRig r;
    r.wire.UseCrc32 = crc32;
    uint8_t last = 0;
    // An empty subpacket's CRC covers only the end letter, and RxCount stays zero.
    r.Feed(RefSubpacket({}, ZCRCW, crc32, last));
    uint8_t buffer[8];
    EXPECT_EQ(r.wire.ReceiveSubpacket(buffer, sizeof buffer), GOTCRCW);
    EXPECT_EQ(r.wire.RxCount, 0);
  }
}

TEST(ZWireSubpackets, FrameEndInPlaceOfCrcRestartsTheTrailer) {
  for (bool crc32 : {false, true}) {
    WireRig r;
    r.wire.UseCrc32 = crc32;
    // The CRC covers "abc", the first end letter 'i' and the second 'k'. The first frame end stays
    // inside the CRC, and the trailer is read after the second one.
    const Bytes covered = B("abcik");  // data, the first letter, the second
    Bytes trailer;
    if (crc32) {
      const uint32_t c = RefCrc32(covered);
      trailer = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
    } else {
      const uint16_t c = RefCrc16(covered);
      trailer = {uint8_t(c >> 8), uint8_t(c)};
    }
    uint8_t last = 0;
    r.Feed(Cat({B("abc"), {ZDLE, ZCRCG, ZDLE, ZCRCW}, RefEscape(trailer, last)}));
    uint8_t buffer[16];
    EXPECT_EQ(r.wire.ReceiveSubpacket(buffer, sizeof buffer), GOTCRCW);
    // Only the three data bytes count; neither letter is stored.
    EXPECT_EQ(r.wire.RxCount, 3);
  }
}

TEST(ZWireSubpackets, Failures) {
  // CRC error: message with RxPos, -1, input kept.
  for (bool crc32 : {false, true}) {
    WireRig r;
    r.wire.UseCrc32 = crc32;
    r.wire.RxPos = 4096;
    uint8_t last = 0;
    Bytes p = RefSubpacket(B("hello"), ZCRCG, crc32, last);
    // Byte 1 is the escaped-free 'e' of "hello", which becomes 'd', so only the CRC fails.
    p[1] ^= 0x01;
    r.Feed(Cat({p, B("next")}));
    uint8_t buffer[16];
    EXPECT_EQ(r.wire.ReceiveSubpacket(buffer, sizeof buffer), -1);
    EXPECT_EQ(r.wire.RxCount, 5);
    EXPECT_TRUE(r.rig.op.HasError("Data CRC error", "4096"));
    // 'n' is the first byte of "next", so the reader stopped right after the trailer.
    EXPECT_EQ(r.link.LinkGet(), 'n');
  }
  // Bad escape: -1, no message; the rest of the subpacket is dropped, but
  // not the header already behind it (no purge).
  {
    WireRig r;
    // ZDLE 01h is a bad escape after 'a'. 'b' and 'c' are dropped up to the pad, and ZPAD ZPAD
    // ZDLE 'B' stay buffered for the next header search.
    r.Feed({'a', ZDLE, 0x01, 'b', 'c', ZPAD, ZPAD, ZDLE, 'B'});
    const int purges = r.line.a.PurgeInputCount();
    uint8_t buffer[16];
    EXPECT_EQ(r.wire.ReceiveSubpacket(buffer, sizeof buffer), -1);
    EXPECT_EQ(r.line.a.PurgeInputCount(), purges);
    EXPECT_EQ(r.link.Buffered(), 4u);
    EXPECT_EQ(r.link.LinkGet(), ZPAD);
    EXPECT_TRUE(r.rig.op.Lines().empty());
    // Only the 'a' before the bad escape was stored.
    EXPECT_EQ(r.wire.RxCount, 1);
  }
  // Five CAN: ZCAN.
  {
    WireRig r;
    r.Feed({'a', 'b', CAN, CAN, CAN, CAN, CAN});
    uint8_t buffer[16];
    // Five CAN in a row end the subpacket with ZCAN even in the middle of data.
    EXPECT_EQ(r.wire.ReceiveSubpacket(buffer, sizeof buffer), ZCAN);
  }
  // Timeout.
  {
    WireRig r;
    r.link.ReadTimeout = 1;
    r.Feed({'a'});
    uint8_t buffer[16];
    // Input stops after one data byte, so the short timeout gives -2.
    EXPECT_EQ(r.wire.ReceiveSubpacket(buffer, sizeof buffer), -2);
  }
  // Carrier loss: -3.
  {
    WireRig r;
    r.Feed({'a'});
    r.line.b.HangUp();
    uint8_t buffer[16];
    // The hang-up with data still pending gives -3.
    EXPECT_EQ(r.wire.ReceiveSubpacket(buffer, sizeof buffer), -3);
  }
}

TEST(ZWireAttention, PausesBreaksAndBytes) {
  WireRig r;
  uint8_t attn[kAttnMax + 1] = {};
  // ATTNPSE and ATTNBRK are acted on and never sent; the other bytes go out in order, and the zero
  // after them ends the string.
  const Bytes a = {0x03, ATTNPSE, 0x04, ATTNBRK, 0x05};
  std::copy(a.begin(), a.end(), attn);
  const int64_t start = r.world.ElapsedUs();
  r.wire.SendAttention(attn);
  EXPECT_EQ(r.Sent(), (Bytes{0x03, 0x04, 0x05}));
  EXPECT_EQ(r.line.a.BreakCount(), 1);
  // Two seconds of pause (no input came) and four tenths of break.
  EXPECT_GE(r.world.ElapsedUs() - start, sim::Seconds(2.3));
  // At most 32 bytes go out, even without a terminating zero.
  WireRig s;
  uint8_t full[kAttnMax + 1];
  // kAttnMax+1 bytes of 'a' with no zero in them: only kAttnMax are sent.
  std::memset(full, 'a', sizeof full);
  s.wire.SendAttention(full);
  EXPECT_EQ(s.Sent().size(), kAttnMax);
}

}  // namespace
}  // namespace vn
