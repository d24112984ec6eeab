// The serial port as the program sees it: the operations of a FOSSIL driver
// that the host has already opened. Nothing here opens, configures or closes
// the line; the Linux stand-in lives in platform/, the simulated line in
// tests/support/. Every call refers to the session's one port.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vn {

// Status word bits; no other bit is ever tested.
inline constexpr uint16_t kStatusInputWaiting = 0x0100;
inline constexpr uint16_t kStatusOutputRoom = 0x2000;
inline constexpr uint16_t kStatusOutputEmpty = 0x4000;
inline constexpr uint16_t kStatusCarrier = 0x0080;

// Flow-control masks in use (bit 0 obey XON/XOFF, bit 1 CTS/RTS, bit 3 send
// XON/XOFF; the Zmodem masks also set bits 4 to 7).
inline constexpr uint8_t kFlowNone = 0x00;
inline constexpr uint8_t kFlowCtsOnly = 0xF2;
inline constexpr uint8_t kFlowCtsXonXoff = 0xF3;
inline constexpr uint8_t kFlowCtsSendXoff = 0xFA;

// The one thing the console does to the line: Alt-H hangs it up. The status
// window holds only this, not the whole port.
class LineHangUp {
 public:
  virtual ~LineHangUp() = default;
  // PortSetDtr with AL = 0: hang up. Raising DTR is never used.
  virtual void LowerDtr() = 0;
};

class Port : public LineHangUp {
 public:
  // PortStatus: bits above.
  virtual uint16_t Status() = 0;
  // PortReceiveWait: only called after Status() showed input waiting.
  virtual uint8_t ReceiveWait() = 0;
  // PortSendNoWait: only called after Status() showed room.
  virtual void SendNoWait(uint8_t byte) = 0;
  // PortReadBlock: bytes moved, 0 when none; never waits.
  virtual size_t ReadBlock(uint8_t* buffer, size_t maximum) = 0;
  // PortWriteBlock: bytes accepted, possibly fewer than offered; never waits.
  virtual size_t WriteBlock(const uint8_t* buffer, size_t count) = 0;
  virtual void PurgeOutput() = 0;
  virtual void PurgeInput() = 0;
  // PortFlowControl: the mask replaces the previous one.
  virtual void FlowControl(uint8_t mask) = 0;
  // PortBreak: true starts the break, false ends it.
  virtual void Break(bool on) = 0;
};

}  // namespace vn
