#include "xymodem/xy_line.h"

#include <algorithm>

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
  // Escape may have been read by a wait of the line (or come as SIGINT or
  // SIGTERM); the operator's latch keeps it for every later question.
  op.TakeKeys();
  return op.CancelRequested();
}

void WaitOutputDrained(TimedIo& io) {
  for (;;) {
    uint16_t status = io.port().Status();
    if ((status & kStatusOutputEmpty) || !io.Carrier()) return;
    // The peer has answered: what we sent has reached it, and the caller
    // reads the answer next. Waiting on would also spin, since a byte that
    // is waiting wakes every idle at once and nobody here takes it.
    if (status & kStatusInputWaiting) return;
    // Nothing that is still queued matters to a cancelled transfer; an
    // output that has not drained for the stall limit is a caller gone.
    if (io.CancelRequested(true) || io.NoteOutputRefused()) return;
    // The line cannot signal "drained"; the peer's answer to what we sent
    // is the usual sign that it was taken, so an arriving byte wakes us too.
    WaitSet what;
    what.lineOutput = true;
    what.lineInput = true;
    io.clock().Idle(1, io.Watching(what));
  }
}

uint16_t DrainLimitTenths(uint32_t lineSpeed) {
  // Long enough for the rest of the largest block to pass at the line
  // speed, plus a second; a peer that sends for longer is not finishing a
  // block but streaming junk, and the protocol's error count takes over.
  const uint32_t blockTenths = kLargestBlockBytes * 100u / WaitSpeed(lineSpeed);
  return static_cast<uint16_t>(std::min<uint32_t>(10 + blockTenths, 3000));
}

void DrainLine(TimedIo& io) {
  // A line that lost its carrier may still report buffered bytes; stop
  // there, and also on a cancel (reads then come back empty) or when input
  // has not stopped within the limit.
  TickDeadline limit = io.DeadlineAfter(DrainLimitTenths(io.LineSpeed()));
  while (io.ReadByteTimed(1) >= 0 && io.Carrier() && !io.DeadlinePassed(limit)) {
  }
}

void SendCancel(TimedIo& io) {
  io.SendByteWhenReady(kCan);
  io.WaitTenths(10);
  io.SendByteWhenReady(kCan);
  // A fast line gathers small writes before it hands them over; the caller
  // may purge the output next, so see the second CAN on its way first
  // (bounded: a stalled line cannot take it anyway).
  TickDeadline d = io.DeadlineAfter(10);
  while (!(io.port().Status() & kStatusOutputEmpty) && io.Carrier() && !io.DeadlinePassed(d)) {
    io.IdleUntil(d, {.lineOutput = true});
  }
}

std::string Decimal(int64_t value) { return std::to_string(value); }

}  // namespace vn::xy
