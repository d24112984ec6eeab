// Our sender against a scripted receiver on the simulated line: start
// characters, check modes, block sizes and their switches, block numbers,
// answers (ACK, NAK, timeout, CAN), Escape, EOT and block 0.
#include <filesystem>

#include "xy_test_util.h"

namespace vn::xytest {
namespace {

using sim::B;

// Reads data blocks (answering each with ACK unless streaming) until EOT;
// returns the blocks. The EOT is acknowledged.
std::vector<PeerBlock> TakeFile(sim::PeerScript& peer, bool crc, bool ack = true) {
  std::vector<PeerBlock> blocks;
  for (;;) {
    // Waits up to 40 s for a block's lead byte; ReadAny counts in tenths of a second. An empty
    // read means the sender went quiet.
    Bytes first = peer.ReadAny(1, 400);
    if (first.empty()) peer.Fail("nothing after block " + std::to_string(blocks.size()));
    if (first[0] == EOT) {
      peer.Send(Bytes{ACK});
      return blocks;
    }
    if (first[0] != SOH && first[0] != STX) peer.Fail("unexpected " + sim::Hex(first));
    // SOH announces 128 data bytes and STX 1024; any other byte fails the script.
    size_t size = first[0] == SOH ? 128 : 1024;
    // Number, complement, data and then a 2-byte CRC or a 1-byte checksum. For a 1K CRC block that
    // is 2 + 1024 + 2 = 1028 bytes.
    Bytes rest = peer.ReadAny(2 + size + (crc ? 2 : 1), 100);
    PeerBlock b;
    b.lead = first[0];
    b.number = rest.at(0);
    b.data.assign(rest.begin() + 2, rest.begin() + 2 + static_cast<long>(size));
    xy::BlockCheck want = xy::ComputeCheck(b.data.data(), size, crc);
    // Every check byte must equal ComputeCheck over the data, so a wrong check mode or changed
    // data fails at once.
    for (size_t i = 0; i < want.count; ++i)
      if (rest.at(2 + size + i) != want.bytes[i]) peer.Fail("bad check");
    blocks.push_back(std::move(b));
    // With ack false the peer behaves as a streaming receiver and answers no data block. The EOT
    // is acknowledged either way.
    if (ack) peer.Send(Bytes{ACK});
  }
}

Bytes Joined(const std::vector<PeerBlock>& blocks) {
  Bytes all;
  // Concatenates the data in arrival order, filler included, so callers compare the content only
  // as a prefix.
  for (const auto& b : blocks) all.insert(all.end(), b.data.begin(), b.data.end());
  return all;
}

std::vector<size_t> Sizes(const std::vector<PeerBlock>& blocks) {
  std::vector<size_t> s;
  // Data length of each block in order, for comparison with an expected split such as {1024, 128,
  // ...}.
  for (const auto& b : blocks) s.push_back(b.data.size());
  return s;
}

struct SizeCase {
  char letter;
  size_t fileSize;
  // Exact data-block sizes a CRC receiver should see for this letter and file size.
  std::vector<size_t> blocks;
};

class SenderBlockSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(SenderBlockSizes, CrcReceiverGetsTheseBlocks) {
  const SizeCase& c = GetParam();
  Duo d;
  Bytes content = sim::RandomBytes(c.fileSize, 3);
  d.rig.WriteFile("f.bin", content);
  bool ok = false;
  std::vector<PeerBlock> blocks;
  // Q is paired with a G start and gets no ACKs. Every other letter here gets a C start and an ACK
  // per block.
  bool streaming = c.letter == 'Q';
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f.bin"), c.letter); },
                           [&] {
                             d.peer.Send(streaming ? B("G") : B("C"));
                             blocks = TakeFile(d.peer, true, !streaming);
                           }}));
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  EXPECT_EQ(Sizes(blocks), c.blocks);
  Bytes got = Joined(blocks);
  ASSERT_GE(got.size(), content.size());
  EXPECT_TRUE(std::equal(content.begin(), content.end(), got.begin()));
  // Block numbers start at 1 and wrap modulo 256.
  for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].number, (i + 1) & 0xFF);
}

// 1920 bytes split as one 1K block, then 896 = 7 × 128 as seven short blocks.
const std::vector<size_t> k1Plus7 = {1024, 128, 128, 128, 128, 128, 128, 128};
// Across the table, a remainder of up to 896 bytes goes as 128-byte blocks and anything longer as
// a 1K block. So 895 gives 7 × 128, 900 gives one 1K block, and 976 left after the first 1K gives
// a second 1K. X keeps to 128 throughout, and an empty file sends no data block.
INSTANTIATE_TEST_SUITE_P(
    Table, SenderBlockSizes,
    testing::Values(SizeCase{'1', 1024 + 896, k1Plus7}, SizeCase{'Q', 1024 + 896, k1Plus7},
                    SizeCase{'1', 900, {1024}}, SizeCase{'1', 1024 + 976, {1024, 1024}},
                    SizeCase{'1', 895, std::vector<size_t>(7, 128)}, SizeCase{'X', 300, {128, 128, 128}},
                    SizeCase{'1', 0, {}}));

// The last block was once filled with whatever the buffer held (the block
// before, or for a short file memory never written): it is Ctrl-Z now.
TEST(Sender, XmodemLastBlockIsFilledWithCtrlZ) {
  // A NAK start asks for checksum mode. 200 bytes split as 128 + 72, and the second block is
  // filled with 56 bytes of 0x1A.
  Duo d;
  Bytes content = sim::RandomBytes(200, 5);
  d.rig.WriteFile("f", content);
  std::vector<PeerBlock> blocks;
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f"), 'X'); },
                           [&] {
                             d.peer.Send(Bytes{NAK});
                             blocks = TakeFile(d.peer, false);
                           }}));
  EXPECT_TRUE(ok);
  ASSERT_EQ(Sizes(blocks), (std::vector<size_t>{128, 128}));
  Bytes second(content.begin() + 128, content.end());
  second.insert(second.end(), 56, 0x1A);
  EXPECT_EQ(blocks[1].data, second);
  EXPECT_TRUE(d.rig.op.HasMessage("Waiting for receiver to acknowledge end of file"));
  // One file start is recorded: the shown label F, letter X and the full 200 expected bytes.
  auto starts = d.rig.op.FileStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].label, "F");
  EXPECT_EQ(starts[0].letter, 'X');
  EXPECT_EQ(starts[0].expectedBytes, 200);
}

TEST(Sender, ChecksumReceiverGrowsToOneKAfterThreeAcksForLetter1) {
  // A NAK start with letter 1 begins with three 128-byte checksum blocks, then moves to 1K blocks:
  // 384 + 4 × 1024 = 4480. The last 520 bytes need five 128-byte blocks, since four hold only 512.
  Duo d;
  Bytes content = sim::RandomBytes(5000, 9);
  d.rig.WriteFile("f", content);
  std::vector<PeerBlock> blocks;
  ASSERT_TRUE(d.world.Run({[&] { XYSend(d.rig.env, d.rig.Path("f"), '1'); },
                           [&] {
                             d.peer.Send(Bytes{NAK});
                             blocks = TakeFile(d.peer, false);
                           }}));
  EXPECT_EQ(Sizes(blocks), (std::vector<size_t>{128, 128, 128, 1024, 1024, 1024, 1024, 128, 128,
                                                128, 128, 128}));
  Bytes got = Joined(blocks);
  EXPECT_TRUE(std::equal(content.begin(), content.end(), got.begin()));
}

TEST(Sender, BlockNumberWrapsAt256) {
  Duo d;
  // The file is 257 full 128-byte blocks, and block i carries (i + 1) & 0xFF: index 254 is 255,
  // 255 is 0 and 256 is 1. The CK start is taken as CRC mode.
  d.rig.WriteFile("f", sim::RandomBytes(257 * 128, 2));
  std::vector<PeerBlock> blocks;
  ASSERT_TRUE(d.world.Run({[&] { XYSend(d.rig.env, d.rig.Path("f"), 'X'); },
                           [&] {
                             d.peer.Send(B("CK"));
                             blocks = TakeFile(d.peer, true);
                           }}));
  ASSERT_EQ(blocks.size(), 257u);
  EXPECT_EQ(blocks[254].number, 255);
  EXPECT_EQ(blocks[255].number, 0);
  EXPECT_EQ(blocks[256].number, 1);
}

TEST(Sender, LetterXWithStreamingReceiverStreamsSmallCrcBlocksShownAsQ) {
  // Letter X facing a G start streams 1000 bytes as eight 128-byte CRC blocks with no ACKs. The
  // start is recorded under letter Q.
  Duo d;
  d.rig.WriteFile("f", sim::RandomBytes(1000, 2));
  std::vector<PeerBlock> blocks;
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f"), 'X'); },
                           [&] {
                             d.peer.Send(B("G"));
                             blocks = TakeFile(d.peer, true, /*ack=*/false);
                           }}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(Sizes(blocks), std::vector<size_t>(8, 128));
  EXPECT_EQ(d.rig.op.FileStarts().at(0).letter, 'Q');
}

TEST(Sender, NakAndTimeoutResendTheSameBlock) {
  // Five 128-byte blocks; the first four are acknowledged normally to reach block 5.
  Duo d;
  Bytes content = sim::RandomBytes(128 * 5, 4);
  d.rig.WriteFile("f", content);
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f"), 'X'); },
                           [&] {
                             d.peer.Send(B("C"));
                             for (int i = 1; i <= 4; ++i) {
                               PeerBlock b = ReadBlock(d.peer, true);
                               EXPECT_EQ(b.number, i);
                               d.peer.Send(Bytes{ACK});
                             }
                             PeerBlock first = ReadBlock(d.peer, true);
                             d.peer.Send(Bytes{NAK});
                             // A NAK must bring back block 5 with identical data.
                             PeerBlock again = ReadBlock(d.peer, true);
                             EXPECT_EQ(first.data, again.data);
                             // No answer: the sender waits 10 s, then resends.
                             PeerBlock third = ReadBlock(d.peer, true, 150);
                             EXPECT_EQ(third.number, 5);
                             d.peer.Send(Bytes{ACK});
                             // Once block 5 is acknowledged, only an EOT may follow, within 5 s.
                             d.peer.Expect(Bytes{EOT}, 50);
                             d.peer.Send(Bytes{ACK});
                           }}));
  EXPECT_TRUE(ok);
  // The transcript must show the NAK on block 5 with "0" and the later timeout on block 5 with
  // "1".
  EXPECT_TRUE(d.rig.op.HasError("NAK (5) error #", "0")) << d.rig.op.Transcript();
  EXPECT_TRUE(d.rig.op.HasError("Timeout (5), error #", "1"));
}

TEST(Sender, SingleCanCountsTwoCansCancel) {
  Duo d;
  d.rig.WriteFile("f", sim::RandomBytes(128 * 4, 4));
  bool ok = true;
  Bytes tail;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f"), 'X'); },
                           [&] {
                             d.peer.Send(B("C"));
                             ReadBlock(d.peer, true);
                             d.peer.Send(Bytes{CAN, ACK});  // one CAN does not end the wait
                             ReadBlock(d.peer, true);
                             // Two CANs in one answer cancel. The sender answers with two CANs of
                             // its own and logs the remote cancel exactly once.
                             d.peer.Send(Bytes{CAN, CAN});
                             tail = d.peer.ReadAny(2, 50);
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(tail, (Bytes{CAN, CAN}));
  EXPECT_EQ(d.rig.op.CountMessages("Transfer cancelled by remote"), 1);
}

TEST(Sender, EscapeDuringDataCancels) {
  Duo d;
  d.rig.WriteFile("f", sim::RandomBytes(128 * 4, 4));
  // Escape is pressed at 5 s of simulated time, while the sender waits for the first block's ACK.
  d.rig.keys.PressEscapeAt(sim::Seconds(5));
  bool ok = true;
  Bytes tail;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f"), 'X'); },
                           [&] {
                             d.peer.Send(B("C"));
                             ReadBlock(d.peer, true);
                             d.peer.Sleep(60);  // past the key press
                             d.peer.Send(Bytes{ACK});
                             tail = d.peer.ReadAny(2, 50);
                           }}));
  EXPECT_FALSE(ok);
  // A console cancel also puts exactly two CANs on the line.
  EXPECT_EQ(tail, (Bytes{CAN, CAN}));
  EXPECT_TRUE(d.rig.op.HasMessage("Transfer cancelled from console"));
}

TEST(Sender, SilentReceiverFailsAfterTenStartTimeoutsAtNoRealCost) {
  Duo d;
  d.rig.WriteFile("f", sim::RandomBytes(10, 4));
  bool ok = true;
  Bytes tail;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f"), '1'); },
                           [&] { tail = d.peer.ReadAny(2, 400); }}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(tail, (Bytes{CAN, CAN}));
  EXPECT_EQ(d.rig.op.FileStarts().size(), 1u);
  EXPECT_GE(d.world.ElapsedUs(), sim::Seconds(29));
}

TEST(Sender, EotNotAcknowledgedStillSucceeds) {
  Duo d;
  // An empty file sends no data block, only EOT. The peer collects 11 of them over up to 80 s
  // without answering, and X still reports success.
  d.rig.WriteFile("f", Bytes{});
  bool ok = false;
  Bytes eots;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f"), 'X'); },
                           [&] {
                             d.peer.Send(B("C"));
                             eots = d.peer.ReadAny(20, 800);
                           }}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(eots, Bytes(11, EOT));
  EXPECT_TRUE(d.rig.op.HasMessage("End of file not acknowledged"));
}

// A caller whose line stalled for good stays connected and says nothing:
// streamed blocks were never acknowledged, so without the EOT's ACK the
// file is not reported as sent (the chaos run caught it reported whole).
TEST(Sender, StreamedFileWhoseEotIsNeverAcknowledgedIsNotSent) {
  Duo d;
  d.rig.WriteFile("f", sim::RandomBytes(5000, 4));
  bool ok = true;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f"), 'Q'); },
                           [&] {
                             d.peer.Send(B("G"));
                             // ReadAny asks for far more than a 5000-byte file sends, so the peer
                             // keeps reading silently for the full 80 s.
                             d.peer.ReadAny(100000, 800);  // everything, EOTs included; never a word
                           }}));
  // Unlike the X case above, Q's unanswered EOT fails the file while logging the same message.
  EXPECT_FALSE(ok) << d.rig.op.Transcript();
  EXPECT_TRUE(d.rig.op.HasMessage("End of file not acknowledged"));
}

TEST(Sender, UnopenableFileSendsNothingForXmodem) {
  // Only the sender runs. Opening fails before any byte reaches the line, not even a CAN.
  Duo d;
  bool ok = true;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("Missing.Bin"), 'X'); }}));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(d.rig.op.HasError("Unable to open"));
  EXPECT_TRUE(d.line.a.Written().empty());
}

// Ymodem's length is decimal text and Xmodem has none: a file of 2 GiB or
// more (sparse, nothing of it moves) is offered whole, and its blocks go out.
struct HugeCase {
  char letter;
  // Sparse file size in bytes: 2 GiB, or 5 GiB, which also needs more than 32 bits.
  int64_t size;
};

class HugeFiles : public testing::TestWithParam<HugeCase> {};

TEST_P(HugeFiles, AreOfferedWithTheirWholeLength) {
  const HugeCase& c = GetParam();
  Duo d;
  d.rig.WriteFile("huge.img", Bytes{});
  // resize_file extends the empty file without writing any data.
  std::filesystem::resize_file(d.rig.Path("huge.img"), static_cast<uint64_t>(c.size));
  bool ok = true;
  std::optional<ParsedHeader> offered;
  PeerBlock first;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("huge.img"), c.letter); },
                           [&] {
                             // Only B sends block 0 first. The peer parses and acknowledges it,
                             // then sends a second C after 0.3 s to start the data.
                             if (c.letter == 'B') {
                               d.peer.Send(B("C"));
                               PeerBlock header = ReadBlock(d.peer, true);
                               HeaderBlock block{};
                               std::copy(header.data.begin(), header.data.end(), block.begin());
                               offered = ParseHeaderBlock(block);
                               d.peer.Send(Bytes{ACK});
                               d.peer.Sleep(3);
                             }
                             d.peer.Send(B("C"));
                             first = ReadBlock(d.peer, true);
                             // After the first data block, two CANs end the transfer. Drain then
                             // takes whatever the sender answers within 3 s.
                             d.peer.Send(Bytes{CAN, CAN});
                             d.peer.Drain(30);
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(d.rig.op.HasError("File too large")) << d.rig.op.Transcript();
  // Data starts at block 1 for both letters, so the size did not stop the data going out.
  EXPECT_EQ(first.number, 1);
  if (c.letter == 'B') {
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(offered->length, c.size);
  }
  auto starts = d.rig.op.FileStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].expectedBytes, c.size);
  // Its transfer time at 19200 bit/s, whole (it was kept to 16 bits).
  EXPECT_EQ(starts[0].idealSeconds, c.size * 10 / (19200 + 27));
}

INSTANTIATE_TEST_SUITE_P(Table, HugeFiles,
                         testing::Values(HugeCase{'B', int64_t{1} << 31},
                                         HugeCase{'B', int64_t{5} << 30},
                                         HugeCase{'X', int64_t{5} << 30}),
                         [](const testing::TestParamInfo<HugeCase>& i) {
                           return std::string(1, i.param.letter) + "_" + std::to_string(i.param.size);
                         });

// Block 0 carries the file's own name (its UTF-8 bytes and its case), its
// date as true Unix time, odd seconds and all, whatever the local zone, and
// its own permission bits as a regular file.
TEST(Sender, YmodemOffersTheRealNameAndTheUnixDate) {
  // Local time is set to Europe/Berlin, so any use of local time would shift the date. Each of the
  // four UTF-8 names is offered in its own World.
  InTimeZone berlin("Europe/Berlin");
  for (std::string name : {"B\xC3\xA4r \xC3\x9C" "bung.TXT", "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1.txt",
                           "\xE6\x96\x87\xE4\xBB\xB6.txt", "\xF0\x9F\x98\x80.txt"}) {
    Duo d;
    d.rig.WriteFile(name, Bytes{1, 2, 3});
    SetModified(d.rig.Path(name), kJune12OddSecond);
    // 0640 comes back as the mode field 100640: the octal regular-file type bits plus 0640.
    std::filesystem::permissions(d.rig.Path(name), std::filesystem::perms(0640));
    std::optional<ParsedHeader> offered;
    std::string rawName, rawFields;
    ASSERT_TRUE(d.world.Run({[&] { XYSend(d.rig.env, d.rig.Path(name), 'B'); },
                             [&] {
                               d.peer.Send(B("C"));
                               PeerBlock header = ReadBlock(d.peer, true);
                               HeaderBlock block{};
                               std::copy(header.data.begin(), header.data.end(), block.begin());
                               // rawName stops at the header's first NUL and rawFields starts just
                               // past it. Both are therefore checked as raw bytes of block 0,
                               // before parsing.
                               rawName = reinterpret_cast<const char*>(block.data());
                               rawFields = reinterpret_cast<const char*>(block.data() + rawName.size() + 1);
                               offered = ParseHeaderBlock(block);
                               d.peer.Send(Bytes{CAN, CAN});
                               d.peer.Drain(30);
                             }}));
    EXPECT_EQ(rawName, name);
    // The length 3 in decimal, then the date and mode as Ymodem's octal fields, separated by
    // single spaces.
    EXPECT_EQ(rawFields, "3 15212772303 100640");
    ASSERT_TRUE(offered.has_value());
    EXPECT_TRUE(offered->hasDate);
    EXPECT_EQ(offered->unixTime, kJune12OddSecond) << name;
    EXPECT_EQ(offered->length, 3);
  }
}

// A file of nine digits' length (sparse, nothing of it moves): block 0
// carries the whole number.
TEST(Sender, YmodemHeaderCarriesANineDigitLengthWhole) {
  Duo d;
  d.rig.WriteFile("big.iso", Bytes{});
  // 123456789 bytes, nine digits, with no data written.
  std::filesystem::resize_file(d.rig.Path("big.iso"), 123456789);
  bool ok = true;
  ParsedHeader offered;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("big.iso"), 'B'); },
                           [&] {
                             d.peer.Send(B("C"));
                             PeerBlock header = ReadBlock(d.peer, true);
                             HeaderBlock block{};
                             std::copy(header.data.begin(), header.data.end(), block.begin());
                             offered = ParseHeaderBlock(block);
                             d.peer.Send(Bytes{CAN, CAN});
                             d.peer.Drain(30);
                           }}));
  EXPECT_FALSE(ok);
  // The parsed name comes back as Big.Iso for the file big.iso; the length is exact.
  EXPECT_EQ(offered.name, "Big.Iso");
  EXPECT_EQ(offered.length, 123456789);
}

TEST(Sender, YmodemHeaderThenDataThenEndOfBatch) {
  // The file holds 1000 bytes dated 400 days back. Block 0 must equal, byte for byte, a header
  // built from the date and permissions FindFile reports.
  Duo d;
  Bytes content = sim::RandomBytes(1000, 8);
  d.rig.WriteFile("Report.TXT", content);
  std::filesystem::last_write_time(
      d.rig.Path("Report.TXT"),
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  FoundFile facts;
  ASSERT_TRUE(d.rig.files.FindFile(d.rig.Path("Report.TXT"), kFindAnyFile, facts));
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] {
                             ok = XYSend(d.rig.env, d.rig.Path("Report.TXT"), 'B');
                             XYSend(d.rig.env, "", 'B');
                           },
                           [&] {
                             d.peer.Send(B("C"));
                             PeerBlock header = ReadBlock(d.peer, true);
                             EXPECT_EQ(header.number, 0);
                             HeaderBlock want = BuildHeaderBlock("Report.TXT", 1000, facts.unixTime, facts.permissions);
                             EXPECT_EQ(header.data, Bytes(want.begin(), want.end()));
                             d.peer.Send(Bytes{ACK});
                             // After the header's ACK, a 0.3 s pause and a second C start the data
                             // phase.
                             d.peer.Sleep(3);
                             d.peer.Send(B("C"));
                             auto blocks = TakeFile(d.peer, true);
                             // With letter B, 1000 bytes go as one 1K block.
                             ASSERT_EQ(Sizes(blocks), std::vector<size_t>{1024});
                             EXPECT_TRUE(std::equal(content.begin(), content.end(), blocks[0].data.begin()));
                             // The empty-name send gives an all-zero 128-byte block 0, which ends
                             // the batch. After its ACK an EOT still follows within 2 s and is
                             // acknowledged.
                             d.peer.Send(B("C"));
                             PeerBlock last = ReadBlock(d.peer, true);
                             EXPECT_EQ(last.data, Bytes(128, 0));
                             d.peer.Send(Bytes{ACK});
                             d.peer.Expect(Bytes{EOT}, 20);
                             d.peer.Send(Bytes{ACK});
                           }}));
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  EXPECT_TRUE(d.rig.op.HasMessage("Sending file data"));
  EXPECT_TRUE(d.rig.op.HasMessage("Ending batch session"));
  EXPECT_EQ(d.rig.op.FileStarts().at(0).letter, 'Y');
  // The start is recorded as Y with the label Report.Txt, while block 0 carries Report.TXT as
  // written on disk.
  EXPECT_EQ(d.rig.op.FileStarts().at(0).label, "Report.Txt");
}

TEST(Sender, HeaderTimeoutCountsFromOne) {
  Duo d;
  d.rig.WriteFile("a", sim::RandomBytes(10, 1));
  bool ok = true;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("a"), 'B'); },
                           [&] {
                             // The header goes unanswered; the peer reads its resend within 6 s,
                             // then sends a single CAN.
                             d.peer.Send(B("C"));
                             ReadBlock(d.peer, true);  // no answer
                             ReadBlock(d.peer, true, 60);
                             d.peer.Send(Bytes{CAN});
                           }}));
  EXPECT_FALSE(ok);
  // The first header timeout is logged as error number 1, and the header is reported as
  // unacknowledged.
  EXPECT_TRUE(d.rig.op.HasError("Timeout, error #", "1"));
  EXPECT_TRUE(d.rig.op.HasError("Receiver didn't acknowledge header.."));
}

TEST(Sender, YmodemGStreamsHeaderAndTakesTheAckAsStray) {
  Duo d;
  Bytes content = sim::RandomBytes(3000, 8);
  d.rig.WriteFile("g", content);
  bool ok = false;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("g"), 'G'); },
                           [&] {
                             // G needs no answer to the header, so the ACK sent here must not
                             // upset the sender. After 1 s a second G starts the 3000 streamed
                             // bytes.
                             d.peer.Send(B("G"));
                             ReadBlock(d.peer, true);
                             d.peer.Send(Bytes{ACK});
                             d.peer.Sleep(10);
                             d.peer.Send(B("G"));
                             auto blocks = TakeFile(d.peer, true, false);
                             Bytes got = Joined(blocks);
                             EXPECT_TRUE(std::equal(content.begin(), content.end(), got.begin()));
                           }}));
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  EXPECT_EQ(d.rig.op.FileStarts().at(0).letter, 'G');
}

TEST(Sender, MissingFileInBatchSendsTheEmptyHeader) {
  // A missing file in a batch still sends block 0, all 128 bytes zero, which ends a Ymodem batch.
  // The send itself reports Unable to open.
  Duo d;
  bool ok = true;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("nothere"), 'B'); },
                           [&] {
                             d.peer.Send(B("C"));
                             PeerBlock h = ReadBlock(d.peer, true);
                             EXPECT_EQ(h.data, Bytes(128, 0));
                             d.peer.Send(Bytes{ACK});
                             d.peer.Drain(30);
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(d.rig.op.HasError("Unable to open"));
}

TEST(Sender, QmodemEndOfBatchIsTwoEots) {
  Duo d;
  Bytes got;
  // Q with an empty name writes exactly two EOTs.
  ASSERT_TRUE(d.world.Run({[&] { XYSend(d.rig.env, "", 'Q'); }, [&] { got = d.peer.ReadAny(2, 50); }}));
  EXPECT_EQ(got, (Bytes{EOT, EOT}));
}

TEST(Sender, HangUpDuringDataFailsWithoutLingering) {
  Duo d;
  // 2560 bytes in batch mode. The peer takes the header and one data block, then drops the line;
  // both sends must be over within 20 s of simulated time.
  d.rig.WriteFile("f", sim::RandomBytes(128 * 20, 4));
  bool ok = true;
  ASSERT_TRUE(d.world.Run({[&] {
                             ok = XYSend(d.rig.env, d.rig.Path("f"), 'B');
                             XYSend(d.rig.env, "", 'B');
                           },
                           [&] {
                             d.peer.Send(B("C"));
                             ReadBlock(d.peer, true);
                             d.peer.Send(Bytes{ACK});
                             d.peer.Sleep(3);
                             d.peer.Send(B("C"));
                             ReadBlock(d.peer, true);
                             d.peer.HangUp();
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_LT(d.world.ElapsedUs(), sim::Seconds(20));
}

}  // namespace
}  // namespace vn::xytest

namespace vn::xytest {
namespace {

// The receiver's two-second wait for a block ends together with our pause
// before EOT; its drain then eats the EOT and it answers NAK.
TEST(Sender, NakToEotIsAnsweredWithEotAtOnce) {
  // 100 bytes go as one 128-byte block. The peer NAKs the first EOT and acknowledges the repeat,
  // which must arrive within 0.5 s.
  Duo d;
  d.rig.WriteFile("f", sim::RandomBytes(100, 4));
  bool ok = false;
  int64_t ackedAt = 0;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f"), 'X'); },
                           [&] {
                             d.peer.Send(sim::B("C"));
                             ReadBlock(d.peer, true);
                             d.peer.Send(Bytes{ACK});
                             d.peer.Expect(Bytes{EOT}, 30);
                             d.peer.Send(Bytes{NAK});
                             d.peer.Expect(Bytes{EOT}, 5);
                             d.peer.Send(Bytes{ACK});
                             ackedAt = d.world.ElapsedUs();
                           }}));
  EXPECT_TRUE(ok);
  EXPECT_FALSE(d.rig.op.HasMessage("End of file not acknowledged"));
  // The ACK lands before 10 s, so the repeat EOT came without a timeout first.
  EXPECT_LT(ackedAt, sim::Seconds(10));
}

}  // namespace
}  // namespace vn::xytest

namespace vn::xytest {
namespace {

// The caller went away before it acknowledged our EOT: streamed blocks may
// still have been on their way (the caller read 150,000 of 200,000 bytes
// and the result line said 200000), so for every letter that is a failed
// file.
struct GoneCase {
  // Case name shown by PrintTo and used as the generated test name.
  const char* what;
  char letter;
  bool beforeTheEnd;  // hangs up after the first block, else at the EOT
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.what; }

class CallerGone : public testing::TestWithParam<GoneCase> {};

TEST_P(CallerGone, BeforeTheEotIsAcknowledgedFailsTheFile) {
  const GoneCase& c = GetParam();
  // B and G send block 0 first. Q and G stream, so they start with G and get no ACKs for data.
  const bool batch = c.letter == 'B' || c.letter == 'G';
  const bool streaming = c.letter == 'Q' || c.letter == 'G';
  Duo d;
  // 20 KiB is twenty 1K blocks, so the file is far from done after the first block.
  d.rig.WriteFile("f", sim::RandomBytes(20 * 1024, 4));
  bool ok = true;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f"), c.letter); },
                           [&] {
                             Bytes start = streaming ? B("G") : B("C");
                             if (batch) {
                               d.peer.Send(start);
                               ReadBlock(d.peer, true);
                               // Under G the header is not acknowledged either.
                               if (!streaming) d.peer.Send(Bytes{ACK});
                             }
                             d.peer.Send(start);
                             for (;;) {
                               // Waits up to 10 s for the next lead byte. Silence or an EOT ends
                               // the reading, and that EOT is never acknowledged.
                               Bytes lead = d.peer.ReadAny(1, 100);
                               if (lead.empty() || lead[0] == EOT) break;
                               // The rest of the block: number, complement and two CRC bytes make
                               // the + 4.
                               d.peer.ReadAny((lead[0] == STX ? 1024 : 128) + 4, 10);
                               if (c.beforeTheEnd) break;  // streamed: the rest is already on its way
                               if (!streaming) d.peer.Send(Bytes{ACK});
                             }
                             // Hanging up here leaves the EOT unacknowledged in every case.
                             d.peer.HangUp();
                           }}));
  EXPECT_FALSE(ok) << d.rig.op.Transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CallerGone,
    testing::Values(GoneCase{"QMidStream", 'Q', true}, GoneCase{"GMidStream", 'G', true},
                    GoneCase{"QAtTheEot", 'Q', false}, GoneCase{"GAtTheEot", 'G', false},
                    GoneCase{"XAtTheEot", 'X', false}, GoneCase{"OneKAtTheEot", '1', false},
                    GoneCase{"YmodemAtTheEot", 'B', false}),
    [](const testing::TestParamInfo<GoneCase>& i) { return std::string(i.param.what); });

TEST(Sender, EscapeWhileTheEotWaitsCancels) {
  // Escape at 4 s arrives while the Q sender waits for the EOT's ACK after one streamed 1K block.
  // It must leave exactly two CANs and finish well before 15 s.
  Duo d;
  d.rig.WriteFile("f", sim::RandomBytes(1000, 4));
  d.rig.keys.PressEscapeAt(sim::Seconds(4));
  bool ok = true;
  Bytes tail;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f"), 'Q'); },
                           [&] {
                             d.peer.Send(B("G"));
                             ReadBlock(d.peer, true);
                             d.peer.Expect(Bytes{EOT}, 50);
                             tail = d.peer.Drain(30);
                           }}));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(d.rig.op.HasMessage("Transfer cancelled from console")) << d.rig.op.Transcript();
  EXPECT_EQ(std::count(tail.begin(), tail.end(), CAN), 2) << sim::Hex(tail) << d.rig.op.Transcript();
  EXPECT_LT(d.world.ElapsedUs(), sim::Seconds(15));
}

// The end of the batch follows a cancelled file at once; its purge threw
// away the cancel's second CAN while it was still in the output buffer.
TEST(Sender, BothCansOfTheCancelLeaveBeforeTheBatchEnds) {
  sim::LineOptions options;
  // At 960 bytes a second, the 3000-byte file is still leaving when the peer cancels, so the batch
  // end follows while output is pending.
  options.bytesPerSecond = 960;
  Duo d(options);
  d.rig.WriteFile("f", sim::RandomBytes(3000, 4));
  bool ok = true;
  Bytes tail;
  ASSERT_TRUE(d.world.Run({[&] {
                             ok = XYSend(d.rig.env, d.rig.Path("f"), 'B');
                             XYSend(d.rig.env, "", 'B');
                           },
                           [&] {
                             d.peer.Send(B("C"));
                             ReadBlock(d.peer, true);
                             d.peer.Send(Bytes{ACK});
                             d.peer.Sleep(3);
                             d.peer.Send(B("C"));
                             ReadBlock(d.peer, true);
                             d.peer.Send(Bytes{CAN, CAN});
                             tail = d.peer.Drain(50);
                           }}));
  EXPECT_FALSE(ok);
  // Exactly the two CANs reach the peer, and nothing of the batch end follows within 5 s.
  EXPECT_EQ(tail, (Bytes{CAN, CAN}));
}

}  // namespace
}  // namespace vn::xytest

namespace vn::xytest {
namespace {

// A receiver that acknowledges the EOT and hangs up at once: the ACK came
// before the carrier went, and the file was sent.
TEST(Sender, AckForTheEotThenHangUpIsSent) {
  // Checked for a streaming letter and for one that acknowledges each block.
  for (char letter : {'Q', '1'}) {
    Duo d;
    d.rig.WriteFile("f", sim::RandomBytes(1000, 4));
    bool ok = false;
    ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f"), letter); },
                             [&] {
                               d.peer.Send(letter == 'Q' ? B("G") : B("C"));
                               ReadBlock(d.peer, true);
                               // Only 1 gets an ACK for its data block; Q streams it.
                               if (letter != 'Q') d.peer.Send(Bytes{ACK});
                               d.peer.Expect(Bytes{EOT}, 50);
                               d.peer.Send(Bytes{ACK});
                               // The line drops right after the EOT's ACK has been sent.
                               d.peer.HangUp();
                             }}));
    EXPECT_TRUE(ok) << letter << "\n" << d.rig.op.Transcript();
  }
}


// A receiver that, like common Ymodem receivers, throws away what follows a
// garbled block start only up to about a block's length (or until the line
// is quiet for a second) before it asks again: its NAK can come while the
// tail of the garbled 1K block is still on the line.
struct NoisyBlockCase {
  const char* what;
  // Offset of the corrupted byte within the third block on the line, counting block 0 as the
  // first.
  uint64_t offsetInThirdBlock;
};

void PrintTo(const NoisyBlockCase& c, std::ostream* os) { *os << c.what; }

class SenderOnNoisyLine : public testing::TestWithParam<NoisyBlockCase> {};

TEST_P(SenderOnNoisyLine, OneBadByteInAOneKBlockStillDeliversTheFile) {
  const NoisyBlockCase& c = GetParam();
  // Block 0 is 133 bytes, each 1K block 1029.
  const uint64_t thirdBlock = 133 + 2 * 1029;
  sim::LineOptions options;
  options.bytesPerSecond = 11520;
  options.faultAtoB = sim::CorruptAt({thirdBlock + c.offsetInThirdBlock}, 0x79);
  Duo d(options);
  // 6 KiB of content goes as six 1K blocks.
  Bytes content = sim::RandomBytes(6 * 1024, 12);
  d.rig.WriteFile("f.bin", content);
  bool ok = false;
  Bytes got;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f.bin"), 'B'); },
                           [&] {
                             d.peer.Send(B("C"));
                             ReadBlock(d.peer, true);
                             d.peer.Send(Bytes{ACK});
                             d.peer.Send(B("C"));
                             // expected is 8-bit, like block numbers, so it wraps just as they do.
                             uint8_t expected = 1;
                             int errors = 0;
                             // Ten errors with no good block between them fail the script; any
                             // good block resets the count.
                             auto nak = [&] {
                               if (++errors >= 10) d.peer.Fail("ten errors in a row");
                               d.peer.Send(Bytes{NAK});
                             };
                             for (;;) {
                               Bytes lead = d.peer.ReadAny(1, 50);
                               // 5 s of silence counts as an error and is answered with NAK.
                               if (lead.empty()) {
                                 nak();
                                 continue;
                               }
                               if (lead[0] == EOT) {
                                 d.peer.Send(Bytes{ACK});
                                 return;
                               }
                               if (lead[0] != SOH && lead[0] != STX) {
                                 // After a garbled lead, up to 1027 further bytes are thrown away,
                                 // stopping early after 1 s of quiet, before the NAK.
                                 for (int n = 0; n < 1027 && !d.peer.ReadAny(1, 10).empty(); ++n) {
                                 }
                                 nak();
                                 continue;
                               }
                               size_t size = lead[0] == SOH ? 128 : 1024;
                               Bytes rest = d.peer.ReadAny(2 + size + 2, 10);
                               // A block is good only if it arrived whole, byte 1 is the
                               // complement of its number, and both CRC bytes match the data.
                               bool good = rest.size() == 2 + size + 2 &&
                                           rest[1] == static_cast<uint8_t>(~rest[0]);
                               if (good) {
                                 xy::BlockCheck want = xy::ComputeCheck(rest.data() + 2, size, true);
                                 good = rest[2 + size] == want.bytes[0] && rest[3 + size] == want.bytes[1];
                               }
                               if (!good) {
                                 // A bad block drains whatever arrives within 1 s before the NAK
                                 // goes out.
                                 d.peer.Drain(10);
                                 nak();
                                 continue;
                               }
                               errors = 0;
                               // A block whose number is not the expected one is acknowledged but
                               // not stored again.
                               if (rest[0] == expected) {
                                 got.insert(got.end(), rest.begin() + 2, rest.begin() + 2 + static_cast<long>(size));
                                 ++expected;
                               }
                               d.peer.Send(Bytes{ACK});
                             }
                           }}));
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  ASSERT_GE(got.size(), content.size());
  // Cutting to the content length drops the last block's filler.
  got.resize(content.size());
  EXPECT_EQ(got, content);
}

INSTANTIATE_TEST_SUITE_P(Table, SenderOnNoisyLine,
                         testing::Values(NoisyBlockCase{"block start", 0}, NoisyBlockCase{"block number", 1},
                                         NoisyBlockCase{"data", 500}, NoisyBlockCase{"check byte", 1028}));

// The first block follows the start request at once, whether or not the
// receiver adds Xmodem's K: a second spent waiting for a K that a Ymodem
// receiver never sends once held up every file.
class SenderStart : public testing::TestWithParam<const char*> {};

TEST_P(SenderStart, FirstBlockFollowsTheRequestAtOnce) {
  // Letter 1 with 3000 bytes: the first block must be a 1K STX block within 0.3 s of either start
  // string. The remaining 1976 bytes go as two more 1K blocks, since the final 952 exceed 896.
  Duo d;
  Bytes content = sim::RandomBytes(3000, 21);
  d.rig.WriteFile("f", content);
  bool ok = false;
  std::vector<PeerBlock> blocks;
  ASSERT_TRUE(d.world.Run({[&] { ok = XYSend(d.rig.env, d.rig.Path("f"), '1'); },
                           [&] {
                             d.peer.Send(B(GetParam()));
                             Bytes lead = d.peer.ReadAny(1, 3);
                             if (lead != Bytes{STX}) d.peer.Fail("no block within 0.3 s: " + sim::Hex(lead));
                             // Number, complement, 1024 data bytes and CRC of the first block,
                             // read within 1 s.
                             d.peer.ReadAny(2 + 1024 + 2, 10);
                             d.peer.Send(Bytes{ACK});
                             blocks = TakeFile(d.peer, true);
                           }}));
  EXPECT_TRUE(ok) << d.rig.op.Transcript();
  ASSERT_EQ(Sizes(blocks), (std::vector<size_t>{1024, 1024}));
  Bytes tail(content.begin() + 1024, content.end());
  Bytes got = Joined(blocks);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), got.begin()));
}

INSTANTIATE_TEST_SUITE_P(Table, SenderStart, testing::Values("C", "CK"));

}  // namespace
}  // namespace vn::xytest
