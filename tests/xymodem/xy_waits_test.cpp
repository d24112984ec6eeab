// A peer that never stops sending debris (bytes that are no answer and
// start nothing) must not hold any of our waits beyond the timeouts that a
// silent peer runs into, and the operator's Escape ends every wait and
// cancels the normal way.
#include <atomic>

#include "xy_test_util.h"

namespace vn::xytest {
namespace {

using sim::B;

enum class Where {
  kSenderHeaderRequest,  // block 0 not yet asked for
  kSenderHeaderAnswer,   // block 0 sent, no ACK
  kSenderBlockAnswer,    // a data block sent, no ACK
  kReceiverHeader,       // asked for block 0
  kReceiverStart,        // asked for the first data block
};

struct DebrisCase {
  const char* what;
  Where where;
  int64_t limitUs;  // what silence would cost, with room to spare
};

void PrintTo(const DebrisCase& c, std::ostream* os) { *os << c.what; }

// Runs our side against a peer that gets it to `where` and then sends 'x'
// every 50 ms until our side has ended or cancelled.
struct DebrisRun {
  explicit DebrisRun(const DebrisCase& c, int64_t escapeAtUs = -1) {
    d.rig.WriteFile("f", sim::RandomBytes(5000, 1));
    if (escapeAtUs >= 0) d.rig.keys.PressEscapeAt(escapeAtUs);
    std::atomic<bool> done{false};
    settled = d.world.Run(
        {[&] {
           switch (c.where) {
             case Where::kSenderHeaderRequest:
             case Where::kSenderHeaderAnswer:
               ok = XYSend(d.rig.env, d.rig.Path("f"), 'B');
               break;
             case Where::kSenderBlockAnswer:
               ok = XYSend(d.rig.env, d.rig.Path("f"), '1');
               break;
             case Where::kReceiverHeader:
               ok = XYReceive(d.rig.env, d.rig.DirSlash(), 'B');
               break;
             case Where::kReceiverStart:
               ok = XYReceive(d.rig.env, d.rig.Path("up"), '1');
               break;
           }
           endedUs = d.world.ElapsedUs();
           done = true;
         },
         [&] {
           if (c.where == Where::kSenderHeaderAnswer) {
             d.peer.Send(B("C"));
             ReadBlock(d.peer, true);
           } else if (c.where == Where::kSenderBlockAnswer) {
             d.peer.Send(B("C"));
             ReadBlock(d.peer, true);
           }
           size_t seen = d.peer.Received().size();
           while (!done && d.peer.end().Carrier() && d.world.ElapsedUs() < sim::Seconds(1000)) {
             d.peer.Send(B("x"));
             d.peer.ReadAny(1, 0);
             const Bytes& r = d.peer.Received();
             if (std::find(r.begin() + static_cast<long>(seen), r.end(), CAN) != r.end()) break;
             d.world.SleepUs(sim::Ms(50));
           }
           d.peer.Drain(30);
         }});
  }
  Duo d;
  bool settled = false;
  bool ok = true;
  int64_t endedUs = -1;
};

class EndlessDebris : public testing::TestWithParam<DebrisCase> {};

TEST_P(EndlessDebris, EndsWithinTheUsualLimits) {
  DebrisRun run(GetParam());
  ASSERT_TRUE(run.settled);
  EXPECT_FALSE(run.ok);
  EXPECT_GE(run.endedUs, 0);
  EXPECT_LT(run.endedUs, GetParam().limitUs) << run.d.rig.op.Transcript();
}

TEST_P(EndlessDebris, EscapeEndsTheWaitAndCancels) {
  DebrisRun run(GetParam(), sim::Seconds(5));
  ASSERT_TRUE(run.settled);
  EXPECT_FALSE(run.ok);
  EXPECT_TRUE(run.d.rig.op.HasMessage("Transfer cancelled from console")) << run.d.rig.op.Transcript();
  EXPECT_LT(run.endedUs, sim::Seconds(10)) << run.d.rig.op.Transcript();
  const Bytes& w = run.d.line.a.Written();
  EXPECT_GE(std::count(w.begin(), w.end(), CAN), 2);
}

// Silence costs: 10 x 3 s for block 0's request, 10 x 3.6 s for its ACK,
// 10 x 10 s for a block's answer, 30 x 2 s for block 0, 25 x 1.5 s for the
// first data block.
INSTANTIATE_TEST_SUITE_P(
    Table, EndlessDebris,
    testing::Values(DebrisCase{"SenderHeaderRequest", Where::kSenderHeaderRequest, sim::Seconds(40)},
                    DebrisCase{"SenderHeaderAnswer", Where::kSenderHeaderAnswer, sim::Seconds(50)},
                    DebrisCase{"SenderBlockAnswer", Where::kSenderBlockAnswer, sim::Seconds(130)},
                    DebrisCase{"ReceiverHeader", Where::kReceiverHeader, sim::Seconds(70)},
                    DebrisCase{"ReceiverStart", Where::kReceiverStart, sim::Seconds(50)}),
    [](const testing::TestParamInfo<DebrisCase>& i) { return std::string(i.param.what); });

}  // namespace
}  // namespace vn::xytest
