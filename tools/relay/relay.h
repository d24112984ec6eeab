// A line between two descriptors with the faults of a real one: copies
// bytes both ways, optionally at a given speed (10 bits a byte, each
// direction on its own) and after a delay (each way on its own, as on a
// long-distance link), corrupting one byte in N (bits flipped) and
// dropping one byte in M, from a fixed seed so that a run repeats exactly.
// When either side hangs up, what is already on its way to the other side
// is delivered, then both ends are closed, as when a modem drops carrier.
// A direction may also stall after a given number of bytes (the receiving
// side stops reading: a suspended client, a TCP window at zero), for a
// while or for good, or the line may drop after a given number of bytes.
// A direction may also be one half of a telnet client: the caller's client
// doubles FFh towards the host and mixes in its own commands, and removes
// the host's framing on the way back. The relay's framing code is its own,
// so that it checks the program's rather than mirroring it.
// Used in-process by the end-to-end helpers and as the vnrelay program.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

namespace vn::test {

enum class TelnetFraming : uint8_t {
  kNone,
  kEncode,  // into a telnet connection: FFh doubled, commands injected
  kDecode,  // out of one: IAC IAC read as FFh, commands removed
};

struct RelayFaults {
  static constexpr uint64_t kNever = ~uint64_t{0};
  uint32_t bitsPerSecond = 0;  // 0: as fast as the descriptors go
  uint32_t corruptOneIn = 0;   // 0: never
  uint32_t dropOneIn = 0;      // 0: never
  uint64_t seed = 1;
  TelnetFraming telnet = TelnetFraming::kNone;
  // kEncode: a command (NOP, AYT, GA, an option negotiation or a
  // subnegotiation, at random) before one data byte in N (0: never), and
  // one whenever the direction has been quiet for idleCommandMs (0: never).
  uint32_t commandOneIn = 0;
  uint32_t idleCommandMs = 0;
  // Each byte leaves this long after it was read (0: at once).
  uint32_t delayMs = 0;
  // Bytes held on their way (0: 50 ms of line time when the speed is
  // limited, else 64 KiB; a delay adds what the line carries meanwhile).
  uint32_t bufferBytes = 0;
  // Once this many bytes have been delivered this way, the direction stops:
  // nothing more is read from its source nor written to its destination,
  // for stallMs (0: for good). A stall for good also keeps the line up
  // towards the stalled source when its destination hangs up, as a frozen
  // client's connection stays open: the relay then ends only when that
  // source hangs up (or Stop()).
  uint64_t stallAfter = kNever;
  uint32_t stallMs = 0;
  // Once this many bytes have been delivered this way, the line drops at
  // once: whatever is on its way either way is lost, both ends close.
  uint64_t hangUpAfter = kNever;
};

struct RelayCounts {
  uint64_t aToB = 0;  // bytes delivered
  uint64_t bToA = 0;
  uint64_t corrupted = 0;
  uint64_t dropped = 0;
  uint64_t commands = 0;  // telnet commands injected
  bool stalled = false;   // a stall began
  bool hungUp = false;    // the line was dropped on purpose
};

class Relay {
 public:
  // Takes both descriptors; they are closed when the relay ends.
  Relay(int fdA, int fdB, RelayFaults aToB = {}, RelayFaults bToA = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Copies on a thread of its own.
  void Start();
  // Copies in the calling thread until both sides are done (or Stop()).
  void Run();
  // Ends the copying (bytes in flight are lost) and closes both ends.
  void Stop();
  // Waits up to timeoutMs for the relay to end by itself; true when it did.
  bool Wait(int timeoutMs);
  bool Done() const { return done_.load(); }
  RelayCounts Counts() const;

 private:
  int fds_[2];
  RelayFaults faults_[2];
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> delivered_[2] = {0, 0};
  std::atomic<uint64_t> corrupted_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> commands_{0};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> hungUp_{false};
};

}  // namespace vn::test
