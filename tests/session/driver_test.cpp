// The session driver with protocol entries that succeed, fail and skip on
// cue: which entries it calls, and the exchange file it leaves, byte for
// byte.
#include "session/session_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/stopwatch.h"
#include "session/session_admission.h"
#include "session_doubles.h"

namespace vn {
namespace {

using testing::FaultyFiles;
using testing::ReadFile;
using testing::RecordingConsole;
using testing::ScriptedProtocols;
using testing::StillClock;
using testing::TempDir;
using testing::WriteFile;
using Calls = std::vector<std::string>;

// Fixture for the session driver tests. Members are built in declaration order, so `clock` comes
// before the `stopwatch` that reads it, `files` and `received` before the `admission` built over
// them, and `dir` before the `exchange` path inside it.
class DriverTest : public ::testing::Test {
 protected:
  TempDir dir;
  FaultyFiles files;
  StillClock clock;
  Stopwatch stopwatch{clock};
  RecordingConsole console;
  ScriptedProtocols protocols;
  ReceivedList received;
  // Shares `files` and `received` with every context the tests build, so a name passed to
  // `AdmitIncomingFile` lands in the same list that the driver turns into result lines.
  SessionAdmission admission{files, received};
  std::string exchange = dir / "QRVNFILE.$$$";

  DriverTest() {
    // Seeding old contents lets a test tell a re-created (truncated) exchange file from one that
    // was never touched.
    WriteFile(exchange, "old contents\r\n");
    files.freeSpace = 1'000'000'000;
  }

  // Builds the context without an admission pointer. Tests that need the driver to hold one build
  // their own context with `&admission` as the last argument.
  int Run(const SessionParams& params) {
    SessionContext context{protocols, console, stopwatch, files, received, exchange};
    return RunSession(params, context);
  }
  SessionParams Send(char letter, std::vector<std::string> list) {
    SessionParams p;
    p.direction = Direction::kSend;
    p.ProtocolLetter = letter;
    p.sendList = std::move(list);
    return p;
  }
  SessionParams Receive(char letter, std::optional<std::string> target) {
    SessionParams p;
    p.direction = Direction::kReceive;
    p.ProtocolLetter = letter;
    p.receiveTarget = std::move(target);
    return p;
  }
  // A file of `size` bytes in the temporary directory; its path.
  std::string File(const std::string& name, size_t size) {
    // The content is `size` bytes of 'd', so the size in each expected result line equals the
    // number given here.
    WriteFile(dir / name, std::string(size, 'd'));
    return dir / name;
  }
  // The receivers' side of admission: offers each name in turn.
  void Offer(const std::string& directory, const std::vector<std::pair<std::string, int>>& offers,
             char letter) {
    // Each name is joined to `directory` as given, so `directory` needs its own trailing
    // separator. The second argument is always 0 here.
    for (const auto& [name, size] : offers) admission.AdmitIncomingFile(directory + name, 0, size, letter);
  }
};

// ---- sending ----

TEST_F(DriverTest, ZmodemSendsEveryEntryAndReportsEachFile) {
  std::string a = File("A.zip", 10), b = File("b.TXT", 2000);
  // Zmodem makes one call per entry, and only the first is tagged "first". A final call with an
  // empty path ends the session. Each sent file adds a "path,size" line ended by CRLF.
  EXPECT_EQ(Run(Send('Z', {a, b})), 0);
  EXPECT_EQ(protocols.calls, (Calls{"ZmodemSend first " + a, "ZmodemSend " + b, "ZmodemSend "}));
  EXPECT_EQ(ReadFile(exchange), a + ",10\r\n" + b + ",2000\r\n");
  EXPECT_TRUE(console.Saw("frame 2"));
  EXPECT_FALSE(console.Saw("clear"));
}

TEST_F(DriverTest, ZmodemSkipOfTheSecondOfThreeWritesNoLineForIt) {
  std::string a = File("a", 1), b = File("b", 2), c = File("c", 3);
  // Each pair answers one send call in order, as {succeeded, skipped}. Here {true, true} marks b
  // as skipped.
  protocols.sendAnswers = {{true, false}, {true, true}, {true, false}};
  Run(Send('Z', {a, b, c}));
  // Four calls: the three entries plus the closing empty-path call.
  EXPECT_EQ(protocols.calls.size(), 4u);
  EXPECT_EQ(ReadFile(exchange), a + ",1\r\n" + c + ",3\r\n");
}

TEST_F(DriverTest, ZmodemFailureEndsTheListButStillEndsTheSession) {
  std::string a = File("a", 1), b = File("b", 2), c = File("c", 3);
  protocols.sendAnswers = {{true, false}, {false, false}};
  Run(Send('Z', {a, b, c}));
  // The failure on b stops the list, so c is never offered, but the closing call is still made. b
  // gets no line because it failed.
  EXPECT_EQ(protocols.calls, (Calls{"ZmodemSend first " + a, "ZmodemSend " + b, "ZmodemSend "}));
  EXPECT_EQ(ReadFile(exchange), a + ",1\r\n");
}

TEST_F(DriverTest, XmodemSendsOnlyTheFirstEntry) {
  for (char letter : {'X', '1'}) {
    protocols.calls.clear();
    std::string a = File("a", 5), b = File("b", 6);
    Run(Send(letter, {a, b}));
    // Single-file letters pass themselves through and send only the first entry, with no closing
    // call.
    EXPECT_EQ(protocols.calls, (Calls{std::string("XYSend ") + letter + " " + a})) << letter;
    EXPECT_EQ(ReadFile(exchange), a + ",5\r\n");
  }
}

TEST_F(DriverTest, XmodemFailureLeavesTheFileEmpty) {
  protocols.sendAnswers = {{false, false}};
  Run(Send('X', {File("a", 5)}));
  // The file was re-created empty before the failed send, so "old contents" is gone even though no
  // line was written.
  EXPECT_EQ(ReadFile(exchange), "");
}

TEST_F(DriverTest, BatchLettersSendAllThenEndTheBatch) {
  struct Case {
    char letter;
    char passed;
  } cases[] = {{'Y', 'B'}, {'G', 'G'}, {'Q', 'Q'}};
  for (const Case& c : cases) {
    protocols.calls.clear();
    std::string a = File("a", 1), b = File("b", 2);
    Run(Send(c.letter, {a, b}));
    std::string prefix = std::string("XYSend ") + c.passed + " ";
    EXPECT_EQ(protocols.calls, (Calls{prefix + a, prefix + b, prefix})) << c.letter;
    EXPECT_EQ(ReadFile(exchange), a + ",1\r\n" + b + ",2\r\n");
  }
}

TEST_F(DriverTest, BatchFailureKeepsTheLinesOfFilesSentBefore) {
  std::string a = File("a", 1), b = File("b", 2), c = File("c", 3);
  // a succeeds and b fails. The batch then stops before c and goes straight to the closing call.
  protocols.sendAnswers = {{true, false}, {false, false}};
  Run(Send('Y', {a, b, c}));
  EXPECT_EQ(protocols.calls, (Calls{"XYSend B " + a, "XYSend B " + b, "XYSend B "}));
  EXPECT_EQ(ReadFile(exchange), a + ",1\r\n");
}

TEST_F(DriverTest, VanishedFileIsReportedAsMinusOne) {
  std::string a = File("a", 1), b = File("b", 2);
  // Deleting a right after its send shows that a size is looked up after the transfer. A file that
  // has gone by then is reported with size -1.
  protocols.afterSend = [&](const std::string& path) {
    if (path == a) unlink(a.c_str());
  };
  Run(Send('G', {a, b}));
  EXPECT_EQ(ReadFile(exchange), a + ",-1\r\n" + b + ",2\r\n");
}

TEST_F(DriverTest, PathsAreReportedExactlyAsWritten) {
  std::string mixed = File("MiXeD Case.Zip", 7);
  // The 120-character name checks that no part of a long path is cut off, in the call or in the
  // result line.
  std::string longPath = File(std::string(120, 'L'), 8);
  Run(Send('Z', {mixed, longPath}));
  EXPECT_EQ(protocols.calls[1], "ZmodemSend " + longPath);
  EXPECT_EQ(ReadFile(exchange), mixed + ",7\r\n" + longPath + ",8\r\n");
}

TEST_F(DriverTest, SendListBeyond76EntriesIsNotUsed) {
  std::vector<std::string> list;
  for (int i = 0; i < 80; ++i) list.push_back(File("f" + std::to_string(i), 1));
  Run(Send('Y', list));
  // Only the first 76 entries are used: 76 send calls plus the closing one make 77. Index 75 is
  // the 76th entry, and index 76 is the empty closing call.
  ASSERT_EQ(protocols.calls.size(), 77u);
  EXPECT_EQ(protocols.calls[75], "XYSend B " + list[75]);
  EXPECT_EQ(protocols.calls[76], "XYSend B ");
}

TEST_F(DriverTest, EmptyEntriesAreEndOfBatchCallsWithoutALine) {
  // A file that ends right after line 4 gives one empty entry.
  Run(Send('Z', {""}));
  // For Zmodem the empty entry still takes the "first" call, with an empty path, and then the
  // closing call. Neither call writes a line.
  EXPECT_EQ(protocols.calls, (Calls{"ZmodemSend first ", "ZmodemSend "}));
  EXPECT_EQ(ReadFile(exchange), "");

  protocols.calls.clear();
  std::string a = File("a", 1);
  Run(Send('Y', {a, ""}));
  // The empty second entry makes a call of its own, which is the same call as the closing one that
  // follows it.
  EXPECT_EQ(protocols.calls, (Calls{"XYSend B " + a, "XYSend B ", "XYSend B "}));
  EXPECT_EQ(ReadFile(exchange), a + ",1\r\n");
}

TEST_F(DriverTest, NoTransferLettersLeaveTheFileEmptyWhenSending) {
  // Letters that select no transfer: digit 3, B, lowercase z and x, no letter, and U. Each still
  // re-creates the file empty ("old" becomes "") and returns 0.
  for (char letter : {'3', 'B', 'z', 'x', kNoLetter, 'U'}) {
    protocols.calls.clear();
    WriteFile(exchange, "old");
    EXPECT_EQ(Run(Send(letter, {File("a", 1)})), 0);
    EXPECT_TRUE(protocols.calls.empty()) << letter;
    EXPECT_EQ(ReadFile(exchange), "") << letter;
  }
}

TEST_F(DriverTest, SendRunsEvenWhenTheExchangeFileCannotBeRecreated) {
  files.failCreate = true;
  std::string a = File("a", 1);
  // A file that cannot be re-created does not stop a send. Both Zmodem calls are made and the
  // result is still 0.
  EXPECT_EQ(Run(Send('Z', {a})), 0);
  EXPECT_EQ(protocols.calls.size(), 2u);
  EXPECT_EQ(ReadFile(exchange), "old contents\r\n");  // untouched: never re-created
}

TEST_F(DriverTest, SendIgnoresWriteErrors) {
  // failWriteAfter = 0 fails the very first write. Sending ignores this: the result is 0, all
  // three calls are made, and the file stays as created (empty).
  files.failWriteAfter = 0;
  std::string a = File("a", 1), b = File("b", 2);
  EXPECT_EQ(Run(Send('Y', {a, b})), 0);
  EXPECT_EQ(protocols.calls.size(), 3u);
  EXPECT_EQ(ReadFile(exchange), "");
}

TEST_F(DriverTest, PathWithNulIsRefusedWithAnErrorLine) {
  std::string a = File("a", 1);
  // The explicit length 12 keeps the NUL and everything after it inside the string.
  std::string bad = a + std::string("\0/etc/passwd", 12);
  Run(Send('Y', {a, bad, File("c", 3)}));
  // The refused path ends the list like a failed send. c is never sent, the closing call is still
  // made, and only a has a line.
  EXPECT_EQ(protocols.calls, (Calls{"XYSend B " + a, "XYSend B "}));
  EXPECT_TRUE(console.SawPrefix("error Unusable path"));
  EXPECT_EQ(ReadFile(exchange), a + ",1\r\n");
}

// ---- receiving ----

TEST_F(DriverTest, ZmodemReceiveWritesEachListedFileAndTheTime) {
  std::string up = dir / "up/";
  // Advancing the still clock by 42 seconds inside the receive is what makes the time line read
  // "TIME: 42".
  protocols.onZmodemReceive = [&](const std::string& d) {
    Offer(d, {{"One.zip", 100}, {"two.txt", 5}}, 'Z');
    clock.AdvanceSeconds(42);
    return 0;
  };
  EXPECT_EQ(Run(Receive('Z', up)), 0);
  EXPECT_EQ(protocols.calls, Calls{"ZmodemReceive " + up});
  EXPECT_EQ(ReadFile(exchange), up + "One.zip,100\r\n" + up + "two.txt,5\r\nTIME: 42\r\n");
  // Receiving shows frame 1, prints the elapsed time and then clears the console. The send test
  // instead saw frame 2 and no clear.
  EXPECT_EQ(console.events, (Calls{"frame 1", "line Upload took : 42 seconds", "clear"}));
}

// Ymodem drops the entry of the file that was arriving when the batch
// failed. The Zmodem receiver withdraws such a file itself, so what it left
// in the list arrived whole and keeps its line.
TEST_F(DriverTest, FailedBatchReceiveDropsTheLastEntry) {
  struct Case {
    char letter;
    int offered;
    std::string expected;
  } cases[] = {
      {'Z', 2, "/u/f0,10\r\n/u/f1,11\r\nTIME: 0\r\n"},
      {'Y', 2, "/u/f0,10\r\nTIME: 0\r\n"},
      {'G', 1, "TIME: 0\r\n"},
      {'Y', 0, "TIME: 0\r\n"},
  };
  for (const Case& c : cases) {
    // `received` outlives each run, so it is emptied before every case.
    received.clear();
    auto offer = [&](const std::string& d) {
      for (int i = 0; i < c.offered; ++i) received.push_back({d + "f" + std::to_string(i), 10 + i});
    };
    protocols.onZmodemReceive = [&](const std::string& d) {
      offer(d);
      // A nonzero Zmodem result and a false XY result both report the batch as failed.
      return 1;
    };
    protocols.onXYReceive = [&](const std::string& d, char) {
      offer(d);
      return false;
    };
    Run(Receive(c.letter, "/u/"));
    EXPECT_EQ(ReadFile(exchange), c.expected) << c.letter << " " << c.offered;
  }
}

// A host that kills a stuck session (SIGKILL after SIGTERM) found an empty
// exchange file although files had arrived: each line must be there as soon
// as the next offer shows its file complete.
TEST_F(DriverTest, BatchReceiveWritesEachLineWhenTheNextFileIsOffered) {
  for (char letter : {'Z', 'Y', 'G'}) {
    // The file is read after each offer. The first read is "" and not "old contents", so the file
    // was already re-created before the protocol ran.
    std::vector<std::string> seen;  // the exchange file at each step
    auto session = [&](const std::string& d) {
      Offer(d, {{"a", 1}}, letter);
      seen.push_back(ReadFile(exchange));
      Offer(d, {{"b", 2}}, letter);
      seen.push_back(ReadFile(exchange));
      Offer(d, {{"c", 3}}, letter);
      seen.push_back(ReadFile(exchange));
    };
    protocols.onZmodemReceive = [&](const std::string& d) {
      session(d);
      return 0;
    };
    protocols.onXYReceive = [&](const std::string& d, char) {
      session(d);
      return true;
    };
    received.clear();
    // The last argument hands the admission to the driver, which the `Run` helper never does.
    SessionContext context{protocols, console, stopwatch, files, received, exchange, &admission};
    EXPECT_EQ(RunSession(Receive(letter, "/u/"), context), 0);
    // Each offer writes the line of the file offered before it. c's line and the time line only
    // appear once the receive returns.
    EXPECT_EQ(seen, (std::vector<std::string>{"", "/u/a,1\r\n", "/u/a,1\r\n/u/b,2\r\n"})) << letter;
    EXPECT_EQ(ReadFile(exchange), "/u/a,1\r\n/u/b,2\r\n/u/c,3\r\nTIME: 0\r\n") << letter;
  }
}

TEST_F(DriverTest, BatchReceiveKeepsOneLinePerStoredPath) {
  protocols.onXYReceive = [&](const std::string& d, char) {
    Offer(d, {{"a", 1}, {"b", 2}, {"a", 7}, {"c", 3}}, 'Y');
    return true;
  };
  SessionContext context{protocols, console, stopwatch, files, received, exchange, &admission};
  EXPECT_EQ(RunSession(Receive('Y', "/u/"), context), 0);
  // Offering "a" a second time (size 7) drops its first line (size 1) and adds the new one after
  // b. The result is one line per stored path, in the order of their last offer.
  EXPECT_EQ(ReadFile(exchange), "/u/b,2\r\n/u/a,7\r\n/u/c,3\r\nTIME: 0\r\n");
}

TEST_F(DriverTest, WriteErrorDuringTheReceiveStopsWithCode101AtTheEnd) {
  // One write succeeds and the second fails.
  files.failWriteAfter = 1;
  bool offeredAll = false;
  protocols.onZmodemReceive = [&](const std::string& d) {
    Offer(d, {{"a", 1}, {"b", 2}, {"c", 3}}, 'Z');
    offeredAll = true;
    return 0;
  };
  SessionContext context{protocols, console, stopwatch, files, received, exchange, &admission};
  // The write error does not cut the transfer short (`offeredAll` is set). It only turns the final
  // result into kIoErrorDiskWrite.
  EXPECT_EQ(RunSession(Receive('Z', "/u/"), context), kIoErrorDiskWrite);
  EXPECT_TRUE(offeredAll);
  EXPECT_EQ(ReadFile(exchange), "/u/a,1\r\n");
  EXPECT_FALSE(console.SawPrefix("line Upload took"));
}

TEST_F(DriverTest, YmodemReceivePassesTheBatchLetter) {
  Run(Receive('Y', "/u/"));
  Run(Receive('G', "/u/"));
  // On receiving, Y also reaches XYReceive as B, and G stays G.
  EXPECT_EQ(protocols.calls, (Calls{"XYReceive B /u/", "XYReceive G /u/"}));
}

TEST_F(DriverTest, BatchTargetGetsItsSeparator) {
  Run(Receive('Z', "/srv/upload"));
  Run(Receive('G', ""));
  // A batch target without a separator gets one added. An empty batch target is passed on empty,
  // with nothing added.
  EXPECT_EQ(protocols.calls, (Calls{"ZmodemReceive /srv/upload/", "XYReceive G "}));
}

TEST_F(DriverTest, SingleFileReceiveReportsTheTargetOnSuccessOnly) {
  std::string target = dir / "Incoming.BIN";
  // Q is a batch letter when sending, but here it receives one file to `target`, just as X and 1
  // do.
  for (char letter : {'X', '1', 'Q'}) {
    protocols.calls.clear();
    protocols.onXYReceive = [&](const std::string& path, char) {
      WriteFile(path, std::string(384, 'r'));
      return true;
    };
    Run(Receive(letter, target));
    EXPECT_EQ(protocols.calls, Calls{std::string("XYReceive ") + letter + " " + target});
    // The size in the line (384) is that of the file the protocol wrote, read after the receive.
    EXPECT_EQ(ReadFile(exchange), target + ",384\r\nTIME: 0\r\n") << letter;

    protocols.onXYReceive = [](const std::string&, char) { return false; };
    Run(Receive(letter, target));
    EXPECT_EQ(ReadFile(exchange), "TIME: 0\r\n") << letter;
  }
}

TEST_F(DriverTest, NoTransferLettersLeaveOnlyTheTimeWhenReceiving) {
  // Unlike sending, receiving with these letters still writes "TIME: 0" and clears the console.
  for (char letter : {'3', 'B', 'z', kNoLetter}) {
    protocols.calls.clear();
    console.events.clear();
    EXPECT_EQ(Run(Receive(letter, "/u/")), 0);
    EXPECT_TRUE(protocols.calls.empty()) << letter;
    EXPECT_EQ(ReadFile(exchange), "TIME: 0\r\n") << letter;
    EXPECT_TRUE(console.Saw("clear"));
  }
}

TEST_F(DriverTest, ReceiveWithoutUsableTargetTransfersNothing) {
  struct Case {
    char letter;
    std::optional<std::string> target;
  } cases[] = {{'Z', std::nullopt}, {'X', ""}, {'Y', std::string("/u\0/", 4)}};
  for (const Case& c : cases) {
    protocols.calls.clear();
    console.events.clear();
    EXPECT_EQ(Run(Receive(c.letter, c.target)), 0);
    EXPECT_TRUE(protocols.calls.empty()) << c.letter;
    EXPECT_TRUE(console.SawPrefix("error No usable receive target")) << c.letter;
    EXPECT_EQ(ReadFile(exchange), "TIME: 0\r\n");
  }
}

TEST_F(DriverTest, ReceiveListsMoreThan77Files) {
  protocols.onZmodemReceive = [&](const std::string& d) {
    // The driver writes all 100 entries: the 76-entry cap applies only to the send list.
    for (int i = 0; i < 100; ++i) received.push_back({d + "f" + std::to_string(i), i});
    return 0;
  };
  Run(Receive('Z', "/u/"));
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "/u/f" + std::to_string(i) + "," + std::to_string(i) + "\r\n";
  EXPECT_EQ(ReadFile(exchange), expected + "TIME: 0\r\n");
}

TEST_F(DriverTest, ReceiveWriteErrorStopsWithCode101) {
  // Two lines get through, the third fails: the rest is never written and
  // the console sees no "Upload took".
  files.failWriteAfter = 2;
  protocols.onZmodemReceive = [&](const std::string& d) {
    Offer(d, {{"a", 1}, {"b", 2}, {"c", 3}}, 'Z');
    return 0;
  };
  // 101 is the number hosts read as "disk write error" in the exit status.
  EXPECT_EQ(Run(Receive('Z', dir / "up/")), 101);
  EXPECT_EQ(ReadFile(exchange), dir / "up/a,1\r\n" + dir / "up/b,2\r\n");
  EXPECT_FALSE(console.SawPrefix("line Upload took"));
}

TEST_F(DriverTest, ReceiveTimeLineWriteErrorAndCloseError) {
  // The very first write, the time line itself, fails and gives kIoErrorDiskWrite.
  files.failWriteAfter = 0;
  EXPECT_EQ(Run(Receive('3', "/u/")), kIoErrorDiskWrite);
  // -1 turns write failures off, so only the close fails, and that gives the same code.
  // `console.events` is not cleared between the two runs.
  files.failWriteAfter = -1;
  files.failClose = true;
  EXPECT_EQ(Run(Receive('3', "/u/")), kIoErrorDiskWrite);
  EXPECT_TRUE(console.SawPrefix("line Upload took"));
}

TEST_F(DriverTest, ReceiveStopsWhenTheExchangeFileCannotBeRecreated) {
  // The name is taken by a directory: nothing can be written, no transfer.
  unlink(exchange.c_str());
  ASSERT_EQ(mkdir(exchange.c_str(), 0700), 0);
  // A failed re-creation ends a receive with kIoErrorAccessDenied before any protocol call. A send
  // in the same state still runs.
  EXPECT_EQ(Run(Receive('Z', "/u/")), kIoErrorAccessDenied);
  EXPECT_TRUE(protocols.calls.empty());

  // A file the system will not let us re-create: the same. (The failure
  // comes from the file services, so it holds for root too.)
  rmdir(exchange.c_str());
  WriteFile(exchange, "115200\r\n");
  files.failCreate = true;
  EXPECT_EQ(Run(Receive('Z', "/u/")), kIoErrorAccessDenied);
  EXPECT_TRUE(protocols.calls.empty());
  EXPECT_EQ(ReadFile(exchange), "115200\r\n");
}

}  // namespace
}  // namespace vn
