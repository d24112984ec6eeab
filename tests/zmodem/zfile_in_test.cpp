// IncomingFile on its own: the file services are the real ones in a
// temporary directory, wrapped so a test can make one call fail.
#include "zmodem/zfile_in.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/calendar.h"
#include "platform/posix_files.h"
#include "support/sim.h"
#include "zmodem/zconst.h"
#include "zmodem/zreceiver.h"
#include "zmodem/zsession.h"
#include "zone_guard.h"
#include "zreceiver_peer.h"

namespace vn {
namespace {

using sim::Bytes;
using namespace std::string_literals;

constexpr uint32_t kDate = 800000000;

// Forwards to the POSIX services; each fault flag breaks one call.
class FaultyFiles : public FileServices {
 public:
  bool failOpen = false, failCreate = false, failSeek = false, device = false, failClose = false;
  int32_t shortWriteBy = 0;
  int setTimeCalls = 0;  // exact (Unix) dates
  int dosTimeCalls = 0;

  int FileOpen(const std::string& p, uint8_t m) override { return failOpen ? -1 : real_->FileOpen(p, m); }
  int FileCreate(const std::string& p, uint16_t a) override {
    return failCreate ? -1 : real_->FileCreate(p, a);
  }
  int FileClose(int h) override {
    ++closeCalls;
    const int r = real_->FileClose(h);
    return failClose ? -1 : r;
  }
  int32_t FileRead(int h, void* b, uint32_t n) override { return real_->FileRead(h, b, n); }
  int32_t FileWrite(int h, const void* b, uint32_t n) override {
    return real_->FileWrite(h, b, n > static_cast<uint32_t>(shortWriteBy) ? n - shortWriteBy : 0);
  }
  int64_t FileSeek(int h, int64_t p, int m) override { return failSeek ? kSeekFailed : real_->FileSeek(h, p, m); }
  int64_t FileSizeByHandle(int h) override { return real_->FileSizeByHandle(h); }
  int FileDelete(const std::string& p) override { return real_->FileDelete(p); }
  int FileCreateNew(const std::string& p) override { return failCreate ? -1 : real_->FileCreateNew(p); }
  int FileRename(const std::string& f, const std::string& t) override { return real_->FileRename(f, t); }
  int SetFileUnixTime(int h, int64_t t) override {
    ++setTimeCalls;
    return real_->SetFileUnixTime(h, t);
  }
  int IsDevice(int h) override { return device ? 1 : real_->IsDevice(h); }
  int SetFileTime(int h, uint32_t t) override {
    ++dosTimeCalls;
    return real_->SetFileTime(h, t);
  }
  bool FindFile(const std::string& p, uint8_t m, FoundFile& f) override { return real_->FindFile(p, m, f); }
  int64_t FreeSpace(const std::string& p) override { return real_->FreeSpace(p); }

  int closeCalls = 0;

 private:
  std::unique_ptr<FileServices> real_ = MakePosixFileServices();
};

// Also records the files taken back after admission.
class WithdrawingAdmission : public sim::RecordingAdmission {
 public:
  std::vector<std::string> withdrawn;
  void WithdrawIncomingFile(const std::string& path) override { withdrawn.push_back(path); }
};

class ZFileIn : public testing::Test {
 protected:
  ZFileIn() {
    sim::RigOptions ro;
    ro.files = &files;
    ro.lineSpeed = 2373;  // LineSpeed + 27 = 2400
    rig = std::make_unique<sim::ProtocolRig>(world, line.a, ro);
    env = std::make_unique<ProtocolEnv>(ProtocolEnv{rig->io, rig->op, files, admission, rig->efficiency});
    session = std::make_unique<ZmodemSession>(*env);
    session->UploadDir = rig->DirSlash();
    file = std::make_unique<IncomingFile>(*session);
  }

  int Open(const Bytes& info) { return file->OpenIncomingFile(info.data(), info.size()); }
  void Admit(bool resume, bool skip) {
    admission.answer = [=](const sim::RecordingAdmission::Question&) {
      AdmitResult r;
      r.resume = resume;
      r.skip = skip;
      return r;
    };
  }
  // Puts `data` in the session buffer as the last subpacket and writes it.
  int Write(const Bytes& data, int64_t& position) {
    std::copy(data.begin(), data.end(), session->Buffer);
    session->wire.RxCount = static_cast<uint16_t>(data.size());
    return file->WriteReceivedData(position);
  }

  sim::World world;
  sim::LinePair line = world.MakeLine();
  FaultyFiles files;
  std::unique_ptr<sim::ProtocolRig> rig;
  WithdrawingAdmission admission;
  std::unique_ptr<ProtocolEnv> env;
  std::unique_ptr<ZmodemSession> session;
  std::unique_ptr<IncomingFile> file;
};

TEST_F(ZFileIn, CreatesWritesAndDates) {
  ASSERT_EQ(Open(ztest::FileInfo("notes.TXT", "24000", kDate)), 0);
  EXPECT_EQ(file->ZFileName, "Notes.Txt");
  EXPECT_EQ(file->ZFilePath, rig->DirSlash() + "Notes.Txt");
  EXPECT_EQ(file->ZFileSize, 24000);
  EXPECT_EQ(file->ZFileTime, static_cast<int32_t>(kDate));
  EXPECT_EQ(file->StartOffset, 0);
  EXPECT_TRUE(file->IsOpen());
  auto starts = rig->op.FileStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].label, rig->DirSlash() + "Notes.Txt");
  EXPECT_EQ(starts[0].idealSeconds, 100);  // 24000 * 10 / 2400
  EXPECT_EQ(starts[0].blockSize, 0);
  EXPECT_EQ(starts[0].letter, 'Z');

  int64_t position = 0;
  ASSERT_EQ(Write(sim::B("hello "), position), 0);
  ASSERT_EQ(Write(sim::B("world"), position), 0);
  EXPECT_EQ(position, 11);
  ASSERT_NE(rig->op.LastProgress(), nullptr);
  EXPECT_EQ(rig->op.LastProgress()->bytes, 11);
  file->CloseReceivedFile();
  EXPECT_FALSE(file->IsOpen());
  EXPECT_EQ(rig->ReadFile("Notes.Txt"), sim::B("hello world"));
  FoundFile found;
  ASSERT_TRUE(files.FindFile(rig->Path("Notes.Txt"), kFindAnyFile, found));
  EXPECT_EQ(found.unixTime, kDate);
  file->CloseReceivedFile();  // a second close does nothing
  EXPECT_EQ(files.setTimeCalls, 1);
  EXPECT_EQ(files.dosTimeCalls, 0);
}

// The date field is true Unix time: the file gets that very second,
// whatever the local zone, odd seconds included.
TEST_F(ZFileIn, OfferedDateIsKeptToTheSecondInAnyZone) {
  ztest::ZoneGuard berlin;
  for (int64_t date : {ztest::kOddDate, ztest::kSummerDate}) {
    SCOPED_TRACE(date);
    ASSERT_EQ(Open(ztest::FileInfo("dated.txt", "2", static_cast<uint32_t>(date))), 0);
    EXPECT_EQ(file->ZFileTime, date);
    int64_t position = 0;
    ASSERT_EQ(Write(sim::B("ok"), position), 0);
    // Complete: the second round replaces the first round's file.
    ASSERT_EQ(file->CloseReceivedFile(true), 0);
    struct stat st {};
    ASSERT_EQ(stat(rig->Path("Dated.Txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, date);
  }
}

// The peer's mode bits are never applied: a received file is a plain new
// file (0666 less the umask), whatever the offer says.
TEST_F(ZFileIn, OfferedModeIsNotApplied) {
  const mode_t mask = umask(022);
  for (const char* mode : {"104777", "100777", "100400", "100000"}) {
    SCOPED_TRACE(mode);
    std::string text = "moded.bin";
    text.push_back('\0');
    text += std::string("1 ") + "14524770401 " + mode;
    text.push_back('\0');
    ASSERT_EQ(Open(Bytes(text.begin(), text.end())), 0);
    int64_t position = 0;
    ASSERT_EQ(Write(sim::B("m"), position), 0);
    ASSERT_EQ(file->CloseReceivedFile(), 0);
    struct stat st {};
    ASSERT_EQ(stat(rig->Path("Moded.Bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(std::remove(rig->Path("Moded.Bin").c_str()), 0);
  }
  umask(mask);
}

// The transfer time of a large file is handed on whole: at 2400 bit/s a
// gibibyte takes some 52 days on the raw line (it was held to 16 bits).
TEST_F(ZFileIn, TransferTimeOfAGibibyteIsWhole) {
  ASSERT_EQ(Open(ztest::FileInfo("big.iso", "1073741824", kDate)), 0);
  EXPECT_EQ(rig->op.FileStarts().at(0).idealSeconds, 4'473'924);  // 1073741824 * 10 / 2400
}

// A file whose length is a multiple of the block ends in an empty
// subpacket: it carries no block, so the block size shown stays that of
// the data (the window showed "Block size 0" at the end).
TEST_F(ZFileIn, EmptyClosingSubpacketLeavesTheBlockSize) {
  ASSERT_EQ(Open(ztest::FileInfo("even.bin", "2048", kDate)), 0);
  int64_t position = 0;
  ASSERT_EQ(Write(Bytes(1024, 'a'), position), 0);
  ASSERT_EQ(Write(Bytes(1024, 'b'), position), 0);
  ASSERT_EQ(Write(Bytes{}, position), 0);
  EXPECT_EQ(position, 2048);
  ASSERT_NE(rig->op.LastProgress(), nullptr);
  EXPECT_EQ(rig->op.LastProgress()->bytes, 2048);
  EXPECT_EQ(rig->op.LastProgress()->blockSize, 1024);
}

TEST_F(ZFileIn, CrcThirtyTwoShowsAsLetterThree) {
  session->wire.UseCrc32 = true;
  ASSERT_EQ(Open(ztest::FileInfo("a", "1", kDate)), 0);
  EXPECT_EQ(rig->op.FileStarts().at(0).letter, '3');
}

TEST_F(ZFileIn, NameOnlyInfoLeavesTheDateAlone) {
  Bytes info = sim::B("bare.bin");
  info.push_back(0);
  ASSERT_EQ(Open(info), 0);
  EXPECT_EQ(file->ZFileSize, 0);
  EXPECT_EQ(file->ZFileTime, 0);
  file->CloseReceivedFile();
  EXPECT_EQ(files.setTimeCalls, 0);
  EXPECT_EQ(files.dosTimeCalls, 0);
  EXPECT_TRUE(rig->Exists("Bare.Bin"));
  EXPECT_TRUE(admission.withdrawn.empty());
}

TEST_F(ZFileIn, ResumeOpensAtTheEndAndAppends) {
  rig->WriteFile("Log.Txt", sim::B("0123456789"));
  Admit(/*resume=*/true, /*skip=*/false);
  ASSERT_EQ(Open(ztest::FileInfo("log.txt", "15", kDate)), 0);
  EXPECT_TRUE(rig->op.HasMessage("Resumed file transfer."));
  EXPECT_EQ(file->StartOffset, 10);
  EXPECT_EQ(rig->op.FileStarts().at(0).bytes, 10);
  int64_t position = file->StartOffset;
  ASSERT_EQ(Write(sim::B("abcde"), position), 0);
  file->CloseReceivedFile();
  EXPECT_EQ(rig->ReadFile("Log.Txt"), sim::B("0123456789abcde"));
}

// A resumed file ends with the sender's date to the second, as a new one.
TEST_F(ZFileIn, ResumedFileGetsTheExactDate) {
  ztest::ZoneGuard berlin;
  rig->WriteFile("Part.Txt", sim::B("0123"));
  Admit(/*resume=*/true, /*skip=*/false);
  ASSERT_EQ(Open(ztest::FileInfo("part.txt", "6", static_cast<uint32_t>(ztest::kOddDate))), 0);
  EXPECT_EQ(file->StartOffset, 4);
  int64_t position = file->StartOffset;
  ASSERT_EQ(Write(sim::B("45"), position), 0);
  ASSERT_EQ(file->CloseReceivedFile(), 0);
  FoundFile found;
  ASSERT_TRUE(files.FindFile(rig->Path("Part.Txt"), kFindAnyFile, found));
  EXPECT_EQ(found.unixTime, ztest::kOddDate);
}

TEST_F(ZFileIn, AdmittedCopyLongerThanTheOfferIsWrittenAnew) {
  rig->WriteFile("Log.Txt", sim::B("a much longer old copy"));
  ASSERT_EQ(Open(ztest::FileInfo("log.txt", "3", kDate)), 0);
  int64_t position = 0;
  ASSERT_EQ(Write(sim::B("new"), position), 0);
  // Written beside the old copy, which it replaces once it is complete.
  EXPECT_EQ(rig->ReadFile("Log.Txt"), sim::B("a much longer old copy"));
  EXPECT_EQ(file->CloseReceivedFile(true), 0);
  EXPECT_EQ(rig->ReadFile("Log.Txt"), sim::B("new"));
}

struct Refusal {
  const char* what;
  std::function<void(FaultyFiles&)> fault;
  bool resume;
  bool skip;
  bool error;  // ShowError, else ShowMessage
  std::string label;
  std::string detail;  // with {path} / {name}
};

class ZFileInRefusals : public ZFileIn, public testing::WithParamInterface<Refusal> {};

TEST_P(ZFileInRefusals, AnswerSkipWithTheirMessage) {
  const Refusal& c = GetParam();
  rig->WriteFile("Old.Bin", sim::B("xy"));
  c.fault(files);
  Admit(c.resume, c.skip);
  int closesBefore = files.closeCalls;
  EXPECT_EQ(Open(ztest::FileInfo("old.bin", "5", kDate)), ZSKIP) << c.what;
  std::string detail = c.detail;
  if (detail == "{path}") detail = rig->DirSlash() + "Old.Bin";
  if (c.error)
    EXPECT_TRUE(rig->op.HasError(c.label, detail)) << rig->op.Transcript();
  else
    EXPECT_TRUE(rig->op.HasMessage(c.label, detail)) << rig->op.Transcript();
  EXPECT_FALSE(file->IsOpen());
  EXPECT_TRUE(rig->op.FileStarts().empty());
  // Refused after admission: taken out of the received list again.
  if (c.skip)
    EXPECT_TRUE(admission.withdrawn.empty());
  else
    EXPECT_EQ(admission.withdrawn, std::vector<std::string>{rig->DirSlash() + "Old.Bin"});
  // Whatever was opened has been closed again (the file there is looked at
  // before anything is created beside it).
  EXPECT_EQ(files.closeCalls - closesBefore, c.label == "File is a device, skipped " ||
                                                     c.label == "Unable to position file pointer." ||
                                                     c.label == "Unable to create "
                                                 ? 1
                                                 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ZFileInRefusals,
    testing::Values(
        Refusal{"identical", [](FaultyFiles&) {}, false, true, false, "Identical file, skipped ", "(Old.Bin)"},
        Refusal{"open fails", [](FaultyFiles& f) { f.failOpen = true; }, true, false, true, "Unable to open ",
                "{path}"},
        Refusal{"seek fails", [](FaultyFiles& f) { f.failSeek = true; }, true, false, true,
                "Unable to position file pointer.", ""},
        Refusal{"create fails", [](FaultyFiles& f) { f.failCreate = true; }, false, false, true,
                "Unable to create ", "{path}"},
        Refusal{"device", [](FaultyFiles& f) { f.device = true; }, false, false, true, "File is a device, skipped ",
                "{path}"}),
    [](const testing::TestParamInfo<Refusal>& i) { return "case" + std::to_string(i.index); });

TEST_F(ZFileIn, NoSpaceThenSkipThenResumeIsTheOrderOfTheFlags) {
  admission.answer = [](const sim::RecordingAdmission::Question&) {
    AdmitResult r;
    r.skip = r.noSpace = r.resume = true;
    return r;
  };
  EXPECT_EQ(Open(ztest::FileInfo("x", "5", kDate)), ZABORT);
  EXPECT_TRUE(rig->op.HasError("Not enough disk space. Session aborted.", ""));
  admission.answer = [](const sim::RecordingAdmission::Question&) {
    AdmitResult r;
    r.skip = r.resume = true;
    return r;
  };
  EXPECT_EQ(Open(ztest::FileInfo("x", "5", kDate)), ZSKIP);
  EXPECT_FALSE(rig->op.HasMessage("Resumed file transfer."));
}

TEST_F(ZFileIn, ShortWriteFails) {
  ASSERT_EQ(Open(ztest::FileInfo("w.bin", "100", kDate)), 0);
  files.shortWriteBy = 1;
  int64_t position = 0;
  EXPECT_EQ(Write(sim::B("abcd"), position), -1);
  EXPECT_EQ(position, 0);
  EXPECT_TRUE(rig->op.HasError("Unable to write to disk.", ""));
}

TEST_F(ZFileIn, EscapeAfterAWriteCancels) {
  ASSERT_EQ(Open(ztest::FileInfo("w.bin", "100", kDate)), 0);
  rig->keys.PressEscapeAt(0);
  int64_t position = 0;
  EXPECT_EQ(Write(sim::B("abcd"), position), -1);
  EXPECT_EQ(position, 4);  // the data was written before the key was seen
  EXPECT_TRUE(session->link.ConsoleAbort);
  EXPECT_EQ(rig->op.CountMessages("Transfer cancelled from console"), 1);
  world.SleepUs(sim::Seconds(5));
  EXPECT_EQ(line.b.InputWaiting(), 40u);  // the cancel sequence
  file->CloseReceivedFile();
  EXPECT_EQ(rig->ReadFile("W.Bin"), sim::B("abcd"));
}

TEST_F(ZFileIn, ZFileInfoWithoutNulAndSpacedNamesAreWholeNames) {
  ASSERT_EQ(Open(sim::B("two words.txt")), 0);
  EXPECT_EQ(file->ZFileName, "Two Words.Txt");
  EXPECT_EQ(file->ZFileSize, 0);
}


// A close that fails may have lost data the disk had not yet taken: the
// file did not arrive. It leaves the received list and the session fails.
TEST_F(ZFileIn, FailedCloseIsAFileThatDidNotArrive) {
  ASSERT_EQ(Open(ztest::FileInfo("c.bin", "4", kDate)), 0);
  files.failClose = true;
  EXPECT_EQ(file->CloseReceivedFile(), -1);
  EXPECT_FALSE(file->IsOpen());
  EXPECT_EQ(files.closeCalls, 1);
  EXPECT_EQ(file->CloseReceivedFile(), 0);  // nothing open any more
  EXPECT_EQ(files.closeCalls, 1);

  files.closeCalls = 0;
  int result = -99;
  sim::PeerScript p(world, line.b, "sender");
  ASSERT_TRUE(world.Run({[&] { result = RunZmodemReceive(*session, rig->DirSlash()); },
                         [&] {
                           try {
                             p.Expect(ztest::Zrinit());
                             p.Send(sim::Cat({ztest::BinPos(ZFILE, 0, true),
                                              ztest::Subpacket(ztest::FileInfo("d.bin", "4", kDate), ZCRCW, true)}));
                             p.Expect(ztest::HexPos(ZRPOS, 0));
                             p.Send(sim::Cat({ztest::BinPos(ZDATA, 0, true),
                                              ztest::Subpacket(sim::B("data"), ZCRCE, true),
                                              ztest::BinPos(ZEOF, 4, true)}));
                             p.Drain(50);
                           } catch (const sim::ScriptFailure&) {
                           }
                         }}));
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(rig->op.HasMessage("Received ", rig->DirSlash() + "D.Bin"));
  EXPECT_TRUE(rig->op.HasError("Unable to write to disk.", "")) << rig->op.Transcript();
  EXPECT_EQ(std::count(admission.withdrawn.begin(), admission.withdrawn.end(), rig->DirSlash() + "D.Bin"), 1);
}

}  // namespace
}  // namespace vn
