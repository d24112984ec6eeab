// What the Xmodem/Ymodem sender and receiver share on the line: the control
// characters, block framing, the check bytes, the cancel sequence, draining
// and the operator's Escape. Framing is split into pure functions (the lead
// bytes and the check bytes) so that the exact wire bytes can be tested.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/operator.h"
#include "link/timed_io.h"

namespace vn::xy {

// Errors in a row (timeouts, NAKs, damaged blocks) after which a block
// protocol transfer gives up.
inline constexpr int kErrorLimit = 10;
inline constexpr uint8_t kSoh = 0x01;
inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEot = 0x04;
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kNak = 0x15;
inline constexpr uint8_t kCan = 0x18;

inline constexpr size_t kSmallBlock = 128;
inline constexpr size_t kLargeBlock = 1024;

// SOH or STX by size, the block number's low byte and its complement.
std::array<uint8_t, 3> BlockLead(size_t blockSize, uint16_t blockNumber);

struct BlockCheck {
  std::array<uint8_t, 2> bytes{};
  size_t count = 0;  // 2 for CRC-16 (high byte first), 1 for the checksum
};
BlockCheck ComputeCheck(const uint8_t* data, size_t size, bool crc);
uint8_t Checksum(const uint8_t* data, size_t size);

// The whole block as it goes on the wire (for tests and the fuzz target).
std::string FrameBlock(const uint8_t* data, size_t size, uint16_t blockNumber, bool crc);

// Sends one block: lead bytes one at a time, the data as one block write,
// then (when `purgeBeforeCheck`) the input purged, then the check bytes.
void SendFramedBlock(TimedIo& io, const uint8_t* data, size_t size, uint16_t blockNumber, bool crc,
                     bool purgeBeforeCheck);

// True when the operator has cancelled: Escape waiting at the console now, or
// read earlier by any wait of the line (SIGINT and SIGTERM come as Escape).
// Other keys are consumed. Latched: once true it stays true for the session.
bool EscapePressed(Operator& op);

// Until the line's output has drained, the carrier is gone, the operator
// cancelled, or nothing drained for TimedIo's stall limit (the line is then
// given up and Carrier() is false).
void WaitOutputDrained(TimedIo& io);

// Reads until the line has been quiet for a tenth of a second; at most
// DrainLimitTenths() in all, and not at all after a cancel.
void DrainLine(TimedIo& io);
uint16_t DrainLimitTenths(uint32_t lineSpeed);

// CAN, one second, CAN, and then up to a second for the second CAN to leave
// before anything can purge it.
void SendCancel(TimedIo& io);

std::string Decimal(int64_t value);

}  // namespace vn::xy
