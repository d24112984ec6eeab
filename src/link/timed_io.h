// Tick deadlines and the timed byte and block operations on the port that
// the block protocols, the Zmodem link and the hex header sender use.
// A TickDeadline is an absolute tick value; times are tenths of a second.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/clock.h"
#include "link/port.h"

namespace vn {

using TickDeadline = uint32_t;

class TimedIo {
 public:
  TimedIo(Port& port, Clock& clock, uint16_t lineSpeed);

  Port& port() { return port_; }
  Clock& clock() { return clock_; }
  uint16_t LineSpeed() const { return lineSpeed_; }

  TickDeadline DeadlineAfter(uint16_t tenths);
  bool DeadlinePassed(TickDeadline deadline);
  // Ticks still to go before `deadline` passes (0 when it has passed).
  uint32_t TicksUntil(TickDeadline deadline);
  // Sleeps in Clock::Idle until `deadline` passes or something in `what`
  // may have changed. Returns at once when the deadline has passed.
  void IdleUntil(TickDeadline deadline, WaitSet what);

  void WaitTenths(uint16_t tenths);
  // 0..255, or -1 when nothing arrived in time.
  int ReadByteTimed(uint16_t tenths);
  // Drops the byte after 19 ticks of a full output buffer.
  void SendByteWhenReady(uint8_t byte);
  // Keeps offering while carrier holds; returns the count handed over.
  size_t SendBlock(const uint8_t* buffer, size_t length);
  // One deadline for the whole block (600 tenths at 300 bps, else 320).
  size_t ReceiveBlock(uint8_t* buffer, size_t length);

  bool Carrier() { return (port_.Status() & kStatusCarrier) != 0; }

 private:
  Port& port_;
  Clock& clock_;
  uint16_t lineSpeed_;
};

}  // namespace vn
