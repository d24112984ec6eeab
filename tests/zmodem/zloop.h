// Our sender against our receiver on the simulated line, each side with its
// own rig, files and status window, run the way the session driver runs a
// batch.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim.h"
#include "zmodem/zreceiver.h"
#include "zmodem/zsender.h"
#include "zmodem/zsession.h"

namespace vn::ztest {

struct Loop {
  explicit Loop(sim::LineOptions options = {}, uint32_t speed = 19200)
      : line(world.MakeLine(std::move(options))),
        tx(world, line.a, {.lineSpeed = speed}),
        rx(world, line.b, {.lineSpeed = speed}),
        sender(tx.env),
        receiver(rx.env) {}

  struct Outcome {
    std::vector<bool> sent;     // result of each file's call
    std::vector<bool> skipped;  // its skipped flag
    bool closed = false;        // the final empty-path call
    int received = -1;          // RunZmodemReceive
  };

  // The session driver's pattern: each file, stopping after the first
  // failure, then the empty path.
  Outcome Run(const std::vector<std::string>& names) {
    Outcome o;
    const bool settled = world.Run(
        {[&] {
           bool first = true;
           for (const std::string& n : names) {
             bool skipped = false;
             const bool ok = RunZmodemSend(sender, tx.Path(n), skipped, first);
             first = false;
             o.sent.push_back(ok);
             o.skipped.push_back(skipped);
             if (!ok) break;
           }
           bool skipped = false;
           o.closed = RunZmodemSend(sender, "", skipped, first);
         },
         [&] { o.received = RunZmodemReceive(receiver, rx.DirSlash()); }});
    EXPECT_TRUE(settled) << tx.op.Transcript() << "\n---\n" << rx.op.Transcript();
    return o;
  }

  sim::World world;
  sim::LinePair line;
  sim::ProtocolRig tx;
  sim::ProtocolRig rx;
  ZmodemSession sender;
  ZmodemSession receiver;
};

}  // namespace vn::ztest
