// The Zmodem link layer on the simulated line: buffering, flush, carrier
// loss, the console's Escape, timed reads and the cancel sequence.
#include "link/zlink.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/sim.h"

namespace vn {
namespace {

using sim::B;
using sim::Bytes;
using sim::LineEnd;
using sim::LineOptions;
using sim::World;

// Used only to build CancelBurst, so the expected cancel bytes on the wire are made of these two
// values alone.
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kBs = 0x08;

// Members are built in declaration order, not in the order the initializer list is written. So w
// must stay declared first, and line must come before ours, peer and io, which all refer into it.
struct Rig {
  explicit Rig(LineOptions o = {})
      : line(w.MakeLine(std::move(o))),
        ours(line.a),
        peer(line.b),
        io(ours, w, 2400),
        keys(w),
        op(&keys, &ours),
        link(io, op) {
    // Every wait must idle: a few polls in a row already count as spinning.
    w.limits().maxPollsWithoutIdle = 50;
  }
  World w;
  sim::LinePair line;
  LineEnd& ours;
  LineEnd& peer;
  TimedIo io;
  sim::ScriptedKeyboard keys;
  sim::RecordingOperator op;
  ZLink link;
};

// Ten kCan then ten kBs: the vector starts as 20 kBs and its first ten are overwritten, giving the
// 20 bytes that one burst of the cancel sequence puts on the wire.
Bytes CancelBurst() {
  Bytes b(20, kBs);
  std::fill(b.begin(), b.begin() + 10, kCan);
  return b;
}

// The link gathers 255 bytes without touching the port, and the 256th put sends the whole block.
// The flush afterwards then finds an empty buffer and adds nothing.
TEST(ZLinkTransmit, The256thByteFlushesAtOnce) {
  Rig r;
  Bytes data = sim::RandomBytes(256);
  for (int i = 0; i < 255; ++i) r.link.LinkPut(data[i]);
  EXPECT_TRUE(r.ours.Written().empty());
  r.link.LinkPut(data[255]);
  EXPECT_EQ(r.ours.Written(), data);
  r.link.LinkFlush();  // nothing left
  EXPECT_EQ(r.ours.Written().size(), 256u);
}

// The chunk sizes straddle the 256-byte block (255, 256, 257) and include 0, which advances i
// without moving off. Both rigs are compared after every chunk: for example, chunks 1 then 255
// reach 256, and both wires then hold the first block.
TEST(ZLinkTransmit, PutBlockGivesTheSameWireAsPut) {
  Rig a, b;
  Bytes data = sim::RandomBytes(5000, 4);
  const size_t chunks[] = {1, 255, 256, 257, 3, 700, 0, 1024, 100};
  size_t off = 0;
  for (size_t i = 0; off < data.size(); ++i) {
    size_t n = std::min(chunks[i % std::size(chunks)], data.size() - off);
    a.link.LinkPutBlock(data.data() + off, n);
    for (size_t k = 0; k < n; ++k) b.link.LinkPut(data[off + k]);
    off += n;
    ASSERT_EQ(a.ours.Written(), b.ours.Written()) << "after " << off << " bytes";
  }
  a.link.LinkFlush();
  EXPECT_EQ(a.ours.Written(), data);
}

// With room for only 16 bytes and output held, the flush must wait. The second task releases the
// hold at 55 s, and the flush ends at that same instant with all 200 bytes out and neither flag
// set.
TEST(ZLinkTransmit, FlushWaitsOutAHoldShorterThanTheStallLimit) {
  Rig r({.outputCapacity = 16});
  r.ours.HoldOutput(true);
  Bytes data = sim::RandomBytes(200);
  r.link.LinkPutBlock(data.data(), data.size());
  EXPECT_TRUE(r.w.Run({[&] { r.link.LinkFlush(); },
                       [&] {
                         r.w.SleepUs(sim::Seconds(55));
                         r.ours.HoldOutput(false);
                       }}));
  EXPECT_EQ(r.ours.Written(), data);
  EXPECT_FALSE(r.link.CarrierLost);
  EXPECT_FALSE(r.link.ConsoleAbort);
  EXPECT_EQ(r.w.ElapsedUs(), sim::Seconds(55));
}

// A caller that stays connected but never reads held the flush for ever.
TEST(ZLinkTransmit, FlushStalledForTheLimitCountsAsCarrierLost) {
  Rig r({.outputCapacity = 16});
  r.ours.HoldOutput(true);
  Bytes data = sim::RandomBytes(200);
  r.link.LinkPutBlock(data.data(), data.size());
  // Ticks, not elapsed microseconds, are compared with StallLimitTicks. The upper bound allows up
  // to 18 ticks past the limit, about a second at the tick rate.
  uint32_t t0 = r.w.Ticks();
  r.link.LinkFlush();
  EXPECT_GE(r.w.Ticks() - t0, r.io.StallLimitTicks());
  EXPECT_LE(r.w.Ticks() - t0, r.io.StallLimitTicks() + 18);
  EXPECT_TRUE(r.link.CarrierLost);
  EXPECT_TRUE(r.link.ConsoleAbort);
  // The next read ends the transfer at once, sending nothing more.
  int64_t before = r.w.ElapsedUs();
  EXPECT_EQ(r.link.LinkReadTimed(100), kLinkAborted);
  EXPECT_EQ(r.w.ElapsedUs(), before);
  // Only the 16 bytes the port could hold ever reached the wire; the other 184 were dropped.
  EXPECT_EQ(r.ours.Written(), Bytes(data.begin(), data.begin() + 16));
}

TEST(ZLinkTransmit, EscapeDuringAStalledFlushDropsTheRestWithinASecond) {
  Rig r({.outputCapacity = 16});
  // Without WatchOperator, the Escape at 10 s would not be seen while the flush waits on the held
  // port.
  r.io.WatchOperator(r.op);
  r.ours.HoldOutput(true);
  r.keys.PressEscapeAt(sim::Seconds(10));
  Bytes data = sim::RandomBytes(200);
  r.link.LinkPutBlock(data.data(), data.size());
  r.link.LinkFlush();
  EXPECT_GE(r.w.ElapsedUs(), sim::Seconds(10));
  EXPECT_LE(r.w.ElapsedUs(), sim::Seconds(11));
  EXPECT_TRUE(r.link.ConsoleAbort);
  EXPECT_FALSE(r.link.CarrierLost);
  EXPECT_EQ(r.op.CountMessages("Transfer cancelled from console"), 1);
  // The cancel that follows on the stalled line is short: what the purged
  // buffer takes goes in, and the first byte that cannot go ends it.
  int64_t before = r.w.ElapsedUs();
  EXPECT_EQ(r.link.LinkReadTimed(100), kLinkAborted);
  EXPECT_LE(r.w.ElapsedUs() - before, sim::Seconds(3));
  // 16 is the whole outputCapacity: the purge emptied the port, cancel bytes refilled it, and the
  // held line took none of them.
  EXPECT_EQ(r.ours.OutputWaiting(), 16u);
}

TEST(ZLinkTransmit, CarrierLossDuringFlushSetsBothFlagsAndDropsTheRest) {
  // At 100 bytes a second, the 64-byte port has freed 100 bytes by the time carrier drops at 1 s.
  Rig r({.bytesPerSecond = 100, .outputCapacity = 64});
  r.peer.DropCarrierAt(sim::Seconds(1));
  Bytes data = sim::RandomBytes(255);
  r.link.LinkPutBlock(data.data(), data.size());
  r.link.LinkFlush();
  EXPECT_TRUE(r.link.CarrierLost);
  EXPECT_TRUE(r.link.ConsoleAbort);
  // 64 fitted at once, then the room the first second of sending made.
  EXPECT_EQ(r.ours.Written(), Bytes(data.begin(), data.begin() + 164));
  // A second flush writes nothing, because the 91 bytes never given to the port (255 - 164) were
  // dropped from the buffer.
  r.link.LinkFlush();
  EXPECT_EQ(r.ours.Written().size(), 164u);
}

TEST(ZLinkTransmit, PurgeOutputForgetsTheBufferAndThePort) {
  // 'q' goes straight into the held port, while 'x' stays in the link's buffer. Written shows 'q'
  // even though the purge empties the port queue. 'x' never appears, because the flush at the end
  // finds the link's buffer empty.
  Rig r({.outputCapacity = 4});
  r.ours.HoldOutput(true);
  r.ours.SendNoWait('q');
  r.link.LinkPut('x');
  r.link.LinkPurgeOutput();
  EXPECT_EQ(r.ours.OutputWaiting(), 0u);
  EXPECT_EQ(r.ours.PurgeOutputCount(), 1);
  r.link.LinkFlush();
  EXPECT_EQ(r.ours.Written(), B("q"));
}

TEST(ZLinkReceive, StatusMovesDriverInputIntoTheBuffer) {
  Rig r;
  Bytes data = sim::RandomBytes(1000);
  r.peer.WriteBlock(data.data(), data.size());
  // One LinkStatus call moves all 1000 waiting driver bytes into the link's buffer, leaving the
  // driver's input at zero. LinkGet then serves them and gives -1 once the buffer is empty.
  r.link.LinkStatus();
  EXPECT_TRUE(r.link.DataWaiting);
  EXPECT_FALSE(r.link.CarrierLost);
  EXPECT_EQ(r.ours.InputWaiting(), 0u);
  EXPECT_EQ(r.link.Buffered(), 1000u);
  Bytes got;
  for (int c; (c = r.link.LinkGet()) != -1;) got.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(got, data);
  r.link.LinkStatus();
  EXPECT_FALSE(r.link.DataWaiting);
}

TEST(ZLinkReceive, PeekLeavesTheByte) {
  Rig r;
  // Peek on an empty line gives -1. Repeated peeks return the same byte until LinkGet takes it.
  EXPECT_EQ(r.link.LinkPeek(), -1);
  r.peer.SendNoWait(7);
  r.peer.SendNoWait(8);
  EXPECT_EQ(r.link.LinkPeek(), 7);
  EXPECT_EQ(r.link.LinkPeek(), 7);
  EXPECT_EQ(r.link.LinkGet(), 7);
  EXPECT_EQ(r.link.LinkGet(), 8);
  EXPECT_EQ(r.link.LinkGet(), -1);
}

TEST(ZLinkReceive, DropForgetsTheBufferButNotTheDriver) {
  Rig r;
  r.peer.SendNoWait(1);
  // The peek pulled 1 into the link's buffer. 2 arrives afterwards and is still in the driver, so
  // dropping the buffer loses only 1.
  EXPECT_EQ(r.link.LinkPeek(), 1);
  r.peer.SendNoWait(2);
  r.link.LinkDropInput();
  EXPECT_EQ(r.ours.PurgeInputCount(), 0);
  EXPECT_EQ(r.link.LinkGet(), 2);
}

TEST(ZLinkReceive, PurgeForgetsBoth) {
  Rig r;
  r.peer.SendNoWait(1);
  EXPECT_EQ(r.link.LinkPeek(), 1);
  r.peer.SendNoWait(2);
  // Purging clears the link's buffer and purges the driver once, so neither byte survives.
  r.link.LinkPurgeInput();
  EXPECT_EQ(r.ours.PurgeInputCount(), 1);
  EXPECT_EQ(r.link.LinkGet(), -1);
}

TEST(ZLinkRead, ZeroTenthsWaits37Ticks) {
  Rig r;
  uint32_t t0 = r.w.Ticks();
  // Even a zero-tenth read waits 37 ticks, and a timeout puts nothing on the line.
  EXPECT_EQ(r.link.LinkReadTimed(0), kLinkTimeout);
  EXPECT_EQ(r.w.Ticks() - t0, 37u);
  EXPECT_TRUE(r.ours.Written().empty());
}

TEST(ZLinkRead, LinkReadAllowsReadTimeoutPlusFourSeconds) {
  Rig r;
  r.link.ReadTimeout = 30;
  uint32_t t0 = r.w.Ticks();
  // 30 tenths plus four seconds (40 tenths) gives 70 tenths, which is measured here as 129 ticks.
  EXPECT_EQ(r.link.LinkRead(), kLinkTimeout);
  EXPECT_EQ(r.w.Ticks() - t0, 129u);  // 70 tenths
}

TEST(ZLinkRead, ByteArrivingLater) {
  // At 10 bytes a second, the byte sent at 2 s takes 100 ms to arrive, so the read returns at 2100
  // ms.
  Rig r({.bytesPerSecond = 10});
  int got = 0;
  EXPECT_TRUE(r.w.Run({[&] { got = r.link.LinkReadTimed(10); },
                       [&] {
                         r.w.SleepUs(sim::Seconds(2));
                         r.peer.SendNoWait('k');
                       }}));
  EXPECT_EQ(got, 'k');
  EXPECT_EQ(r.w.ElapsedUs(), sim::Ms(2100));
}

TEST(ZLinkRead, DeadlineIsTestedBeforeTheBuffer) {
  Rig r;
  // The byte arrives exactly when the deadline passes: the read still
  // times out, and the byte is there for the next read.
  uint32_t t0 = r.w.Ticks();
  // Converts tick t0+37 to microseconds since midnight at 182065 ticks per 10^10 us (18.2065 a
  // second). Rounding up gives the first microsecond at which that tick has begun.
  int64_t tickStartUs = ((static_cast<int64_t>(t0) + 37) * 10'000'000'000 + 182064) / 182065;
  // The world's elapsed time counts from 10:00, so 36,000,000,000 us (ten hours) is taken off to
  // place the deadline on that scale.
  int64_t deadlineAt = tickStartUs - r.w.ElapsedUs() - 36'000'000'000LL;  // since 10:00
  int first = 0;
  sim::PeerScript peer(r.w, r.peer);
  EXPECT_TRUE(r.w.Run({[&] { first = r.link.LinkReadTimed(0); },
                       [&] {
                         r.w.IdleUntilUs(deadlineAt, {});
                         peer.Send("x");
                       }}));
  EXPECT_EQ(r.w.ElapsedUs(), deadlineAt);
  EXPECT_EQ(r.w.Ticks() - t0, 37u);
  EXPECT_EQ(first, kLinkTimeout);
  EXPECT_EQ(r.link.LinkReadTimed(0), 'x');
}

TEST(ZLinkRead, CarrierLossGivesAbortAndOnlyPurges) {
  Rig r;
  r.peer.DropCarrierAt(sim::Seconds(1));
  // A 50-tenth read ends at the 1 s carrier drop, not at its deadline.
  EXPECT_EQ(r.link.LinkReadTimed(50), kLinkAborted);
  EXPECT_EQ(r.w.ElapsedUs(), sim::Seconds(1));
  EXPECT_TRUE(r.link.CarrierLost);
  EXPECT_FALSE(r.link.ConsoleAbort);
  // Without carrier nothing is written, yet flow control still goes to kFlowCtsOnly and back to
  // kFlowCtsXonXoff, and each direction is purged once.
  EXPECT_TRUE(r.ours.Written().empty());
  EXPECT_EQ(r.ours.FlowMasks(), std::vector<uint8_t>({kFlowCtsOnly, kFlowCtsXonXoff}));
  EXPECT_EQ(r.ours.PurgeInputCount(), 1);
  EXPECT_EQ(r.ours.PurgeOutputCount(), 1);
}

TEST(ZLinkRead, BufferedBytesStillComeAfterAbort) {
  Rig r;
  r.peer.WriteBlock(B("ab").data(), 2);
  r.link.LinkStatus();
  // With the flag set by hand, bytes already in the buffer are still delivered. Only a read that
  // finds the buffer empty reports kLinkAborted.
  r.link.ConsoleAbort = true;
  EXPECT_EQ(r.link.LinkReadTimed(10), 'a');
  EXPECT_EQ(r.link.LinkReadTimed(10), 'b');
  EXPECT_EQ(r.link.LinkReadTimed(10), kLinkAborted);
  EXPECT_EQ(r.link.LinkReadTimed(10), kLinkAborted);
  // Each of the two aborted reads sent the full two-burst cancel sequence, so four bursts reach
  // the wire.
  Bytes twice = sim::Cat({CancelBurst(), CancelBurst(), CancelBurst(), CancelBurst()});
  EXPECT_EQ(r.ours.Written(), twice);
}

TEST(ZLinkConsole, EscapeDuringAReadAbortsWithOneMessage) {
  Rig r;
  r.keys.PressAt(sim::Seconds(1), 'q');
  r.keys.PressEscapeAt(sim::Seconds(2));
  // The second Escape and the earlier 'q' are consumed too, since KeysLeft ends at zero, but they
  // raise no second message.
  r.keys.PressEscapeAt(sim::Seconds(2));
  EXPECT_EQ(r.link.LinkReadTimed(100), kLinkAborted);
  // Seen at 2 s, then the cancel sequence (about 4.4 s) went out.
  EXPECT_GT(r.w.ElapsedUs(), sim::Seconds(6));
  EXPECT_LT(r.w.ElapsedUs(), sim::Seconds(7));
  EXPECT_EQ(r.ours.Written(), sim::Cat({CancelBurst(), CancelBurst()}));
  EXPECT_TRUE(r.link.ConsoleAbort);
  EXPECT_EQ(r.op.CountMessages("Transfer cancelled from console"), 1);
  EXPECT_EQ(r.keys.KeysLeft(), 0u);
}

TEST(ZLinkConsole, RepeatedEscapeGivesOneMessageAndOneFlag) {
  Rig r;
  r.keys.PressEscapeAt(0);
  r.link.CheckConsoleAbort();
  r.keys.PressEscapeAt(0);
  r.keys.PressAt(0, 'x');
  r.link.CheckConsoleAbort();
  EXPECT_TRUE(r.link.ConsoleAbort);
  // The second check consumes the remaining Escape and 'x' without adding a line.
  EXPECT_EQ(r.op.Lines(), std::vector<std::string>({"Transfer cancelled from console|"}));
  EXPECT_EQ(r.keys.KeysLeft(), 0u);
}

TEST(ZLinkConsole, AltHHangsUpAndTheReadSeesCarrierLoss) {
  Rig r;
  r.keys.PressAltHAt(sim::Seconds(1));
  // Alt-H lowers DTR, and the read reports that as lost carrier, not a console cancel, with no
  // operator message.
  EXPECT_EQ(r.link.LinkReadTimed(100), kLinkAborted);
  EXPECT_TRUE(r.ours.DtrLowered());
  EXPECT_TRUE(r.link.CarrierLost);
  EXPECT_FALSE(r.link.ConsoleAbort);
  EXPECT_TRUE(r.op.Lines().empty());
}

TEST(ZLinkWaitForData, EndsWhenDataArrives) {
  // At 10 bytes a second one byte takes 100 ms, so the 20-tenth wait ends at 100 ms with
  // DataWaiting set.
  Rig r({.bytesPerSecond = 10});
  r.peer.SendNoWait('d');
  r.link.WaitForData(20);
  EXPECT_TRUE(r.link.DataWaiting);
  EXPECT_EQ(r.w.ElapsedUs(), sim::Ms(100));
  EXPECT_FALSE(r.link.ConsoleAbort);
}

// It once ignored the console for its whole time.
TEST(ZLinkWaitForData, EndsOnEscapeWithConsoleAbort) {
  Rig r;
  r.keys.PressEscapeAt(sim::Seconds(1));
  r.link.WaitForData(20);
  EXPECT_FALSE(r.link.DataWaiting);
  EXPECT_TRUE(r.link.ConsoleAbort);
  EXPECT_EQ(r.w.ElapsedUs(), sim::Seconds(1));
  EXPECT_EQ(r.keys.KeysLeft(), 0u);
}

TEST(ZLinkRead, EscapeEndsAReadOnInputThatNeverStops) {
  // At 1000 bytes a second, a 50-byte block every 50 ms keeps input flowing at the line's full
  // rate. Every read finds data, so only the Escape at 2 s can end the loop.
  Rig r({.bytesPerSecond = 1000, .recordArrivals = true});
  r.keys.PressEscapeAt(sim::Seconds(2));
  int last = 0;
  bool done = false;
  ASSERT_TRUE(r.w.Run({[&] {
                         while ((last = r.link.LinkReadTimed(100)) >= 0) {
                         }
                         done = true;
                       },
                       [&] {
                         Bytes junk(50, 'j');
                         while (!done) {
                           r.peer.WriteBlock(junk.data(), junk.size());
                           r.w.SleepUs(sim::Ms(50), {});
                         }
                       }}));
  EXPECT_EQ(last, kLinkAborted);
  EXPECT_TRUE(r.link.ConsoleAbort);
  // Seen within a tick or so: the cancel sequence starts at once.
  ASSERT_FALSE(r.peer.ArrivalTimes().empty());
  // The first cancel byte must arrive by 2.2 s. ReadSoFar being empty shows that the peer read
  // nothing in the meantime.
  EXPECT_LE(r.peer.ArrivalTimes().front(), sim::Seconds(2.2));
  EXPECT_EQ(r.peer.ReadSoFar().size(), 0u);
}

// With the cancel latched, a protocol that clears ConsoleAbort for its
// closing step sees it again, without a second message.
TEST(ZLinkConsole, CancelStaysForTheSession) {
  Rig r;
  r.keys.PressEscapeAt(0);
  r.link.CheckConsoleAbort();
  ASSERT_TRUE(r.link.ConsoleAbort);
  // Clearing ConsoleAbort does not clear the latched cancel: the next check sets the flag again
  // and prints no second message.
  r.link.ConsoleAbort = false;
  r.link.CheckConsoleAbort();
  EXPECT_TRUE(r.link.ConsoleAbort);
  EXPECT_EQ(r.op.CountMessages("Transfer cancelled from console"), 1);
}

TEST(ZLinkWaitForData, EndsAtItsDeadline) {
  Rig r;
  uint32_t t0 = r.w.Ticks();
  r.link.WaitForData(2);
  EXPECT_FALSE(r.link.DataWaiting);
  // A 2-tenth wait lasts the same 37 ticks as a zero-tenth read.
  EXPECT_EQ(r.w.Ticks() - t0, 37u);
}

TEST(ZLinkCancel, TwoBurstsWithAPauseWhileCarrierHolds) {
  Rig r({.recordArrivals = true});
  // The pending 'z' must not appear on the wire. The sequence purges output first, then both
  // bursts go out, 40 bytes in all.
  r.link.LinkPut('z');  // unsent output is purged first
  r.link.SendCancelSequence();
  EXPECT_EQ(r.ours.Written(), sim::Cat({CancelBurst(), CancelBurst()}));
  EXPECT_EQ(r.ours.FlowMasks(), std::vector<uint8_t>({kFlowCtsOnly, kFlowCtsXonXoff}));
  EXPECT_EQ(r.ours.PurgeOutputCount(), 1);
  EXPECT_EQ(r.ours.PurgeInputCount(), 1);
  const auto& at = r.peer.ArrivalTimes();
  ASSERT_EQ(at.size(), 40u);
  // One tenth (2 ticks) between bytes, 5 tenths (10 ticks) more in the middle.
  auto ticks = [](int64_t us) { return us * 182065 / 10'000'000'000; };
  EXPECT_NEAR(static_cast<double>(ticks(at[1] - at[0])), 2, 1);
  EXPECT_NEAR(static_cast<double>(ticks(at[20] - at[19])), 12, 1);
  // 39 gaps of 2 ticks plus the 10-tick pause give 88 ticks from the first byte to the last.
  EXPECT_NEAR(static_cast<double>(ticks(at[39] - at[0])), 39 * 2 + 10, 2);
}

TEST(ZLinkCancel, WithoutCarrierOnlyPurgesAndResetsFlow) {
  Rig r;
  // With carrier already gone, the sequence sends nothing and takes no time, but it still resets
  // flow and purges input.
  r.ours.HangUp();
  r.link.SendCancelSequence();
  EXPECT_TRUE(r.ours.Written().empty());
  EXPECT_TRUE(r.link.CarrierLost);
  EXPECT_EQ(r.ours.FlowMasks(), std::vector<uint8_t>({kFlowCtsOnly, kFlowCtsXonXoff}));
  EXPECT_EQ(r.ours.PurgeInputCount(), 1);
  EXPECT_EQ(r.w.ElapsedUs(), 0);
}

TEST(ZLinkCancel, CarrierLostAfterTheFirstBurstSkipsTheSecond) {
  Rig r;
  // Carrier drops at 1.5 s, before the first burst and its pause can end, so no byte of the second
  // burst is offered.
  r.peer.DropCarrierAt(sim::Ms(1500));
  r.link.SendCancelSequence();
  // The first burst's bytes stay in the output buffer once carrier is gone;
  // what matters is that no second burst was offered.
  EXPECT_EQ(r.ours.Written(), CancelBurst());
}

TEST(ZLinkFlow, ModesSetTheirMasks) {
  Rig r;
  r.link.FlowCtsOnly();
  r.link.FlowCtsXonXoff();
  r.link.FlowCtsSendXoff();
  r.link.FlowZmodemData();
  // Four calls record five masks: FlowZmodemData records two, 0xF2 then 0xFA, the same values
  // FlowCtsOnly and FlowCtsSendXoff set.
  EXPECT_EQ(r.ours.FlowMasks(),
            std::vector<uint8_t>({0xF2, 0xF3, 0xFA, 0xF2, 0xFA}));
}

}  // namespace
}  // namespace vn
