#include "xymodem/xy_line.h"

#include "link/crc.h"

namespace vn::xy {

std::array<uint8_t, 3> BlockLead(size_t blockSize, uint16_t blockNumber) {
  uint8_t number = static_cast<uint8_t>(blockNumber & 0xFF);
  return {blockSize == kLargeBlock ? kStx : kSoh, number, static_cast<uint8_t>(~number)};
}

uint8_t Checksum(const uint8_t* data, size_t size) {
  uint8_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

BlockCheck ComputeCheck(const uint8_t* data, size_t size, bool crc) {
  BlockCheck check;
  if (crc) {
    uint16_t value = Crc16Update(0, data, size);
    check.bytes = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
    check.count = 2;
  } else {
    check.bytes[0] = Checksum(data, size);
    check.count = 1;
  }
  return check;
}

std::string FrameBlock(const uint8_t* data, size_t size, uint16_t blockNumber, bool crc) {
  std::string wire;
  for (uint8_t b : BlockLead(size, blockNumber)) wire.push_back(static_cast<char>(b));
  wire.append(reinterpret_cast<const char*>(data), size);
  BlockCheck check = ComputeCheck(data, size, crc);
  for (size_t i = 0; i < check.count; ++i) wire.push_back(static_cast<char>(check.bytes[i]));
  return wire;
}

void SendFramedBlock(TimedIo& io, const uint8_t* data, size_t size, uint16_t blockNumber, bool crc,
                     bool purgeBeforeCheck) {
  for (uint8_t b : BlockLead(size, blockNumber)) io.SendByteWhenReady(b);
  io.SendBlock(data, size);
  if (purgeBeforeCheck) io.port().PurgeInput();
  BlockCheck check = ComputeCheck(data, size, crc);
  for (size_t i = 0; i < check.count; ++i) io.SendByteWhenReady(check.bytes[i]);
}

bool EscapePressed(Operator& op) {
  bool escape = false;
  while (op.KeyWaiting())
    if (op.ReadConsoleKey() == kKeyEscape) escape = true;
  return escape;
}

void WaitOutputDrained(TimedIo& io) {
  for (;;) {
    uint16_t status = io.port().Status();
    if ((status & kStatusOutputEmpty) || !(status & kStatusCarrier)) return;
    // The line cannot signal "drained"; the peer's answer to what we sent
    // is the usual sign that it was taken, so an arriving byte wakes us too.
    WaitSet what;
    what.lineOutput = true;
    what.lineInput = true;
    io.clock().Idle(1, what);
  }
}

void DrainLine(TimedIo& io) {
  // A line that lost its carrier may still report buffered bytes; stop there.
  while (io.ReadByteTimed(1) >= 0 && io.Carrier()) {
  }
}

void SendCancel(TimedIo& io) {
  io.SendByteWhenReady(kCan);
  io.WaitTenths(10);
  io.SendByteWhenReady(kCan);
}

std::string Decimal(int64_t value) { return std::to_string(value); }

}  // namespace vn::xy
