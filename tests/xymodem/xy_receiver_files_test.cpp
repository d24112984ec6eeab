// Where our receiver puts what arrives: under a temporary name of its own
// until the file is complete, so that a failed upload leaves an existing
// file of that name untouched; one result line per stored path, giving the
// size stored; a Ymodem file short of its announced length fails; and
// nothing is written into, or put in the place of, what is not a regular
// file.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "files/text.h"
#include "session/session_admission.h"
#include "xy_test_util.h"

namespace vn::xytest {
namespace {

using sim::B;
namespace fs = std::filesystem;

constexpr int64_t kMarch7At10 = 826192800;  // 1996-03-07 10:00:00 UTC

// Seeded random bytes, so a seed gives the same content to sender and check.
Bytes Data(size_t n, uint32_t seed) { return sim::RandomBytes(n, seed); }

// Every header here carries the fixed date, which the complete-upload test then finds on the
// stored file.
HeaderBlock Header(std::string_view name, int64_t length) { return BuildHeaderBlock(name, length, kMarch7At10); }

// Names in the rig's directory, sorted.
std::vector<std::string> Listing(const sim::ProtocolRig& rig) {
  // Every entry is listed, so a temporary file left behind shows up.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(rig.dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The session's own received list behind the receiver.
struct Session {
  // Member order matters: received is declared before admission, which is built on it, and
  // admission before env, which hands it to the receiver, so the list fills as files are stored.
  explicit Session(sim::ProtocolRig& rig)
      : dir(rig.DirSlash()), admission(rig.files, received), env{rig.io, rig.op, rig.files, admission, rig.efficiency} {}
  std::string dir;
  ReceivedList received;
  SessionAdmission admission;
  ProtocolEnv env;
  // The result lines (names relative to the directory) as the session
  // driver writes them: after a failed batch it drops the last entry.
  std::vector<std::string> Lines(bool outcome) const {
    // A copy, so dropping the failed entry leaves the session's list unchanged.
    ReceivedList list = received;
    if (!outcome && !list.empty()) list.pop_back();
    std::vector<std::string> lines;
    // The path minus the directory prefix, a comma and the stored size, as in "Report.Doc,40".
    for (const ListSlot& slot : list) lines.push_back(slot.path.substr(dir.size()) + "," + std::to_string(slot.size));
    return lines;
  }
};

// How a file that has begun fails.
enum class Cut { kCancel, kHangUp };

struct FailCase {
  const char* what;
  // Protocol letter for XYReceive; in these tests B and G are batch, G and Q stream without a
  // per-block ACK.
  char letter;
  Cut cut;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.what; }

class FailedUpload : public testing::TestWithParam<FailCase> {};

// An upload named REPORT.DOC cut short removed the Report.Doc already there.
TEST_P(FailedUpload, LeavesTheExistingFileUntouched) {
  const FailCase& c = GetParam();
  const bool batch = c.letter == 'B' || c.letter == 'G';
  const bool streaming = c.letter == 'G' || c.letter == 'Q';
  Duo d;
  Bytes before = B("the sysop's copy");
  d.rig.WriteFile("Report.Doc", before);
  bool ok = true;
  Bytes during;
  // A batch receiver gets the directory and takes the name from the header; the others get the
  // full file path.
  std::string target = batch ? d.rig.DirSlash() : d.rig.Path("Report.Doc");
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, target, c.letter); },
                           [&] {
                             // The first bytes the peer waits for from the receiver: G when
                             // streaming, "CK" for X, C otherwise.
                             std::string start = streaming ? "G" : c.letter == 'X' ? "CK" : "C";
                             // The upper-case name maps to the existing Report.Doc.
                             if (batch) OfferHeader(d.peer, Header("REPORT.DOC", 4096), streaming ? "G" : "C");
                             d.peer.Expect(B(start), 40);
                             d.peer.Send(Frame(Data(1024, 1), 1, true));
                             if (!streaming) d.peer.Expect(Bytes{ACK}, 40);
                             // The pause lets the receiver store the first block, so the read
                             // shows whether anything reached the final name mid-transfer.
                             d.peer.Sleep(1);
                             during = d.rig.ReadFile("Report.Doc");
                             if (c.cut == Cut::kCancel) {
                               d.peer.Send(Bytes{CAN, CAN});
                               d.peer.Drain(30);
                             } else {
                               d.peer.HangUp();
                             }
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(during, before) << "nothing is written under the final name before the file is complete";
  EXPECT_EQ(d.rig.ReadFile("Report.Doc"), before);
  EXPECT_EQ(Listing(d.rig), std::vector<std::string>{"Report.Doc"}) << "the temporary goes with the failed file";
}

INSTANTIATE_TEST_SUITE_P(Table, FailedUpload,
                         testing::Values(FailCase{"YmodemCancelled", 'B', Cut::kCancel},
                                         FailCase{"YmodemGHungUp", 'G', Cut::kHangUp},
                                         FailCase{"XmodemCancelled", 'X', Cut::kCancel},
                                         FailCase{"OneKGHungUp", 'Q', Cut::kHangUp}),
                         [](const testing::TestParamInfo<FailCase>& i) { return std::string(i.param.what); });

TEST(ReceivedFiles, CompleteUploadReplacesTheExistingFile) {
  Duo d;
  Session s(d.rig);
  // The old copy is longer than the new content, so the exact comparison below shows none of its
  // tail is left.
  d.rig.WriteFile("Report.Doc", B("the old copy, longer than the new one will be....."));
  Bytes content = Data(40, 3);
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(s.env, d.rig.DirSlash(), 'B'); },
                           [&] {
                             OfferHeader(d.peer, Header("REPORT.DOC", 40));
                             // 40 bytes sent in one 128-byte block; the announced length trims the
                             // padding away.
                             SendData(d.peer, content, 128);
                             OfferHeader(d.peer, EmptyHeaderBlock());
                           }}));
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  EXPECT_EQ(d.rig.ReadFile("Report.Doc"), content);
  FoundFile facts;
  ASSERT_TRUE(d.rig.files.FindFile(d.rig.Path("Report.Doc"), kFindAnyFile, facts));
  // The stored file takes the date from the header.
  EXPECT_EQ(facts.unixTime, kMarch7At10);
  EXPECT_EQ(Listing(d.rig), std::vector<std::string>{"Report.Doc"});
  EXPECT_EQ(s.Lines(ok), std::vector<std::string>{"Report.Doc,40"});
}

TEST(ReceivedFiles, ATemporaryNameSomeoneHoldsIsPassedOver) {
  Duo d;
  // A foreign file under the first temporary name makes the receiver pick another and leave this
  // one as it is.
  d.rig.WriteFile("vnpart1.$$$", B("not ours"));
  Bytes content = Data(300, 4);
  bool ok = false;
  // Letter '1' with a single path sends 1024-byte blocks and no header.
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("up.bin"), '1'); },
                           [&] { SendData(d.peer, content, 1024); }}));
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  // With no announced length the padding of the last 1024-byte block stays in the file.
  EXPECT_EQ(d.rig.ReadFile("up.bin"), Padded(content, 1024));
  EXPECT_EQ(d.rig.ReadFile("vnpart1.$$$"), B("not ours"));
  EXPECT_EQ(Listing(d.rig), (std::vector<std::string>{"up.bin", "vnpart1.$$$"}));
}

// Two names of one batch stored under one path: a.txt then A.TXT, or two
// unusable names that both become the fallback name.
struct SamePathCase {
  const char* what;
  const char* first;
  const char* second;
  // Whether the second file is cancelled after its first block.
  bool secondFails;
  // The single name expected in the directory afterwards.
  const char* stored;
};

void PrintTo(const SamePathCase& c, std::ostream* os) { *os << c.what; }

class SamePath : public testing::TestWithParam<SamePathCase> {};

TEST_P(SamePath, GivesOneLineForTheFileThatIsThere) {
  const SamePathCase& c = GetParam();
  Duo d;
  Session s(d.rig);
  Bytes one = Data(100, 5), two = Data(2000, 6);
  bool ok = !c.secondFails;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(s.env, d.rig.DirSlash(), 'B'); },
                           [&] {
                             OfferHeader(d.peer, Header(c.first, 100));
                             SendData(d.peer, one, 128);
                             OfferHeader(d.peer, Header(c.second, 2000));
                             if (c.secondFails) {
                               d.peer.Expect(B("C"), 40);
                               // The second file starts with one 1024-byte block and is then
                               // cancelled with two CANs.
                               d.peer.Send(Frame(Data(1024, 7), 1, true));
                               d.peer.Expect(Bytes{ACK}, 40);
                               d.peer.Send(Bytes{CAN, CAN});
                               d.peer.Drain(30);
                               return;
                             }
                             SendData(d.peer, two, 1024);
                             OfferHeader(d.peer, EmptyHeaderBlock());
                           }}));
  EXPECT_EQ(ok, !c.secondFails) << d.rig.op.Transcript();
  // A failed second file leaves the first one's content under the shared path; a complete one
  // replaces it.
  EXPECT_EQ(d.rig.ReadFile(c.stored), c.secondFails ? one : two);
  EXPECT_EQ(Listing(d.rig), std::vector<std::string>{c.stored});
  std::string size = c.secondFails ? "100" : "2000";
  // One line for the path either way, with the size of the file actually there: 100 if the second
  // failed, 2000 if it arrived.
  EXPECT_EQ(s.Lines(ok), std::vector<std::string>{std::string(c.stored) + "," + size});
}

INSTANTIATE_TEST_SUITE_P(
    Table, SamePath,
    testing::Values(SamePathCase{"CaseTwinsBothArrive", "a.txt", "A.TXT", false, "A.Txt"},
                    SamePathCase{"CaseTwinSecondFails", "a.txt", "A.TXT", true, "A.Txt"},
                    SamePathCase{"FallbackTwinsBothArrive", "..", "x/", false, "Badzfile.$$$"},
                    SamePathCase{"FallbackTwinSecondFails", "..", "x/", true, "Badzfile.$$$"}),
    [](const testing::TestParamInfo<SamePathCase>& i) { return std::string(i.param.what); });

// A result line gives the size of the file on disk: a header without a
// length gave 0, and one announcing 99999999 over 3,072 bytes gave that.
struct SizeCase {
  const char* what;
  HeaderBlock header;
  size_t sent;        // bytes of data, in 1K blocks
  const char* line;   // nullptr: the file fails
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.what; }

HeaderBlock Raw(std::string_view text) {
  HeaderBlock h{};
  // Text from byte 0 and zeros elsewhere, so a field can be left out or written exactly as the
  // case needs.
  std::copy(text.begin(), text.end(), h.begin());
  return h;
}

class StoredSize : public testing::TestWithParam<SizeCase> {};

TEST_P(StoredSize, IsWhatTheLineSays) {
  const SizeCase& c = GetParam();
  // Each case runs for the batch letter and for the streaming one.
  for (char letter : {'B', 'G'}) {
    Duo d;
    Session s(d.rig);
    bool ok = c.line == nullptr;
    Bytes afterEot;
    ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(s.env, d.rig.DirSlash(), letter); },
                             [&] {
                               bool streaming = letter == 'G';
                               std::string request = streaming ? "G" : "C";
                               OfferHeader(d.peer, c.header, request);
                               d.peer.Expect(B(request), 40);
                               // Blocks of 1024 seeded bytes numbered from 1 until at least the
                               // sent count is covered: 3072 bytes give blocks 1 to 3.
                               for (size_t at = 0, n = 1; at < c.sent; at += 1024, ++n) {
                                 d.peer.Send(Frame(Data(1024, static_cast<uint32_t>(n)), static_cast<uint16_t>(n), true));
                                 if (!streaming) d.peer.Expect(Bytes{ACK}, 40);
                               }
                               d.peer.Send(Bytes{EOT});
                               // The first EOT is answered with NAK; the second ends the file.
                               d.peer.Expect(Bytes{NAK}, 40);
                               d.peer.Send(Bytes{EOT});
                               // The byte after the second EOT tells a stored file (ACK) from a
                               // short one (CAN).
                               afterEot = d.peer.ReadAny(1, 40);
                               // Only when the file succeeds does the batch go on to its closing
                               // empty header.
                               if (c.line != nullptr) OfferHeader(d.peer, EmptyHeaderBlock(), request);
                               d.peer.Drain(30);
                             }}));
    EXPECT_EQ(ok, c.line != nullptr) << letter << "\n" << d.rig.op.Transcript();
    if (c.line == nullptr) {
      EXPECT_EQ(afterEot, Bytes{CAN}) << letter << ": the sender hears that the file failed";
      EXPECT_TRUE(d.rig.op.HasError("File ended short of its length", std::to_string(c.sent)))
          << d.rig.op.Transcript();
      EXPECT_EQ(Listing(d.rig), std::vector<std::string>{}) << letter;
      EXPECT_EQ(s.Lines(ok), std::vector<std::string>{}) << letter;
    } else {
      EXPECT_EQ(afterEot, Bytes{ACK}) << letter;
      EXPECT_EQ(s.Lines(ok), std::vector<std::string>{c.line}) << letter;
      // The part before the comma names the file; the rest must equal its size on disk.
      std::string name = std::string(c.line).substr(0, std::string(c.line).find(','));
      EXPECT_EQ(std::to_string(d.rig.ReadFile(name).size()), std::string(c.line).substr(name.size() + 1));
    }
  }
}

// No length keeps all 2048 bytes; 1000 trims a 1024-byte block to 1000; 99999999 or even 3073 over
// 3072 bytes fails the file.
INSTANTIATE_TEST_SUITE_P(
    Table, StoredSize,
    testing::Values(SizeCase{"NoLengthKeepsTheBlocks", Raw(std::string_view("nolen\0", 6)), 2048, "Nolen,2048"},
                    SizeCase{"LongerThanAnnouncedIsCut", Raw(std::string_view("cut\0" "1000", 8)), 1024, "Cut,1000"},
                    SizeCase{"ExactlyAnnounced", Raw(std::string_view("exact\0" "3072", 10)), 3072, "Exact,3072"},
                    SizeCase{"ShortOfAnnouncedFails", Raw(std::string_view("short\0" "99999999", 14)), 3072, nullptr},
                    SizeCase{"OneByteShortFails", Raw(std::string_view("short\0" "3073", 10)), 3072, nullptr}),
    [](const testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.what); });

// A FIFO blocked the receiver for ever, and a failed transfer unlinked a
// device node it had not made: what is not a regular file is refused.
struct OddTargetCase {
  const char* what;
  char letter;
  bool fifo;  // else a directory
};

void PrintTo(const OddTargetCase& c, std::ostream* os) { *os << c.what; }

class OddTarget : public testing::TestWithParam<OddTargetCase> {};

TEST_P(OddTarget, IsRefusedAndLeftAlone) {
  const OddTargetCase& c = GetParam();
  const bool batch = c.letter == 'B';
  Duo d;
  Session s(d.rig);
  std::string path = d.rig.Path("Odd.Txt");
  // A FIFO or directory under Odd.Txt, the name "odd.txt" maps to in the batch case.
  if (c.fifo)
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  else
    fs::create_directory(path);
  bool ok = true;
  Bytes answer;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(s.env, batch ? d.rig.DirSlash() : path, c.letter); },
                           [&] {
                             if (batch) OfferHeader(d.peer, Header("odd.txt", 100));
                             // The receiver's first answer: CAN when it refuses the target, C when
                             // it took it.
                             answer = d.peer.ReadAny(1, 20);
                             if (answer == B("C")) {  // taken: it would block on a full FIFO
                               d.peer.Send(Frame(Data(128, 1), 1, true));
                               d.peer.Expect(Bytes{ACK}, 40);
                               d.peer.Send(Bytes{CAN, CAN});
                             }
                             d.peer.Drain(30);
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, Bytes{CAN});
  EXPECT_TRUE(d.rig.op.HasError("File is a device", ShownName(path))) << d.rig.op.Transcript();
  struct stat st {};
  // lstat looks at the node itself, which must still exist with its type.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "it must still be there";
  EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
  EXPECT_EQ(Listing(d.rig), std::vector<std::string>{"Odd.Txt"});
  // A refused file adds no result line.
  EXPECT_EQ(s.Lines(ok), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, OddTarget,
                         testing::Values(OddTargetCase{"FifoForYmodem", 'B', true},
                                         OddTargetCase{"FifoForXmodem", 'X', true},
                                         OddTargetCase{"DirectoryForYmodem", 'B', false}),
                         [](const testing::TestParamInfo<OddTargetCase>& i) { return std::string(i.param.what); });

}  // namespace
}  // namespace vn::xytest
