// The simulated world every protocol test runs in: a virtual clock shared by
// several actors, simulated lines between them, a scripted keyboard, a
// recording operator and a rig that bundles what one protocol side needs.
//
// Theory of operation
// - Virtual time moves only while code waits. Each actor (a function: our
//   sender, our receiver, a scripted peer) runs in its own thread, but only
//   one holds the baton at a time, so a run is deterministic. An actor gives
//   up the baton in Clock::Idle(); when every unfinished actor is idle, time
//   jumps straight to the earliest wake-up: a deadline, or the moment
//   something an idle actor watches changes (a byte arriving or leaving a
//   line's output buffer, carrier, a scripted key).
// - A 30-second timeout therefore costs microseconds of real time.
// - Watching is by kind, not by line: a change on any line wakes every
//   actor that watches line input or output (Clock::Idle may return early;
//   callers re-test). A change an actor made itself since its last wait
//   (lowering DTR, say) ends its next wait at once, as a poll would see it.
// - The clock keeps microseconds since the start day's local midnight:
//   Ticks() is floor(seconds of the day * 18.2065), holding 1573039 for the
//   last 0.09 s of the day and returning to 0 when the date advances; Now()
//   gives the matching date, time and day of the week.
// - A line with a rate shows its bytes in batches of granularityUs (1 ms
//   by default) so that a long transfer stays cheap; set it to 0 for
//   byte-exact wake-ups.
// - A run that does not settle (virtual time past the limit, or too many
//   hand-overs without time moving, or one actor polling without ever
//   idling) fails the test with a description of every actor and stops the
//   actors by throwing sim::Stuck from their next Idle.
// - Outside World::Run the test's own thread may use the clock directly
//   ("solo"): Idle then advances time by itself.
// - Times given to the sim (key presses, carrier drops) are microseconds of
//   virtual time since the World was made; see Seconds()/Tenths()/Ms().
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/efficiency.h"
#include "console/keyboard.h"
#include "files/admission.h"
#include "files/file_services.h"
#include "link/clock.h"
#include "link/operator.h"
#include "link/port.h"
#include "link/timed_io.h"
#include "protocol_env.h"

namespace vn::sim {

using Bytes = std::vector<uint8_t>;

// Virtual durations and time points, in microseconds.
constexpr int64_t Ms(int64_t ms) { return ms * 1000; }
constexpr int64_t Tenths(int64_t t) { return t * 100000; }
constexpr int64_t Seconds(double s) { return static_cast<int64_t>(s * 1e6); }

// "abc" -> {'a','b','c'}.
Bytes B(std::string_view text);
Bytes Cat(std::initializer_list<Bytes> parts);
// "18 18 08" style dump, with printable bytes shown as 'c'.
std::string Hex(const Bytes& bytes, size_t from = 0, size_t max = 64);

// Thrown from Clock::Idle (and from polling calls) in the actors of a run
// that did not settle; the test has already been failed with the reason.
struct Stuck : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Thrown by PeerScript on a mismatch; the test has already been failed.
struct ScriptFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Called for each byte as it leaves a line's output buffer; may change it.
// Returns false to drop the byte. `index` counts bytes sent in that
// direction from 0.
using FaultHook = std::function<bool(uint8_t& byte, uint64_t index)>;
// Fixed-seed helpers: on average one byte in n is XORed with a random
// nonzero value (or dropped).
FaultHook CorruptOneIn(uint32_t n, uint32_t seed = 1);
FaultHook DropOneIn(uint32_t n, uint32_t seed = 1);
// XOR the bytes with these indexes with `mask`.
FaultHook CorruptAt(std::vector<uint64_t> indexes, uint8_t mask = 0x01);

struct LineOptions {
  // Bytes per second each way; 0 = instant.
  uint32_t bytesPerSecond = 0;
  // The driver's output buffer per end: WriteBlock takes only what fits.
  // With an instant line output never waits unless held or hung up.
  size_t outputCapacity = 4096;
  // The driver's input buffer per end; 0 = unlimited. Overflow is dropped.
  size_t inputCapacity = 0;
  // Time from leaving the output buffer to arriving at the other end.
  int64_t latencyUs = 0;
  // With a rate, bytes that leave or arrive become visible (and wake
  // waiters) at the next multiple of this, so a fast line is simulated in
  // batches instead of one hand-over per byte. 0 = every byte at its own
  // time; arrival times are recorded exactly either way.
  int64_t granularityUs = 1000;
  // Faults on bytes sent from end a to end b, and from b to a.
  FaultHook faultAtoB = {};
  FaultHook faultBtoA = {};
  // Lowering DTR hangs the line up (what the modem does).
  bool dtrHangsUp = true;
  // Keep the virtual arrival time of every byte (LineEnd::ArrivalTimes()).
  bool recordArrivals = false;
};

class World;
class ScriptedKeyboard;
struct Line;

// Control operations an end received, for assertions.
struct ControlEvent {
  enum class Kind { PurgeInput, PurgeOutput, Flow, LowerDtr, BreakOn, BreakOff };
  int64_t atUs = 0;
  Kind kind = Kind::Flow;
  uint8_t mask = 0;  // Flow only
};

// One end of a simulated line: a vn::Port for our code or a scripted peer.
class LineEnd : public vn::Port {
 public:
  // vn::Port
  uint16_t Status() override;
  uint8_t ReceiveWait() override;
  void SendNoWait(uint8_t byte) override;
  size_t ReadBlock(uint8_t* buffer, size_t maximum) override;
  size_t WriteBlock(const uint8_t* buffer, size_t count) override;
  void PurgeOutput() override;
  void PurgeInput() override;
  void FlowControl(uint8_t mask) override;
  void LowerDtr() override;
  void Break(bool on) override;

  World& world() { return world_; }
  LineEnd& Peer();

  // Carrier lost on both ends from now on.
  void HangUp();
  // Carrier lost on both ends at this virtual time (since the World's start).
  void DropCarrierAt(int64_t atUs);
  bool Carrier() const;
  // While held, this end's output does not drain (the peer holds CTS low).
  void HoldOutput(bool held);
  // Replace the fault hook on what this end sends.
  void SetOutgoingFault(FaultHook hook);

  // Everything this end's user wrote (accepted by the driver), in order.
  const Bytes& Written() const { return written_; }
  // Everything this end's user read, in order.
  const Bytes& ReadSoFar() const { return read_; }
  // Bytes waiting in this end's input / output buffers.
  size_t InputWaiting() const;
  size_t OutputWaiting() const;
  // Virtual arrival time of each byte received (with recordArrivals).
  const std::vector<int64_t>& ArrivalTimes() const { return arrivals_; }

  const std::vector<ControlEvent>& Controls() const { return controls_; }
  int PurgeInputCount() const;
  int PurgeOutputCount() const;
  std::vector<uint8_t> FlowMasks() const;
  bool DtrLowered() const;
  int BreakCount() const;  // number of BreakOn
  uint64_t RefusedSends() const { return refused_; }
  uint64_t OverflowDropped() const { return overflow_; }

 private:
  friend class World;
  friend struct Line;
  LineEnd(World& w, Line& line, int side) : world_(w), line_(line), side_(side) {}
  void Poll();

  World& world_;
  Line& line_;
  int side_;
  Bytes written_;
  Bytes read_;
  std::vector<int64_t> arrivals_;
  std::vector<ControlEvent> controls_;
  uint64_t refused_ = 0;
  uint64_t overflow_ = 0;
};

struct LinePair {
  LineEnd& a;
  LineEnd& b;
};

struct WorldLimits {
  // Virtual time a run (or a solo use) may take.
  int64_t maxVirtualUs = Seconds(2 * 3600);
  // Hand-overs (or solo Idle calls) without virtual time moving.
  uint64_t maxStepsWithoutTime = 500'000;
  // Status()/Ticks() calls by one actor without an Idle in between: catches
  // busy polling, which the program must never do.
  uint64_t maxPollsWithoutIdle = 5'000'000;
};

// A virtual clock and the actors that share it. Implements vn::Clock.
class World : public vn::Clock {
 public:
  // Default start: Thursday 1996-03-07 10:00:00.
  static DosClockReading DefaultStart();
  explicit World(DosClockReading start = DefaultStart(), WorldLimits limits = {});
  ~World() override;
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // vn::Clock
  uint32_t Ticks() override;
  DosClockReading Now() override;
  void Idle(uint32_t ticks, WaitSet what) override;

  // Runs the actors, each in its own thread, until all have finished.
  // False (and the test failed) when the run did not settle.
  bool Run(std::vector<std::function<void()>> actors);

  LinePair MakeLine(LineOptions options = {});

  // Virtual microseconds since this World was made.
  int64_t ElapsedUs() const { return nowUs_ - startUs_; }
  // Idles the calling actor until this virtual time (since start), or until
  // something in `what` changes. When it has passed this only yields.
  void IdleUntilUs(int64_t atUs, WaitSet what);
  // Like Idle but for a virtual duration.
  void SleepUs(int64_t us, WaitSet what = {});

  WorldLimits& limits() { return limits_; }
  // True once a run (or solo use) has failed to settle.
  bool stuck() const { return stuck_; }

 private:
  friend class LineEnd;
  friend class ScriptedKeyboard;
  friend struct Line;
  struct Actor;

  void IdleAt(int64_t wakeAbsUs, WaitSet what);
  void CountPoll();
  void DeclareStuck(const std::string& why);
  bool Woken(const Actor& a) const;
  int64_t NextEvent(const WaitSet& what) const;
  void AdvanceTo(int64_t t);
  void ActorMain(Actor* a);
  void ScheduleLocked();
  std::string Describe() const;
  void KeyAdded(int64_t atAbsUs);

  int64_t startUs_;  // since midnight of the start day
  int64_t nowUs_;    // since midnight of the start day
  DosClockReading startDate_;
  WorldLimits limits_;
  int64_t limitBaseUs_;
  uint64_t stepsWithoutTime_ = 0;
  uint64_t soloPolls_ = 0;
  bool stuck_ = false;
  std::string stuckWhy_;

  // Change counters: any byte arriving or leaving, carrier; keys.
  uint64_t lineSeq_ = 0;
  uint64_t keySeq_ = 0;
  uint64_t soloLineSeq_ = 0;
  uint64_t soloKeySeq_ = 0;

  std::vector<std::unique_ptr<Line>> lines_;
  std::vector<ScriptedKeyboard*> keyboards_;

  // Baton.
  std::mutex mu_;
  std::condition_variable doneCv_;
  std::vector<std::unique_ptr<Actor>> actors_;
  Actor* running_ = nullptr;
  size_t nextPick_ = 0;
  bool inRun_ = false;
};

// A keyboard whose keys become available at given virtual times.
class ScriptedKeyboard : public vn::Keyboard {
 public:
  explicit ScriptedKeyboard(World& world);
  ~ScriptedKeyboard() override;
  // A key available from virtual time atUs (since the World's start) on.
  void PressAt(int64_t atUs, uint8_t ch);
  // An extended key: 0, then its scan code.
  void PressExtendedAt(int64_t atUs, uint8_t scan);
  void PressEscapeAt(int64_t atUs) { PressAt(atUs, 27); }
  void PressAltHAt(int64_t atUs) { PressExtendedAt(atUs, vn::kScanAltH); }

  bool KeyWaiting() override;
  uint8_t ReadKey() override;  // 0 when no key waits (callers test first)
  size_t KeysLeft() const { return keys_.size() - next_; }

 private:
  friend class World;
  std::optional<int64_t> NextKeyAfter(int64_t absUs) const;
  World& world_;
  std::vector<std::pair<int64_t, uint8_t>> keys_;  // absolute us, sorted
  size_t next_ = 0;
};

// A vn::Operator that records everything shown.
class RecordingOperator : public vn::Operator {
 public:
  struct Record {
    enum class Kind { Message, Error, FileStart, Progress };
    Kind kind;
    std::string label;   // Message/Error label; FileStart name
    std::string detail;  // Message/Error detail
    int64_t expectedBytes = 0;
    int64_t idealSeconds = 0;
    int64_t bytes = 0;  // FileStart bytesDone; Progress bytes
    uint16_t blockSize = 0;
    char letter = 0;
  };

  // Keys come from `keyboard` (none: no key ever waits); Alt-H lowers DTR
  // on `dtrPort`.
  explicit RecordingOperator(vn::Keyboard* keyboard = nullptr, vn::Port* dtrPort = nullptr)
      : keyboard_(keyboard), dtrPort_(dtrPort) {}
  void SetKeyboard(vn::Keyboard* k) { keyboard_ = k; }
  void SetDtrPort(vn::Port* p) { dtrPort_ = p; }

  bool KeyWaiting() override;
  int ReadConsoleKey() override;
  void ShowMessage(std::string_view label, std::string_view detail = {}) override;
  void ShowError(std::string_view label, std::string_view detail = {}) override;
  void ShowFileStart(std::string_view name, int64_t expectedBytes, int64_t idealSeconds,
                     int64_t bytesDone, uint16_t blockSize, char letter) override;
  void ShowProgress(int64_t bytes, uint16_t blockSize) override;

  const std::vector<Record>& records() const { return records_; }
  bool HasMessage(std::string_view label) const;
  bool HasMessage(std::string_view label, std::string_view detail) const;
  bool HasError(std::string_view label) const;
  bool HasError(std::string_view label, std::string_view detail) const;
  int CountMessages(std::string_view label) const;
  int CountErrors(std::string_view label) const;
  // The message and error lines as "label|detail" ("!" before errors).
  std::vector<std::string> Lines() const;
  // All records, one per line, for failure messages.
  std::string Transcript() const;
  const Record* LastProgress() const;
  std::vector<Record> FileStarts() const;

 private:
  vn::Keyboard* keyboard_;
  vn::Port* dtrPort_;
  std::vector<Record> records_;
};

// A scripted peer on one line end. Its calls idle in the World, so it runs
// as an actor (or solo). A mismatch fails the test with a readable diff and
// throws ScriptFailure to end the actor.
class PeerScript {
 public:
  PeerScript(World& world, LineEnd& end, std::string name = "peer");

  // Writes all bytes, waiting for room; stops silently without carrier.
  void Send(const Bytes& bytes);
  void Send(std::string_view text) { Send(B(text)); }
  // Reads exactly bytes.size() bytes within the timeout and compares them.
  void Expect(const Bytes& bytes, uint32_t timeoutTenths = 100);
  void Expect(std::string_view text, uint32_t timeoutTenths = 100) { Expect(B(text), timeoutTenths); }
  // Reads until n bytes or the timeout; returns what came.
  Bytes ReadAny(size_t n, uint32_t timeoutTenths);
  // Reads byte by byte until pred(bytes so far) holds; nullopt on timeout
  // (the bytes read stay available from Received()).
  std::optional<Bytes> ReadUntil(const std::function<bool(const Bytes&)>& pred,
                                 uint32_t timeoutTenths);
  // Reads and discards until the line has been quiet for quietTenths.
  Bytes Drain(uint32_t quietTenths);
  // Waits until nothing is left in this end's output buffer.
  void WaitOutputEmpty(uint32_t timeoutTenths = 600);
  void Sleep(uint32_t tenths);
  void HangUp() { end_.HangUp(); }
  // Fails the test and ends the actor.
  [[noreturn]] void Fail(const std::string& why);

  LineEnd& end() { return end_; }
  // Everything this script has read, in order.
  const Bytes& Received() const { return received_; }

 private:
  int ReadByteUntil(int64_t deadlineUs);
  World& world_;
  LineEnd& end_;
  std::string name_;
  Bytes received_;
};

// Admission double: answers with `answer` (default: admit everything) and
// records every question.
class RecordingAdmission : public vn::Admission {
 public:
  struct Question {
    std::string path;
    int64_t unixDate;
    int64_t size;
    char letter;
  };
  std::function<vn::AdmitResult(const Question&)> answer;
  std::vector<Question> questions;
  vn::AdmitResult AdmitIncomingFile(const std::string& path, int64_t unixDate, int64_t size,
                                    char letter) override;
};

struct RigOptions {
  uint32_t lineSpeed = 19200;      // LineSpeed given to TimedIo and Efficiency
  vn::FileServices* files = nullptr;  // default: the POSIX file services
};

// One side of a protocol test: a line end, the world clock, TimedIo, a
// scripted keyboard, a recording operator (Alt-H lowers DTR on the end), an
// admission double, the efficiency line, files in a fresh temporary
// directory (removed at destruction) and the ProtocolEnv over all of them.
class ProtocolRig {
 public:
  ProtocolRig(World& world, LineEnd& end, RigOptions options = {});
  ~ProtocolRig();
  ProtocolRig(const ProtocolRig&) = delete;
  ProtocolRig& operator=(const ProtocolRig&) = delete;

  World& world;
  LineEnd& end;
  vn::TimedIo io;
  ScriptedKeyboard keys;
  RecordingOperator op;
  RecordingAdmission admission;
  vn::Efficiency efficiency;
  std::filesystem::path dir;  // ends without a separator

 private:
  std::unique_ptr<vn::FileServices> ownedFiles_;

 public:
  vn::FileServices& files;
  vn::ProtocolEnv env;

  // dir/name as a string; DirSlash() is dir with a trailing '/'.
  std::string Path(std::string_view name) const;
  std::string DirSlash() const;
  void WriteFile(std::string_view name, const Bytes& content) const;
  Bytes ReadFile(std::string_view name) const;  // empty when missing
  bool Exists(std::string_view name) const;
};

// Deterministic pseudo-random content for test files.
Bytes RandomBytes(size_t n, uint32_t seed = 1);

}  // namespace vn::sim
