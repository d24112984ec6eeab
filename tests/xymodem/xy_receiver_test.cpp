// Our receiver against a scripted sender on the simulated line: start
// characters, check modes, block checks and their messages, EOT, block 0
// (names, lengths, dates), batches, streaming letters, cancels, Escape,
// carrier loss and disk errors. A failed file must never stay on disk.
#include <filesystem>
#include <sys/stat.h>

#include <cstring>
#include <unistd.h>

#include "console/calendar.h"
#include "files/text.h"
#include "platform/posix_files.h"
#include "xy_test_util.h"

namespace vn::xytest {
namespace {

using sim::B;

// Default block 0 date for Header(); the YMODEM length-and-date test reads it back unchanged as
// the received file's Unix time.
constexpr int64_t kMarch7At10 = 826192800;  // 1996-03-07 10:00:00 UTC

// Tests give a different seed to each block that must be told apart in the received file.
Bytes Data(size_t n, uint32_t seed) { return sim::RandomBytes(n, seed); }

HeaderBlock Header(std::string_view name, int64_t length, int64_t date = kMarch7At10) {
  return BuildHeaderBlock(name, length, date);
}

// Plain XMODEM carries no length, so the receiver cannot tell data from padding. 300 bytes go out
// as 128-byte blocks, and the file must come back whole with the filler. The file start reports -1
// expected bytes, letter X and block size 128. The sender script is given the "CK" start that
// letter X is shown sending in the start-character test below.
TEST(Receiver, XmodemCrcKeepsTheFiller) {
  Duo d;
  Bytes content = Data(300, 1);
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("up.bin"), 'X'); },
                           [&] { SendData(d.peer, content, 128, false, "CK"); }}));
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  // 300 rounds up to 3 × 128 = 384, so 84 filler bytes past the data stay in the file.
  EXPECT_EQ(d.rig.ReadFile("up.bin"), Padded(content, 384));
  auto starts = d.rig.op.FileStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].expectedBytes, -1);
  EXPECT_EQ(starts[0].letter, 'X');
  EXPECT_EQ(starts[0].blockSize, 128);
  EXPECT_TRUE(d.rig.op.HasMessage("Transfer completed"));
}

// A full path, rather than a directory, is taken as written: "MiXeD.Case" keeps its case, unlike
// batch names such as report.txt, which land as Report.Txt.
TEST(Receiver, HostPathIsUsedAsWritten) {
  Duo d;
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("MiXeD.Case"), '1'); },
                           [&] { SendData(d.peer, Data(10, 1), 1024); }}));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(d.rig.Exists("MiXeD.Case"));
  EXPECT_EQ(d.rig.op.FileStarts().at(0).label, ShownName(d.rig.Path("MiXeD.Case")));
}

// Letter X asks for CRC with "CK" on each start timeout, and after nine unanswered rounds sends a
// NAK to ask for the checksum variant, so block 1 is framed with a checksum. A 1024-byte block
// framed with CRC moves the receiver to CRC, and the 128-byte block after it must still be checked
// as CRC, or block 3 would be NAKed and the comparison would fail.
TEST(Receiver, LetterXAlternatesToNakAfterNineTimeoutsAndSwitchesToCrcOnStx) {
  Duo d;
  Bytes a = Data(128, 1), b = Data(1024, 2);
  bool ok = false;
  Bytes starts;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("f"), 'X'); },
                           [&] {
                             // 19 bytes = nine "CK" pairs (18) plus the NAK; the loop after the
                             // run builds the same sequence for the comparison.
                             starts = d.peer.ReadAny(19, 300);  // CK x9, NAK
                             d.peer.Send(Frame(a, 1, /*crc=*/false));
                             d.peer.Expect(Bytes{ACK}, 40);
                             d.peer.Send(Frame(b, 2, true));
                             d.peer.Expect(Bytes{ACK}, 40);
                             d.peer.Send(Frame(a, 3, true));  // stays CRC after STX
                             d.peer.Expect(Bytes{ACK}, 40);
                             EndFile(d.peer);
                           }}));
  Bytes want;
  for (int i = 0; i < 9; ++i) want.insert(want.end(), {'C', 'K'});
  want.push_back(NAK);
  EXPECT_EQ(starts, want);
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  // Block 3 repeats a's content, so the file is a, b, a: 128 + 1024 + 128 = 1280 bytes.
  EXPECT_EQ(d.rig.ReadFile("f"), sim::Cat({a, b, a}));
}

// Letter 1 asks only with 'C', never "CK" or NAK, across all twelve start rounds read here; two
// CANs then end the session before any block, and no file may be left.
TEST(Receiver, Letter1SendsOnlyC) {
  Duo d;
  Bytes starts;
  ASSERT_TRUE(d.world.Run({[&] { XYReceive(d.rig.env, d.rig.Path("f"), '1'); },
                           [&] {
                             starts = d.peer.ReadAny(12, 200);
                             d.peer.Send(Bytes{CAN, CAN});
                             d.peer.Drain(30);
                           }}));
  EXPECT_EQ(starts, Bytes(12, 'C'));
  EXPECT_FALSE(d.rig.Exists("f"));
  EXPECT_TRUE(d.rig.op.HasMessage("Transfer cancelled by remote"));
}

// One row of the rejection table: its name, a function that damages a correctly framed CRC block,
// and the error line expected for it, or nullptr when the damage must show no error.
struct BadBlockCase {
  const char* what;
  std::function<Bytes(Bytes)> spoil;  // of a framed block 1 (CRC)
  const char* error;
};

class ReceiverRejects : public testing::TestWithParam<BadBlockCase> {};

// Block 1 arrives clean, block 2 arrives damaged as in the row, and after the NAK the clean block
// 2 is sent again. The receiver must NAK, report the row's error, take the resent block and end
// with exactly one then two in the file.
TEST_P(ReceiverRejects, NaksShowsAndTakesTheResentBlock) {
  Duo d;
  Bytes one = Data(128, 3), two = Data(128, 4);
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("f"), '1'); },
                           [&] {
                             d.peer.Expect(B("C"), 40);
                             d.peer.Send(Frame(one, 1, true));
                             d.peer.Expect(Bytes{ACK}, 40);
                             d.peer.Send(GetParam().spoil(Frame(two, 2, true)));
                             // A block cut short is given up only at its 32-second deadline.
                             d.peer.Expect(Bytes{NAK}, 400);
                             d.peer.Send(Frame(two, 2, true));
                             d.peer.Expect(Bytes{ACK}, 40);
                             EndFile(d.peer);
                           }}));
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  // Only the truncated row has no error text; it must expire silently, leaving the completion
  // notice as the only operator line.
  if (GetParam().error != nullptr)
    EXPECT_TRUE(d.rig.op.HasError(GetParam().error)) << d.rig.op.Transcript();
  else
    EXPECT_EQ(d.rig.op.Lines().size(), 1u) << d.rig.op.Transcript();  // only "Transfer completed"
  EXPECT_EQ(d.rig.ReadFile("f"), sim::Cat({one, two}));
}

// Byte 0 of a frame is the lead byte, byte 1 the block number, byte 2 its complement, then data
// and CRC. Flipping byte 50 hits the data, so only the CRC disagrees; flipping a bit of byte 2
// breaks just the complement. Number 3 with complement 0xFC (255 − 3) is well formed but not the
// expected 2. 'x' as lead byte is debris, and resizing to 100 drops the block's tail.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiverRejects,
    testing::Values(BadBlockCase{"crc", [](Bytes b) { b[50] ^= 1; return b; }, "CRC Error"},
                    BadBlockCase{"complement", [](Bytes b) { b[2] ^= 4; return b; }, "Bad block complement"},
                    BadBlockCase{"number", [](Bytes b) { b[1] = 3; b[2] = 0xFC; return b; }, "Block number mismatch"},
                    BadBlockCase{"debris", [](Bytes b) { b[0] = 'x'; return b; }, "Debris, error #"},
                    BadBlockCase{"short", [](Bytes b) { b.resize(100); return b; }, nullptr}),
    [](const testing::TestParamInfo<BadBlockCase>& i) { return std::string(i.param.what); });

// A sender that missed our ACK resends block 1; the receiver must ACK it again so the sender moves
// on, but not append it twice. The file is a then b (256 bytes), not a, a, b.
TEST(Receiver, RepeatedBlockIsAcknowledgedAgainAndWrittenOnce) {
  Duo d;
  Bytes a = Data(128, 1), b = Data(128, 2);
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("f"), 'X'); },
                           [&] {
                             d.peer.Expect(B("CK"), 40);
                             d.peer.Send(Frame(a, 1, true));
                             d.peer.Expect(Bytes{ACK}, 40);
                             d.peer.Send(Frame(a, 1, true));  // our ACK was lost
                             d.peer.Expect(Bytes{ACK}, 40);
                             d.peer.Send(Frame(b, 2, true));
                             d.peer.Expect(Bytes{ACK}, 40);
                             EndFile(d.peer);
                           }}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(d.rig.ReadFile("f"), sim::Cat({a, b}));
}

// The same block 1 with byte 10 changed, so its CRC fails, is sent ten times. The first nine each
// draw a NAK. The tenth still draws its NAK and is followed by two CANs. All ten count as CRC
// errors, and the partial file is removed.
TEST(Receiver, TenBadBlocksInARowFailAndDeleteTheFile) {
  Duo d;
  bool ok = true;
  Bytes after;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("f"), '1'); },
                           [&] {
                             d.peer.Expect(B("C"), 40);
                             Bytes bad = Frame(Data(128, 1), 1, true);
                             bad[10] ^= 0x55;
                             for (int i = 0; i < 9; ++i) {
                               d.peer.Send(bad);
                               d.peer.Expect(Bytes{NAK}, 100);
                             }
                             d.peer.Send(bad);
                             // Three bytes are read because the tenth failure answers with NAK,
                             // CAN, CAN in that order.
                             after = d.peer.ReadAny(3, 50);
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(after, (Bytes{NAK, CAN, CAN}));
  EXPECT_EQ(d.rig.op.CountErrors("CRC Error"), 10);
  EXPECT_FALSE(d.rig.Exists("f"));
}

// An EOT where block 1 is expected ends a file of zero blocks: the transfer succeeds and leaves an
// existing, empty file rather than deleting it.
TEST(Receiver, EotInPlaceOfTheFirstBlockLeavesAnEmptyFile) {
  Duo d;
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("f"), 'X'); },
                           [&] {
                             EndFile(d.peer);
                           }}));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(d.rig.Exists("f"));
  EXPECT_TRUE(d.rig.ReadFile("f").empty());
}

// Letter Q streams: it starts with 'G' and sends no ACKs, so there is no way to ask for a block
// again. A corrupted block (byte 500 changed) cancels at once with CAN CAN instead of a NAK, and
// the good first block goes with the deleted file.
TEST(Receiver, StreamingLetterQFailsOnTheFirstBadBlock) {
  Duo d;
  bool ok = true;
  Bytes after;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("f"), 'Q'); },
                           [&] {
                             d.peer.Expect(B("G"), 40);
                             d.peer.Send(Frame(Data(1024, 1), 1, true));
                             Bytes bad = Frame(Data(1024, 2), 2, true);
                             bad[500] ^= 0x10;
                             d.peer.Send(bad);
                             after = d.peer.ReadAny(2, 50);
                             d.peer.Drain(30);
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(after, (Bytes{CAN, CAN}));
  EXPECT_FALSE(d.rig.Exists("f"));
  // line.b holds what reaches the sender and line.a what the receiver wrote, so the sender's first
  // byte is the receiver's start character.
  EXPECT_EQ(d.line.b.ReadSoFar().front(), 'G');
  // No ACK for the good block.
  EXPECT_EQ(std::count(d.line.a.Written().begin(), d.line.a.Written().end(), ACK), 0);
}

// In batch mode the length in block 0 governs: 1000 bytes arrive in one 1024-byte block, and the
// file is cut back to 1000. The name lands capitalised as Report.Txt, and the block 0 date becomes
// the file time. Admission is asked once with the full path, the announced size and the letter
// given to XYReceive, while the file start reports letter Y.
TEST(Receiver, YmodemFileIsCutToItsLengthAndDated) {
  Duo d;
  Bytes content = Data(1000, 6);
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.DirSlash(), 'B'); },
                           [&] {
                             OfferHeader(d.peer, Header("report.txt", 1000));
                             SendData(d.peer, content, 1024);
                             OfferHeader(d.peer, EmptyHeaderBlock());
                           }}));
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  EXPECT_EQ(d.rig.ReadFile("Report.Txt"), content);
  FoundFile facts;
  ASSERT_TRUE(d.rig.files.FindFile(d.rig.Path("Report.Txt"), kFindAnyFile, facts));
  EXPECT_EQ(facts.unixTime, kMarch7At10);
  ASSERT_EQ(d.rig.admission.questions.size(), 1u);
  EXPECT_EQ(d.rig.admission.questions[0].path, d.rig.DirSlash() + "Report.Txt");
  EXPECT_EQ(d.rig.admission.questions[0].size, 1000);
  EXPECT_EQ(d.rig.admission.questions[0].letter, 'B');
  const auto* progress = d.rig.op.LastProgress();
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->bytes, 1024);
  EXPECT_EQ(progress->blockSize, 1000);
  auto starts = d.rig.op.FileStarts();
  EXPECT_EQ(starts.at(0).letter, 'Y');
  EXPECT_EQ(starts.at(0).expectedBytes, 1000);
}

// The date of block 0 is true Unix time and is kept to the second, whatever
// the local zone; a date that is missing, zero or not octal leaves the file
// with the time it was written.
struct DateCase {
  // Row name, used as the test suffix.
  const char* what;
  std::string fields;  // behind the name's NUL
  // True when the fields carry a usable date: the file time and the admission's unixDate must then
  // equal kJune12OddSecond. False means the file keeps its time of writing and admission sees 0.
  bool dated;
};

class ReceivedDates : public testing::TestWithParam<DateCase> {};

// The local zone is set to Europe/Berlin, not UTC, so passing the block 0 date through local time
// would shift the file time by the zone offset and fail the dated rows.
TEST_P(ReceivedDates, AreUnixSecondsOrTheTimeOfWriting) {
  InTimeZone berlin("Europe/Berlin");
  const DateCase& c = GetParam();
  Duo d;
  Bytes content = Data(3, 7);
  // The block starts zeroed, so the copied text is followed by NUL bytes that end its last field.
  HeaderBlock h{};
  std::string text = std::string("dated.txt") + '\0' + c.fields;
  std::memcpy(h.data(), text.data(), text.size());
  // Taken before the run, because an undated file's time is the moment it was written, which can
  // only be at or after this.
  int64_t before = static_cast<int64_t>(time(nullptr));
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.DirSlash(), 'B'); },
                           [&] {
                             OfferHeader(d.peer, h);
                             SendData(d.peer, content, 128);
                             OfferHeader(d.peer, EmptyHeaderBlock());
                           }}));
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  EXPECT_EQ(d.rig.ReadFile("Dated.Txt"), content);
  FoundFile facts;
  ASSERT_TRUE(d.rig.files.FindFile(d.rig.Path("Dated.Txt"), kFindAnyFile, facts));
  if (c.dated)
    EXPECT_EQ(facts.unixTime, kJune12OddSecond);
  else
    EXPECT_GE(facts.unixTime, before);
  EXPECT_EQ(d.rig.admission.questions.at(0).unixDate, c.dated ? kJune12OddSecond : 0);
}

// After the name come the length and then the date in octal; mode and further fields after the
// date must not disturb it. "3" has no date, "3 0" a zero one, and "9x8" and "zz" are not octal,
// so those four rows expect no date.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceivedDates,
    testing::Values(DateCase{"odd_seconds", "3 15212772303", true},
                    DateCase{"with_mode_field", "3 15212772303 100400 0 1 3", true},
                    DateCase{"no_date", "3", false}, DateCase{"zero", "3 0", false},
                    DateCase{"not_octal", "3 9x8", false}, DateCase{"letters", "3 zz", false}),
    [](const testing::TestParamInfo<DateCase>& i) { return std::string(i.param.what); });

// A mode in block 0 is the sender's business: the file is ours, made with
// 0666 less the umask.
TEST(Receiver, PeerModeIsNotApplied) {
  // With umask 022, a file made as 0666 comes out 0644 (0666 & ~022). Each announced mode, whether
  // read-only (100400), all-access (100777) or with the set-user-ID bit (104755), must give that
  // same 0644.
  mode_t oldMask = umask(022);
  for (const char* mode : {"100400", "100777", "104755"}) {
    Duo d;
    HeaderBlock h{};
    std::string text = std::string("moded") + '\0' + "3 15212772303 " + mode;
    std::memcpy(h.data(), text.data(), text.size());
    ASSERT_TRUE(d.world.Run({[&] { XYReceive(d.rig.env, d.rig.DirSlash(), 'B'); },
                             [&] {
                               OfferHeader(d.peer, h);
                               SendData(d.peer, Data(3, 1), 128);
                               OfferHeader(d.peer, EmptyHeaderBlock());
                             }}));
    struct stat st {};
    ASSERT_EQ(stat(d.rig.Path("Moded").c_str(), &st), 0) << mode;
    // Masking with 07777 drops the file-type bits, so only permission, set-ID and sticky bits are
    // compared.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << mode;
  }
  // The earlier mask is put back so later tests create files as before.
  umask(oldMask);
}

// A length beyond 32 bits is read whole: the admission and the window get
// it, and a file that ends far short of it has failed.
TEST(Receiver, YmodemLengthBeyondFourGiBIsReadWhole) {
  // 5368709120 is 5 GiB, above any 32-bit length, and INT64_MAX is the largest length that fits.
  // Each run sends one 1024-byte block and then an EOT pair. The file ends far short and must
  // fail, be reported as short and be deleted, while admission and the file start still see the
  // full announced value.
  for (int64_t announced : {int64_t{5368709120}, INT64_MAX}) {
    Duo d;
    bool ok = true;
    ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.DirSlash(), 'B'); },
                             [&] {
                               OfferHeader(d.peer, Header("huge.img", announced));
                               d.peer.Expect(B("C"), 40);
                               d.peer.Send(Frame(Data(1024, 3), 1, true));
                               d.peer.Expect(Bytes{ACK}, 40);
                               // First EOT is NAKed, second one ends the file.
                               d.peer.Send(Bytes{EOT});
                               d.peer.Expect(Bytes{NAK}, 40);
                               d.peer.Send(Bytes{EOT});
                               d.peer.Drain(30);
                             }}));
    EXPECT_FALSE(ok);
    ASSERT_EQ(d.rig.admission.questions.size(), 1u);
    EXPECT_EQ(d.rig.admission.questions[0].size, announced);
    auto starts = d.rig.op.FileStarts();
    ASSERT_EQ(starts.size(), 1u);
    // In the time check after this one, for 5 GiB the expectation is 5368709120 × 10 / 19227 =
    // 2792276 seconds, far past 65535. For INT64_MAX, multiplying by 10 first would overflow
    // int64, so that expectation divides first.
    EXPECT_EQ(starts[0].expectedBytes, announced);
    // Its transfer time at 19200 bit/s, whole (it was kept to 16 bits).
    EXPECT_EQ(starts[0].idealSeconds,
              announced > INT64_MAX / 10 ? announced / (19200 + 27) * 10 : announced * 10 / (19200 + 27));
    EXPECT_TRUE(d.rig.op.HasError("File ended short of its length")) << d.rig.op.Transcript();
    EXPECT_FALSE(d.rig.Exists("Huge.Img"));
  }
}

// A length field of "0" is treated as unknown, so, as in plain XMODEM, the file keeps the whole
// block: 100 bytes of data plus 28 of filler.
TEST(Receiver, YmodemLengthZeroKeepsTheFiller) {
  Duo d;
  Bytes content = Data(100, 6);
  HeaderBlock h{};
  // 7 bytes: the five of the name, its NUL and the digit. The literal's own final NUL is not
  // copied; the zeroed block supplies it.
  std::memcpy(h.data(), "nolen\0" "0", 7);
  ASSERT_TRUE(d.world.Run({[&] { XYReceive(d.rig.env, d.rig.DirSlash(), 'B'); },
                           [&] {
                             OfferHeader(d.peer, h);
                             SendData(d.peer, content, 128);
                             OfferHeader(d.peer, EmptyHeaderBlock());
                           }}));
  EXPECT_EQ(d.rig.ReadFile("Nolen"), Padded(content, 128));
}

// Names from block 0 must stay inside the target directory: "../escape" loses its path part and
// lands in in/ as Escape, and ".." alone is stored under the replacement name Badzfile.$$$.
// Nothing may appear in the parent directory under either case of the name.
TEST(Receiver, HostileNamesLandInsideTheDirectory) {
  Duo d;
  std::filesystem::create_directory(d.rig.dir / "in");
  std::string dir = d.rig.Path("in") + "/";
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, dir, 'B'); },
                           [&] {
                             OfferHeader(d.peer, Header("../escape", 5));
                             SendData(d.peer, Data(5, 1), 128);
                             OfferHeader(d.peer, Header("..", 5));
                             SendData(d.peer, Data(5, 2), 128);
                             OfferHeader(d.peer, EmptyHeaderBlock());
                           }}));
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  EXPECT_FALSE(d.rig.Exists("escape"));
  EXPECT_FALSE(d.rig.Exists("Escape"));
  EXPECT_TRUE(d.rig.Exists("in/Escape"));
  EXPECT_TRUE(d.rig.Exists("in/Badzfile.$$$"));
}

// A target naming an existing directory is treated as one even without the trailing slash, so the
// batch file goes inside it as A.Txt.
TEST(Receiver, DirectoryWithoutItsSeparatorStillMeansTheDirectory) {
  Duo d;
  std::filesystem::create_directory(d.rig.dir / "in");
  ASSERT_TRUE(d.world.Run({[&] { XYReceive(d.rig.env, d.rig.Path("in"), 'B'); },
                           [&] {
                             OfferHeader(d.peer, Header("a.txt", 5));
                             SendData(d.peer, Data(5, 1), 128);
                             OfferHeader(d.peer, EmptyHeaderBlock());
                           }}));
  EXPECT_TRUE(d.rig.Exists("in/A.Txt"));
}

// After "one" (2000 bytes, two 1024-byte blocks) completes, "two" is cancelled after its first
// block. The call fails, yet the finished first file stays intact while the partial second is
// deleted, and admission was asked about both.
TEST(Receiver, BatchWhoseSecondFileFailsKeepsTheFirst) {
  Duo d;
  Bytes first = Data(2000, 1);
  bool ok = true;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.DirSlash(), 'B'); },
                           [&] {
                             OfferHeader(d.peer, Header("one", 2000));
                             SendData(d.peer, first, 1024);
                             OfferHeader(d.peer, Header("two", 3000));
                             d.peer.Expect(B("C"), 40);
                             d.peer.Send(Frame(Data(1024, 2), 1, true));
                             d.peer.Expect(Bytes{ACK}, 40);
                             d.peer.Send(Bytes{CAN, CAN});
                             d.peer.Drain(30);
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(d.rig.ReadFile("One"), first);
  EXPECT_FALSE(d.rig.Exists("Two"));
  EXPECT_EQ(d.rig.admission.questions.size(), 2u);
}

// When the first block 0 is already the empty end-of-batch header, nothing is delivered, which
// counts as failure, and admission is never asked because no file was offered.
TEST(Receiver, EmptyBatchIsAcknowledgedAndCountsAsNoFile) {
  Duo d;
  bool ok = true;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.DirSlash(), 'B'); },
                           [&] { OfferHeader(d.peer, EmptyHeaderBlock()); }}));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(d.rig.admission.questions.empty());
}

// Admission answers with skip and noSpace set, so the offered 1 MiB file (1 << 20 bytes) is
// refused: the call fails and no file is created.
TEST(Receiver, AdmissionRefusalEndsTheBatchQuietly) {
  Duo d;
  d.rig.admission.answer = [](const sim::RecordingAdmission::Question&) {
    AdmitResult r;
    r.skip = r.noSpace = true;
    return r;
  };
  bool ok = true;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.DirSlash(), 'B'); },
                           [&] {
                             OfferHeader(d.peer, Header("big", 1 << 20));
                             d.peer.Drain(30);
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(d.rig.Exists("Big"));
}

// With letter G every start request is 'G', and the sender streams 5000 bytes as five 1024-byte
// blocks. The receiver must cut the 5120 received bytes back to the announced 5000 and report the
// file with letter G.
TEST(Receiver, YmodemGStreamsAndAcknowledgesOnlyBlockZeroAndEot) {
  Duo d;
  Bytes content = Data(5000, 3);
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.DirSlash(), 'G'); },
                           [&] {
                             OfferHeader(d.peer, Header("g.bin", 5000), "G");
                             SendData(d.peer, content, 1024, true, "G");
                             OfferHeader(d.peer, EmptyHeaderBlock(), "G");
                           }}));
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  EXPECT_EQ(d.rig.ReadFile("G.Bin"), content);
  EXPECT_EQ(d.rig.op.FileStarts().at(0).letter, 'G');
}

// After one ACKed block of a 4096-byte file the line hangs up. The receiver must fail with
// "Carrier lost" within 30 simulated seconds and delete the partial file.
TEST(Receiver, CarrierLossMidFileDeletesThePartialFile) {
  Duo d;
  bool ok = true;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.DirSlash(), 'B'); },
                           [&] {
                             OfferHeader(d.peer, Header("part", 4096));
                             d.peer.Expect(B("C"), 40);
                             d.peer.Send(Frame(Data(1024, 2), 1, true));
                             d.peer.Expect(Bytes{ACK}, 40);
                             d.peer.HangUp();
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(d.rig.Exists("Part"));
  EXPECT_TRUE(d.rig.op.HasError("Carrier lost")) << d.rig.op.Transcript();
  EXPECT_LT(d.world.ElapsedUs(), sim::Seconds(30));
}

// Escape is pressed at 3 simulated seconds while the sender pauses after block 1. When block 2
// then arrives, a CAN must appear among the receiver's next bytes, the console cancel message is
// shown and the file is deleted.
TEST(Receiver, EscapeAfterABlockCancels) {
  Duo d;
  d.rig.keys.PressEscapeAt(sim::Seconds(3));
  bool ok = true;
  Bytes after;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("f"), '1'); },
                           [&] {
                             d.peer.Expect(B("C"), 40);
                             d.peer.Send(Frame(Data(1024, 1), 1, true));
                             d.peer.Expect(Bytes{ACK}, 40);
                             d.peer.Sleep(40);
                             d.peer.Send(Frame(Data(1024, 2), 2, true));
                             after = d.peer.ReadAny(3, 50);
                             d.peer.Drain(20);
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(d.rig.op.HasMessage("Transfer cancelled from console"));
  EXPECT_FALSE(d.rig.Exists("f"));
  EXPECT_NE(std::find(after.begin(), after.end(), CAN), after.end());
}

// With no sender, letter 1 tries 25 times with 'C' and then gives up with two CANs; no file is
// started and none is left.
TEST(Receiver, SilentSenderFailsAfterTwentyFiveStartTimeouts) {
  Duo d;
  bool ok = true;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("f"), '1'); },
                           [&] { d.peer.Drain(600); }}));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(d.rig.Exists("f"));
  const Bytes& w = d.line.a.Written();
  EXPECT_EQ(std::count(w.begin(), w.end(), 'C'), 25);
  EXPECT_EQ(std::count(w.begin(), w.end(), CAN), 2);
  EXPECT_TRUE(d.rig.op.FileStarts().empty());
}

// Forwards to the POSIX services but writes only part of the n-th write.
class ShortWriteFiles : public FileServices {
 public:
  // failingWrite counts FileWrite calls from 1, so 0 never matches and leaves every write whole.
  explicit ShortWriteFiles(int failingWrite) : real_(MakePosixFileServices()), failAt_(failingWrite) {}
  int FileOpen(const std::string& p, uint8_t m) override { return real_->FileOpen(p, m); }
  int FileCreate(const std::string& p, uint16_t a) override { return real_->FileCreate(p, a); }
  int FileClose(int h) override { return real_->FileClose(h); }
  int32_t FileRead(int h, void* b, uint32_t c) override { return real_->FileRead(h, b, c); }
  int32_t FileWrite(int h, const void* b, uint32_t c) override {
    // Only half the requested count reaches the real write, so it returns fewer bytes than asked.
    if (++writes_ == failAt_) return real_->FileWrite(h, b, c / 2);
    return real_->FileWrite(h, b, c);
  }
  int64_t FileSeek(int h, int64_t p, int m) override { return real_->FileSeek(h, p, m); }
  int64_t FileSizeByHandle(int h) override { return real_->FileSizeByHandle(h); }
  int FileDelete(const std::string& p) override { return real_->FileDelete(p); }
  int FileCreateNew(const std::string& p) override { return real_->FileCreateNew(p); }
  int FileRename(const std::string& f, const std::string& t) override { return real_->FileRename(f, t); }
  int SetFileUnixTime(int h, int64_t t) override { return real_->SetFileUnixTime(h, t); }
  int IsDevice(int h) override { return real_->IsDevice(h); }
  int SetFileTime(int h, uint32_t t) override { return real_->SetFileTime(h, t); }
  bool FindFile(const std::string& p, uint8_t m, FoundFile& f) override { return real_->FindFile(p, m, f); }
  int64_t FreeSpace(const std::string& p) override { return real_->FreeSpace(p); }

 private:
  // Owns the POSIX services each call is forwarded to.
  std::unique_ptr<FileServices> real_;
  int failAt_;
  // Incremented before the comparison, so the first call is write 1.
  int writes_ = 0;
};

// The second write call comes back short, and the script expects that to be block 2. The receiver
// must answer with CAN CAN, not an ACK, report "Disk write error" and remove the file, so the
// intact block 1 goes as well.
TEST(Receiver, ShortWriteCancelsAndDeletes) {
  ShortWriteFiles files(2);
  sim::RigOptions options;
  options.files = &files;
  Duo d({}, options);
  bool ok = true;
  Bytes after;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("f"), '1'); },
                           [&] {
                             d.peer.Expect(B("C"), 40);
                             d.peer.Send(Frame(Data(1024, 1), 1, true));
                             d.peer.Expect(Bytes{ACK}, 40);
                             d.peer.Send(Frame(Data(1024, 2), 2, true));
                             after = d.peer.ReadAny(2, 50);
                             d.peer.Drain(30);
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(after, (Bytes{CAN, CAN}));
  EXPECT_TRUE(d.rig.op.HasError("Disk write error"));
  EXPECT_FALSE(d.rig.Exists("f"));
}

// Refuses every create, as a full or read-only directory would; injected
// through the file services so that the test holds when run as root.
class NoCreateFiles : public ShortWriteFiles {
 public:
  NoCreateFiles() : ShortWriteFiles(0) {}
  // Both create paths fail, so the outcome does not depend on file-system permissions or on
  // running as root.
  int FileCreate(const std::string&, uint16_t) override { return -1; }
  int FileCreateNew(const std::string&) override { return -1; }
};

// The receiver could not create its file, so it must not delete the file already there under that
// name: "keep me" survives, and the error is "Unable to create".
TEST(Receiver, FailedCreateDoesNotDeleteWhatIsThere) {
  NoCreateFiles files;
  sim::RigOptions options;
  options.files = &files;
  Duo d({}, options);
  d.rig.WriteFile("locked", B("keep me"));
  bool ok = true;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("locked"), 'X'); },
                           [&] { d.peer.Drain(30); }}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(d.rig.ReadFile("locked"), B("keep me"));
  EXPECT_TRUE(d.rig.op.HasError("Unable to create"));
}

}  // namespace
}  // namespace vn::xytest

namespace vn::xytest {
namespace {

// A sender pauses two seconds (plus its tick rounding) after its last block
// before EOT; the receiver's wait must outlast that, or a streamed file that
// arrived whole is cancelled and deleted.
TEST(Receiver, EotAfterTheSendersTwoSecondPauseIsTaken) {
  // For the streaming letter Q (start 'G', no ACK awaited) and for letter 1 (start 'C'), an EOT
  // pair after a pause of 21 on the sender's clock must still end the file, which must be exactly
  // the one 1024-byte block.
  for (char letter : {'Q', '1'}) {
    Duo d;
    bool ok = false;
    Bytes content = Data(1024, 9);
    ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("f"), letter); },
                             [&] {
                               d.peer.Expect(B(letter == 'Q' ? "G" : "C"), 40);
                               d.peer.Send(Frame(content, 1, true));
                               if (letter != 'Q') d.peer.Expect(Bytes{ACK}, 40);
                               d.peer.Sleep(21);
                               EndFile(d.peer);
                             }}));
    EXPECT_TRUE(ok) << letter << "\n" << d.rig.op.Transcript();
    EXPECT_EQ(d.rig.ReadFile("f"), content);
  }
}

}  // namespace
}  // namespace vn::xytest

namespace vn::xytest {
namespace {

// A single 04h where a block should start may be line noise: the receiver
// NAKs it and ends the file only when the EOT comes again.
struct StrayEotCase {
  // Row name, printed by PrintTo and used as the test suffix.
  const char* what;
  // Receive letter; Q streams, so the script then waits for no ACKs.
  char letter;
  bool replacesLead;  // the 04h stands in for the SOH instead of coming before it
};

// Makes gtest print a failing row by its name rather than its raw bytes.
void PrintTo(const StrayEotCase& c, std::ostream* os) { *os << c.what; }

class ReceiverStrayEot : public testing::TestWithParam<StrayEotCase> {};

// Blocks 1 and 2 arrive normally, then an EOT shows up at block 3. Before a whole block 3, the EOT
// is NAKed and the block is taken. Over block 3's lead byte, the EOT and the rest each draw a NAK
// and block 3 is sent again. Either way the file is all four blocks, 512 bytes, and completed.
TEST_P(ReceiverStrayEot, FileArrivesWholeAndIdentical) {
  const StrayEotCase& c = GetParam();
  // Streaming changes only which ACKs the script waits for; the stray EOT draws a NAK under Q too.
  const bool streaming = c.letter == 'Q';
  Duo d;
  // The stray comes at block 3: after a 04h in place of its SOH, the number
  // 03h and the rest are plain debris.
  Bytes a = Data(128, 21), a2 = Data(128, 20), b = Data(128, 22), last = Data(128, 23);
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("f"), c.letter); },
                           [&] {
                             d.peer.Expect(B(streaming ? "G" : c.letter == 'X' ? "CK" : "C"), 40);
                             d.peer.Send(Frame(a, 1, true));
                             if (!streaming) d.peer.Expect(Bytes{ACK}, 40);
                             d.peer.Send(Frame(a2, 2, true));
                             if (!streaming) d.peer.Expect(Bytes{ACK}, 40);
                             Bytes second = Frame(b, 3, true);
                             if (c.replacesLead) {
                               Bytes spoilt = second;
                               spoilt[0] = EOT;
                               d.peer.Send(spoilt);
                               // NAK for the 04h, then NAK for the rest as debris.
                               d.peer.Expect(Bytes{NAK, NAK}, 100);
                               d.peer.Send(second);
                             } else {
                               d.peer.Send(sim::Cat({Bytes{EOT}, second}));
                               d.peer.Expect(Bytes{NAK}, 40);
                             }
                             if (!streaming) d.peer.Expect(Bytes{ACK}, 40);
                             d.peer.Send(Frame(last, 4, true));
                             if (!streaming) d.peer.Expect(Bytes{ACK}, 40);
                             EndFile(d.peer);
                           }}));
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  EXPECT_EQ(d.rig.ReadFile("f"), sim::Cat({a, a2, b, last}));
  EXPECT_TRUE(d.rig.op.HasMessage("Transfer completed"));
}

// Three letters with the EOT ahead of block 3, and letter 1 with the EOT in place of its lead
// byte.
INSTANTIATE_TEST_SUITE_P(Table, ReceiverStrayEot,
                         testing::Values(StrayEotCase{"XBeforeTheBlock", 'X', false},
                                         StrayEotCase{"OneKBeforeTheBlock", '1', false},
                                         StrayEotCase{"QBeforeTheBlock", 'Q', false},
                                         StrayEotCase{"OneKInPlaceOfTheSoh", '1', true}),
                         [](const testing::TestParamInfo<StrayEotCase>& i) { return std::string(i.param.what); });

// For 1 and for Q the first EOT is NAKed and the second ACKed, and that ACK is the last byte
// written. Exactly one NAK in the whole session shows the data block drew none.
TEST(Receiver, EotPairIsNakedThenAcknowledgedAndEndsTheFile) {
  for (char letter : {'1', 'Q'}) {
    Duo d;
    Bytes content = Data(1024, 24);
    bool ok = false;
    ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("f"), letter); },
                             [&] {
                               d.peer.Expect(B(letter == 'Q' ? "G" : "C"), 40);
                               d.peer.Send(Frame(content, 1, true));
                               if (letter != 'Q') d.peer.Expect(Bytes{ACK}, 40);
                               EndFile(d.peer);
                               d.peer.Drain(30);
                             }}));
    EXPECT_TRUE(ok) << letter << "\n" << d.rig.op.Transcript();
    EXPECT_EQ(d.rig.ReadFile("f"), content);
    // After the block's answer: NAK for the first EOT, ACK for the second, nothing more.
    const Bytes& w = d.line.a.Written();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(Bytes(w.end() - 2, w.end()), (Bytes{NAK, ACK}));
    EXPECT_EQ(std::count(w.begin(), w.end(), NAK), 1) << letter;
  }
}

// After the NAK for a first EOT a sender that answers nothing has nothing
// more to send (one seen repeats its EOT only after 20 s): silence ends the
// file as received, also for the streaming letters, where counting it as an
// error cancelled and deleted a file that had arrived whole.
TEST(Receiver, EotThenSilenceEndsTheFileAsReceived) {
  // After the NAK the sender stays silent. Within the wait the receiver must ACK on its own and
  // finish with the file as received, with no timeout error and no CAN, for both the checked and
  // the streaming letter.
  for (char letter : {'1', 'Q'}) {
    Duo d;
    bool ok = false;
    Bytes content = Data(1024, 25);
    ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("f"), letter); },
                             [&] {
                               d.peer.Expect(B(letter == 'Q' ? "G" : "C"), 40);
                               d.peer.Send(Frame(content, 1, true));
                               if (letter != 'Q') d.peer.Expect(Bytes{ACK}, 40);
                               d.peer.Send(Bytes{EOT});
                               d.peer.Expect(Bytes{NAK}, 40);
                               d.peer.Expect(Bytes{ACK}, 100);
                               d.peer.Drain(30);
                             }}));
    EXPECT_TRUE(ok) << letter << "\n" << d.rig.op.Transcript();
    EXPECT_EQ(d.rig.ReadFile("f"), content) << letter;
    EXPECT_TRUE(d.rig.op.HasMessage("Transfer completed")) << letter;
    EXPECT_FALSE(d.rig.op.HasError("Timeout, error #")) << letter << "\n" << d.rig.op.Transcript();
    const Bytes& w = d.line.a.Written();
    EXPECT_EQ(std::count(w.begin(), w.end(), CAN), 0) << letter;
  }
}

// The same silence on a line that hung up is no end of file.
TEST(Receiver, EotThenHangUpFailsTheFile) {
  // As above, but the line hangs up after the NAK. f already held "there before", and the failed
  // receive must leave exactly those contents.
  Duo d;
  d.rig.WriteFile("f", B("there before"));
  bool ok = true;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYReceive(d.rig.env, d.rig.Path("f"), 'Q'); },
                           [&] {
                             d.peer.Expect(B("G"), 40);
                             d.peer.Send(Frame(Data(1024, 25), 1, true));
                             d.peer.Send(Bytes{EOT});
                             d.peer.Expect(Bytes{NAK}, 40);
                             d.peer.HangUp();
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(d.rig.ReadFile("f"), B("there before"));
}

}  // namespace
}  // namespace vn::xytest

namespace vn::xytest {
namespace {

// Escape while the sender is silent between blocks (no block ever comes to
// look at it): the wait ends at its next timeout and cancels.
TEST(Receiver, EscapeWhileNoBlockComesCancels) {
  // Escape is pressed at 3 seconds while nothing follows the ACKed block 1, for letter 1 and for a
  // batch (B, a 5000-byte file with date 0). The receiver must cancel with exactly two CANs and
  // return before 10 simulated seconds.
  for (char letter : {'1', 'B'}) {
    Duo d;
    d.rig.keys.PressEscapeAt(sim::Seconds(3));
    bool ok = true;
    int64_t endedUs = 0;
    std::string target = letter == 'B' ? d.rig.DirSlash() : d.rig.Path("f");
    ASSERT_TRUE(d.world.Run({[&] {
                               ok = XYReceive(d.rig.env, target, letter);
                               // Timed inside the receiver's task, so the sender's drain
                               // afterwards is not counted.
                               endedUs = d.world.ElapsedUs();
                             },
                             [&] {
                               if (letter == 'B') OfferHeader(d.peer, BuildHeaderBlock("f", 5000, 0));
                               d.peer.Expect(B("C"), 40);
                               d.peer.Send(Frame(Data(1024, 1), 1, true));
                               d.peer.Expect(Bytes{ACK}, 40);
                               d.peer.Drain(100);
                             }}));
    EXPECT_FALSE(ok) << letter;
    EXPECT_TRUE(d.rig.op.HasMessage("Transfer cancelled from console")) << letter << d.rig.op.Transcript();
    EXPECT_LT(endedUs, sim::Seconds(10)) << letter;
    const Bytes& w = d.line.a.Written();
    EXPECT_EQ(std::count(w.begin(), w.end(), CAN), 2) << letter;
  }
}

}  // namespace
}  // namespace vn::xytest
