// The saved-state table the signal path restores from: what it puts back,
// when, and that a slot given up without restoring stays as the line left it.
#include "platform/restore_table.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace vn {
namespace {

bool NonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (pipe(p) == 0) r = p[0], w = p[1];
  }
  ~Pipe() {
    close(r);
    close(w);
  }
};

TEST(RestoreTable, PutsBackTheFlagsItFoundOnEachWayOut) {
  struct Case {
    const char* what;
    bool releaseFirst;
    bool restoreOnRelease;
    bool blockingAfter;
  } cases[] = {
      {"the signal path restores", false, false, true},
      {"a release that restores", true, true, true},
      {"a release without restoring leaves the line as it is", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe p;
    ASSERT_FALSE(NonBlocking(p.r));
    int slot = SaveLineState(p.r, nullptr);
    ASSERT_GE(slot, 0);
    fcntl(p.r, F_SETFL, fcntl(p.r, F_GETFL) | O_NONBLOCK);
    if (c.releaseFirst) ReleaseLineState(slot, c.restoreOnRelease);
    RestoreAllLineStates();  // a released slot is not restored again
    EXPECT_EQ(!NonBlocking(p.r), c.blockingAfter);
  }
}

TEST(RestoreTable, PutsBackATerminalsModes) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios found{};
  ASSERT_EQ(tcgetattr(slave, &found), 0);
  ASSERT_TRUE(found.c_lflag & ICANON);
  ASSERT_GE(SaveLineState(slave, &found), 0);
  termios raw = found;
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  RestoreAllLineStates();
  termios now{};
  ASSERT_EQ(tcgetattr(slave, &now), 0);
  EXPECT_TRUE(now.c_lflag & ICANON);
  EXPECT_TRUE(now.c_lflag & ECHO);
  close(slave);
  close(master);
}

TEST(RestoreTable, TwoDescriptorsOnOneFileEndWithWhatTheFirstFound) {
  // Standard input and output on one socket or terminal: the second save
  // sees the first's changes, so the first save's flags must win.
  Pipe p;
  int dup = fcntl(p.r, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(SaveLineState(p.r, nullptr), 0);
  fcntl(p.r, F_SETFL, fcntl(p.r, F_GETFL) | O_NONBLOCK);
  ASSERT_GE(SaveLineState(dup, nullptr), 0);
  RestoreAllLineStates();
  EXPECT_FALSE(NonBlocking(p.r));
  close(dup);
}

TEST(RestoreTable, AFullTableSaysSo) {
  Pipe p;
  std::vector<int> slots;
  for (int i = 0; i < 64; ++i) {
    int s = SaveLineState(p.r, nullptr);
    if (s < 0) break;
    slots.push_back(s);
  }
  EXPECT_LT(slots.size(), 64u);
  for (int s : slots) ReleaseLineState(s, false);
  int again = SaveLineState(p.r, nullptr);
  EXPECT_GE(again, 0);  // released slots are free again
  ReleaseLineState(again, false);
  EXPECT_EQ(SaveLineState(-1, nullptr), -1);  // flags that cannot be read
}

}  // namespace
}  // namespace vn
