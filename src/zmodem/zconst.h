// Zmodem protocol constants, with the names and values of the published
// ZMODEM description, and the result codes that the readers of this
// subsystem hand up. Frame types double as result codes: a reader returns
// the frame type that decided the outcome, or one of the negative codes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vn {

// Control characters.
inline constexpr uint8_t XON = 0x11;
inline constexpr uint8_t XOFF = 0x13;
inline constexpr uint8_t CAN = 0x18;
inline constexpr uint8_t BS = 0x08;

// Framing characters.
inline constexpr uint8_t ZPAD = '*';    // 2Ah, starts a header
inline constexpr uint8_t ZDLE = 0x18;   // escape character, same value as CAN
inline constexpr uint8_t ZDLEE = 0x58;  // escaped ZDLE
inline constexpr uint8_t ZBIN = 'A';    // binary header, CRC-16
inline constexpr uint8_t ZHEX = 'B';    // hex header, CRC-16
inline constexpr uint8_t ZBIN32 = 'C';  // binary header, CRC-32

// Frame-end letters of a data subpacket.
inline constexpr uint8_t ZCRCE = 'h';  // frame ends, a header follows
inline constexpr uint8_t ZCRCG = 'i';  // frame continues nonstop
inline constexpr uint8_t ZCRCQ = 'j';  // frame continues, ZACK expected
inline constexpr uint8_t ZCRCW = 'k';  // ZACK expected, frame ends
inline constexpr uint8_t ZRUB0 = 'l';  // ZDLE 'l' reads as 7Fh
inline constexpr uint8_t ZRUB1 = 'm';  // ZDLE 'm' reads as FFh

// Frame types.
inline constexpr int ZRQINIT = 0;
inline constexpr int ZRINIT = 1;
inline constexpr int ZSINIT = 2;
inline constexpr int ZACK = 3;
inline constexpr int ZFILE = 4;
inline constexpr int ZSKIP = 5;
inline constexpr int ZNAK = 6;
inline constexpr int ZABORT = 7;
inline constexpr int ZFIN = 8;
inline constexpr int ZRPOS = 9;
inline constexpr int ZDATA = 10;
inline constexpr int ZEOF = 11;
inline constexpr int ZFERR = 12;
inline constexpr int ZCRC = 13;
inline constexpr int ZCHALLENGE = 14;
inline constexpr int ZCOMPL = 15;
inline constexpr int ZCAN = 16;
inline constexpr int ZFREECNT = 17;
inline constexpr int ZCOMMAND = 18;
inline constexpr int ZSTDERR = 19;

// Header data bytes: a position is ZP0 (least significant) to ZP3; flags
// are ZF3 (byte 0) to ZF0 (byte 3).
inline constexpr int ZP0 = 0;
inline constexpr int ZP1 = 1;
inline constexpr int ZP2 = 2;
inline constexpr int ZP3 = 3;
inline constexpr int ZF3 = 0;
inline constexpr int ZF2 = 1;
inline constexpr int ZF1 = 2;
inline constexpr int ZF0 = 3;

// ZRINIT capability flags in ZF0.
inline constexpr uint8_t CANFDX = 0x01;
inline constexpr uint8_t CANOVIO = 0x02;
inline constexpr uint8_t CANBRK = 0x04;
inline constexpr uint8_t CANCRY = 0x08;
inline constexpr uint8_t CANLZW = 0x10;
inline constexpr uint8_t CANFC32 = 0x20;
inline constexpr uint8_t ESCCTL = 0x40;
inline constexpr uint8_t ESC8 = 0x80;

// ZSINIT flags in ZF0.
inline constexpr uint8_t TESCCTL = 0x40;
inline constexpr uint8_t TESC8 = 0x80;

// ZFILE options: ZF0 conversion, ZF1 management, ZF2 transport.
inline constexpr uint8_t ZCBIN = 1;
inline constexpr uint8_t ZCNL = 2;
inline constexpr uint8_t ZCRESUM = 3;
inline constexpr uint8_t ZMNEWL = 1;
inline constexpr uint8_t ZMCRC = 2;
inline constexpr uint8_t ZMAPND = 3;
inline constexpr uint8_t ZMCLOB = 4;
inline constexpr uint8_t ZMNEW = 5;
inline constexpr uint8_t ZMDIFF = 6;
inline constexpr uint8_t ZMPROT = 7;
inline constexpr uint8_t ZMSKNOLOC = 0x80;
inline constexpr uint8_t ZTLZW = 1;
inline constexpr uint8_t ZTCRYPT = 2;
inline constexpr uint8_t ZTRLE = 3;

// Attention string special bytes.
inline constexpr uint8_t ATTNPSE = 0xDE;  // pause: wait up to 2 s for input
inline constexpr uint8_t ATTNBRK = 0xDD;  // send a break

// Result codes of the readers besides bytes 0..255 and frame types.
inline constexpr int kZError = -1;    // bad escape, bad hex digit, CRC, stray budget
inline constexpr int kZTimeout = -2;  // from the link
inline constexpr int kZAborted = -3;  // carrier lost or operator abort
// ZdleRead: ZDLE followed by a frame-end letter is 100h plus the letter.
inline constexpr int kGotFrameEnd = 0x100;
inline constexpr int GOTCRCE = kGotFrameEnd | ZCRCE;  // 168h
inline constexpr int GOTCRCG = kGotFrameEnd | ZCRCG;  // 169h
inline constexpr int GOTCRCQ = kGotFrameEnd | ZCRCQ;  // 16Ah
inline constexpr int GOTCRCW = kGotFrameEnd | ZCRCW;  // 16Bh
// ZdleRead: five CAN bytes in a row.
inline constexpr int GOTCAN = kGotFrameEnd | CAN;  // 118h

// Largest data subpacket the sender sends, and the data buffer of a call.
inline constexpr uint16_t kMaxBlockLen = 1024;
inline constexpr size_t kZBufferSize = 8192;
// The largest file: wire positions are 32-bit unsigned (4 GiB - 1).
inline constexpr int64_t kZLargestFile = 0xFFFFFFFF;
// The attention string: at most 32 bytes plus a terminating zero.
inline constexpr size_t kAttnMax = 32;

}  // namespace vn
