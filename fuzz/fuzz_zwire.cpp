// libFuzzer target for the Zmodem header and subpacket readers: fuzzed bytes
// are the line input, handed out in fuzzed chunk sizes by an in-process
// port; a fake clock jumps on every idle so every timeout ends. Invariant:
// each read ends with one of its defined results, never stores past its
// maximum, and the whole input is consumed in a bounded number of reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "link/clock.h"
#include "link/operator.h"
#include "link/port.h"
#include "link/timed_io.h"
#include "link/zlink.h"
#include "zmodem/zconst.h"
#include "zmodem/zwire.h"

namespace {

class FuzzPort : public vn::Port {
 public:
  FuzzPort(const uint8_t* data, size_t size, size_t chunk, bool hangUpAtEnd)
      : data_(data), size_(size), chunk_(chunk), hangUpAtEnd_(hangUpAtEnd) {}
  uint16_t Status() override {
    uint16_t s = vn::kStatusOutputRoom | vn::kStatusOutputEmpty;
    if (pos_ < size_) s |= vn::kStatusInputWaiting;
    if (!(hangUpAtEnd_ && pos_ >= size_)) s |= vn::kStatusCarrier;
    return s;
  }
  uint8_t ReceiveWait() override { return pos_ < size_ ? data_[pos_++] : 0; }
  void SendNoWait(uint8_t) override {}
  size_t ReadBlock(uint8_t* buffer, size_t maximum) override {
    size_t n = size_ - pos_;
    if (n > maximum) n = maximum;
    if (n > chunk_) n = chunk_;
    for (size_t i = 0; i < n; ++i) buffer[i] = data_[pos_ + i];
    pos_ += n;
    return n;
  }
  size_t WriteBlock(const uint8_t*, size_t count) override { return count; }
  void PurgeOutput() override {}
  void PurgeInput() override {}
  void FlowControl(uint8_t) override {}
  void LowerDtr() override {}
  void Break(bool) override {}
  bool Exhausted() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t chunk_;
  bool hangUpAtEnd_;
};

class JumpClock : public vn::Clock {
 public:
  uint32_t Ticks() override { return ticks_; }
  vn::DosClockReading Now() override { return {}; }
  void Idle(uint32_t ticks, vn::WaitSet) override {
    ticks_ = (ticks_ + (ticks ? ticks : 1)) % (vn::kTicksWrap + 1);
  }

 private:
  uint32_t ticks_ = 1000;
};

class SilentOperator : public vn::Operator {
 public:
  bool KeyWaiting() override { return false; }
  int ReadConsoleKey() override { return 0; }
  void ShowMessage(std::string_view, std::string_view) override {}
  void ShowError(std::string_view, std::string_view) override {}
  void ShowFileStart(std::string_view, int64_t, int64_t, int64_t, uint16_t, char) override {}
  void ShowProgress(int64_t, uint16_t) override {}
};

bool HeaderResult(int r) {
  return (r >= -3 && r <= 0xFF) || (r >= vn::GOTCRCE && r <= vn::GOTCRCW) || r == vn::GOTCAN;
}

bool SubpacketResult(int r) {
  return (r >= -3 && r <= -1) || r == vn::ZCAN || (r >= vn::GOTCRCE && r <= vn::GOTCRCW);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Two bytes of setup: chunk size, CRC mode, limit, carrier at the end and
  // a small stray budget (so a long stray run is exercised, not only read).
  const uint8_t a = data[0], b = data[1];
  data += 2;
  size -= 2;
  const size_t chunk = 1 + (a & 0x3F) * 4;
  const bool hangUp = (a & 0x40) != 0;
  const bool crc32 = (a & 0x80) != 0;
  const size_t maximum = (b & 1) ? 32 : vn::kZBufferSize;
  const uint16_t budget = static_cast<uint16_t>(1 + (b >> 1) * 16);

  FuzzPort port(data, size, chunk, hangUp);
  JumpClock clock;
  SilentOperator op;
  vn::TimedIo io(port, clock, budget);
  vn::ZLink link(io, op);
  vn::ZWire wire(link, op, budget);
  link.ReadTimeout = 1;
  wire.UseCrc32 = crc32;
  wire.IsReceiver = (b & 0x80) != 0;

  std::vector<uint8_t> buffer(vn::kZBufferSize + 16, 0xA5);
  // Each read consumes at least one byte or ends in a timeout or carrier
  // loss; after the input is gone one of those must come at once.
  const size_t bound = 2 * size + 8;
  for (size_t round = 0;; ++round) {
    if (round > bound) std::abort();
    const int h = wire.ReceiveHeader();
    if (!HeaderResult(h)) std::abort();
    if ((h == vn::kZTimeout || h == vn::kZAborted) && port.Exhausted() && link.Buffered() == 0) break;
    if (h == vn::ZDATA || h == vn::ZFILE || h == vn::ZSINIT || h < 0) {
      const int s = wire.ReceiveSubpacket(buffer.data(), maximum);
      if (!SubpacketResult(s)) std::abort();
      if (wire.RxCount > maximum) std::abort();
      for (size_t i = maximum; i < buffer.size(); ++i)
        if (buffer[i] != 0xA5) std::abort();
      if ((s == vn::kZTimeout || s == vn::kZAborted) && port.Exhausted() && link.Buffered() == 0) break;
    }
  }
  return 0;
}
