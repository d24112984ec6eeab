// The POSIX file services on a temporary directory: handles, seeks that fail
// the DOS way, devices and FIFOs that must not block, file dates, the
// directory search and free space.
#include "platform/posix_files.h"

#include "files/file_handle.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vn {
namespace {

// Packs the date into the high 16 bits (years since 1980 from bit 9, month from bit 5, day) and
// the time into the low 16 (hour from bit 11, minute from bit 5, seconds halved). Example:
// Dos(2001, 6, 15, 14, 30, 22) gives a date word of 21<<9 | 6<<5 | 15 = 0x2ACF and a time word of
// 14<<11 | 30<<5 | 11 = 0x73CB, so 0x2ACF73CB. An odd second is lost to second / 2, so 23 and 22
// pack alike.
uint32_t Dos(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<uint32_t>(((year - 1980) << 9 | month << 5 | day) << 16 |
                               (hour << 11 | minute << 5 | second / 2));
}

// Each test gets a directory of its own from mkdtemp and a new FileServices from
// MakePosixFileServices. TearDown removes the directory with all it holds, so no test sees
// another's files.
class PosixFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal. On success it holds the new directory's name.
    char pattern[] = "/tmp/vn_files_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    files_ = MakePosixFileServices();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Writes through std::ofstream and not through the services under test, so what a test starts
  // from does not depend on FileWrite.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Sets the access and modification times to t in whole seconds; a failing utimensat fails the
  // test.
  static void SetMtime(const std::string& path, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string dir_;
  std::unique_ptr<FileServices> files_;
};

TEST_F(PosixFilesTest, CreateWriteReadBack) {
  int h = files_->FileCreate(Path("a.bin"), 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(files_->FileWrite(h, "hello world", 11), 11);
  EXPECT_EQ(files_->IsDevice(h), 0);
  EXPECT_EQ(files_->FileClose(h), 0);

  h = files_->FileOpen(Path("a.bin"), kOpenReadDenyWrite);
  ASSERT_GE(h, 0);
  char buf[32];
  // The buffer holds 32 bytes but the file has 11, so the first read returns 11 and the next
  // returns 0 at the end.
  EXPECT_EQ(files_->FileRead(h, buf, sizeof buf), 11);
  EXPECT_EQ(std::string(buf, 11), "hello world");
  EXPECT_EQ(files_->FileRead(h, buf, sizeof buf), 0);
  // A read-only handle refuses writes.
  EXPECT_EQ(files_->FileWrite(h, "x", 1), -1);
  files_->FileClose(h);
}

TEST_F(PosixFilesTest, CreateTruncatesAndReadWriteOpenKeepsContent) {
  Write("t.txt", "0123456789");
  int h = files_->FileOpen(Path("t.txt"), kOpenReadWrite);
  ASSERT_GE(h, 0);
  // Whence 2 counts from the end, so offset 0 returns the size, 10; the write then appends, giving
  // 12 bytes.
  EXPECT_EQ(files_->FileSeek(h, 0, 2), 10);
  EXPECT_EQ(files_->FileWrite(h, "ab", 2), 2);
  files_->FileClose(h);
  EXPECT_EQ(std::filesystem::file_size(Path("t.txt")), 12u);

  // FileCreate on an existing name empties it, unlike the read-write open above.
  h = files_->FileCreate(Path("t.txt"), 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(files_->FileSizeByHandle(h), 0);
  files_->FileClose(h);
}

// Each failing call returns -1, whether the name is missing, its directory is missing or the
// handle is -1.
TEST_F(PosixFilesTest, FailuresGiveMinusOne) {
  EXPECT_EQ(files_->FileOpen(Path("missing"), kOpenReadDenyNone), -1);
  EXPECT_EQ(files_->FileCreate(Path("no/such/dir/x"), 0), -1);
  EXPECT_EQ(files_->FileDelete(Path("missing")), -1);
  EXPECT_EQ(files_->FileClose(-1), -1);
  char c;
  EXPECT_EQ(files_->FileRead(-1, &c, 1), -1);
  EXPECT_EQ(files_->FileWrite(-1, &c, 1), -1);
  EXPECT_EQ(files_->IsDevice(-1), -1);
  EXPECT_EQ(files_->SetFileTime(-1, Dos(2000, 1, 1, 0, 0, 0)), -1);
}

TEST_F(PosixFilesTest, DeleteRemovesTheFile) {
  Write("d.txt", "x");
  EXPECT_EQ(files_->FileDelete(Path("d.txt")), 0);
  EXPECT_FALSE(std::filesystem::exists(Path("d.txt")));
}

TEST_F(PosixFilesTest, CreateNewNeverTouchesAnExistingName) {
  Write("old.txt", "keep me");
  EXPECT_EQ(files_->FileCreateNew(Path("old.txt")), -1);
  // dir_ exists as a directory, so creating it anew must fail like an existing file.
  EXPECT_EQ(files_->FileCreateNew(dir_), -1);  // a directory is a name too
  EXPECT_EQ(Read(Path("old.txt")), "keep me");

  int h = files_->FileCreateNew(Path("new.txt"));
  ASSERT_GE(h, 0);
  EXPECT_EQ(files_->FileWrite(h, "fresh", 5), 5);
  EXPECT_EQ(files_->FileClose(h), 0);
  EXPECT_EQ(Read(Path("new.txt")), "fresh");
}

TEST_F(PosixFilesTest, RenameReplacesTheTargetOrLeavesBothAlone) {
  Write("part", "whole file");
  Write("final", "old copy");
  EXPECT_EQ(files_->FileRename(Path("part"), Path("final")), 0);
  EXPECT_FALSE(std::filesystem::exists(Path("part")));
  EXPECT_EQ(Read(Path("final")), "whole file");

  // A failed rename leaves the existing target's content as it was.
  EXPECT_EQ(files_->FileRename(Path("missing"), Path("final")), -1);
  EXPECT_EQ(Read(Path("final")), "whole file");
}

TEST_F(PosixFilesTest, OwningHandleClosesOnEveryWayOut) {
  Write("h.txt", "x");
  int raw = -1;
  {
    // The FileHandle owns what FileOpen returned. Moving it empties the source, so only the
    // moved-into handle closes it when the scope ends.
    FileHandle h(*files_, files_->FileOpen(Path("h.txt"), kOpenReadDenyNone));
    ASSERT_TRUE(h.IsOpen());
    raw = h.get();
    FileHandle moved = std::move(h);
    EXPECT_FALSE(h.IsOpen());
    EXPECT_EQ(moved.get(), raw);
  }
  // Closed once, by the handle it was moved into.
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);

  FileHandle h(*files_, files_->FileOpen(Path("h.txt"), kOpenReadDenyNone));
  EXPECT_EQ(h.Close(), 0);
  EXPECT_FALSE(h.IsOpen());
  // Closing an already closed handle returns 0 again instead of failing.
  EXPECT_EQ(h.Close(), 0);
}

TEST_F(PosixFilesTest, FailedSeeksGive65535) {
  Write("s.txt", "0123456789");
  int h = files_->FileOpen(Path("s.txt"), kOpenReadDenyNone);
  ASSERT_GE(h, 0);
  // Whence 0 is from the start, 1 from the current position and 2 from the end: 4, then 4 + 2 = 6,
  // then 10 - 3 = 7. A position before the start, whence 3 and handle -1 each give kSeekFailed.
  EXPECT_EQ(files_->FileSeek(h, 4, 0), 4);
  EXPECT_EQ(files_->FileSeek(h, 2, 1), 6);
  EXPECT_EQ(files_->FileSeek(h, -3, 2), 7);
  EXPECT_EQ(files_->FileSeek(h, -1, 0), kSeekFailed);
  EXPECT_EQ(files_->FileSeek(h, 0, 3), kSeekFailed);
  EXPECT_EQ(files_->FileSeek(-1, 0, 0), kSeekFailed);
  EXPECT_EQ(files_->FileSizeByHandle(-1), kSeekFailed);
  files_->FileClose(h);
}

TEST_F(PosixFilesTest, SizeByHandleKeepsThePosition) {
  Write("m.txt", "abcdefghij");
  int h = files_->FileOpen(Path("m.txt"), kOpenReadDenyWrite);
  ASSERT_GE(h, 0);
  char buf[4];
  ASSERT_EQ(files_->FileRead(h, buf, 4), 4);
  // Asking for the size after 4 bytes were read must not move the position; the next read still
  // starts at 'e'.
  EXPECT_EQ(files_->FileSizeByHandle(h), 10);
  ASSERT_EQ(files_->FileRead(h, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "efgh");
  files_->FileClose(h);
}

TEST_F(PosixFilesTest, FifoOpensWithoutBlockingAndIsADevice) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // A FIFO with no writer blocks a plain read-only open. If the open blocked, SIGALRM would end
  // the process after 10 s, and alarm(0) cancels it once the open returns.
  alarm(10);  // a blocking open would otherwise hang the test
  int h = files_->FileOpen(Path("fifo"), kOpenReadDenyNone);
  alarm(0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(files_->IsDevice(h), 1);
  // A FIFO cannot seek, so both the seek and the size query give kSeekFailed.
  EXPECT_EQ(files_->FileSeek(h, 0, 0), kSeekFailed);
  EXPECT_EQ(files_->FileSizeByHandle(h), kSeekFailed);
  files_->FileClose(h);

  FoundFile found;
  // FindFile reports a FIFO under the normal-file mask.
  EXPECT_TRUE(files_->FindFile(Path("fifo"), kFindNormalFile, found));
}

TEST_F(PosixFilesTest, DevicesAndDirectoriesAreDevices) {
  int h = files_->FileOpen("/dev/null", kOpenReadDenyNone);
  ASSERT_GE(h, 0);
  EXPECT_EQ(files_->IsDevice(h), 1);
  files_->FileClose(h);

  // A directory opens read-only and, like /dev/null, reports as a device.
  h = files_->FileOpen(dir_, kOpenReadDenyNone);
  ASSERT_GE(h, 0);
  EXPECT_EQ(files_->IsDevice(h), 1);
  files_->FileClose(h);
}

TEST_F(PosixFilesTest, FindFileGivesBareNameSizeAndDate) {
  Write("Report.TXT", std::string(1234, 'r'));
  FoundFile found;
  ASSERT_TRUE(files_->FindFile(Path("Report.TXT"), kFindAnyFile, found));
  EXPECT_EQ(found.name, "Report.TXT");
  EXPECT_EQ(found.size, 1234);
  // Only a nonzero date is checked; the file was just written, so its exact date is not fixed.
  EXPECT_NE(found.dosDateTime, 0u);

  // A name without a directory is its own bare name.
  std::string here = std::filesystem::current_path();
  // The current directory belongs to the whole process, so it is put back after the relative
  // lookup.
  std::filesystem::current_path(dir_);
  EXPECT_TRUE(files_->FindFile("Report.TXT", kFindNormalFile, found));
  EXPECT_EQ(found.name, "Report.TXT");
  std::filesystem::current_path(here);
}

TEST_F(PosixFilesTest, UnixDatesAndPermissionsAreTheFilesOwn) {
  // Whatever the local zone, a file's Unix date is its true UTC second, both
  // when it is found and when it is set; odd seconds survive.
  const char* zone = getenv("TZ");
  const std::string saved = zone ? zone : "";
  // A zone away from UTC would shift any date that went through local time. tzset makes the new TZ
  // take effect, and the old value is put back at the end.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  Write("d.bin", "x");
  chmod(Path("d.bin").c_str(), 0640);
  // An odd second, 3, is used because the DOS date would halve it; unixTime must keep it.
  SetMtime(Path("d.bin"), 1'700'000'003);
  FoundFile found;
  ASSERT_TRUE(files_->FindFile(Path("d.bin"), kFindAnyFile, found));
  EXPECT_EQ(found.unixTime, 1'700'000'003);
  EXPECT_EQ(found.permissions, 0640u);

  int h = files_->FileOpen(Path("d.bin"), kOpenReadWrite);
  ASSERT_GE(h, 0);
  // The date is set before "more" is written, and stat after the close must still show it.
  EXPECT_EQ(files_->SetFileUnixTime(h, 1'234'567'891), 0);
  EXPECT_EQ(files_->FileWrite(h, "more", 4), 4);  // written after the date was set
  EXPECT_EQ(files_->FileClose(h), 0);
  struct stat st {};
  ASSERT_EQ(stat(Path("d.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'234'567'891);
  EXPECT_EQ(files_->SetFileUnixTime(-1, 0), -1);

  if (zone) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST_F(PosixFilesTest, FindFileNeverMatchesDirectoriesOrMissingFiles) {
  std::filesystem::create_directory(Path("sub"));
  FoundFile found;
  for (uint8_t mask : {kFindAnyFile, kFindNormalFile, uint8_t{0xFF}}) {
    EXPECT_FALSE(files_->FindFile(Path("sub"), mask, found));
    EXPECT_FALSE(files_->FindFile(Path("sub/"), mask, found));
    EXPECT_FALSE(files_->FindFile(dir_, mask, found));
  }
  EXPECT_FALSE(files_->FindFile(Path("missing"), kFindAnyFile, found));
  EXPECT_FALSE(files_->FindFile("", kFindAnyFile, found));
  // Mask bits for hidden or system files change nothing on Linux.
  Write(".hidden", "h");
  EXPECT_TRUE(files_->FindFile(Path(".hidden"), kFindNormalFile, found));
}

// tm_mon counts from 0, so 5 is June, and tm_isdst = -1 lets mktime decide on daylight saving. The
// file's date is then 14:30:23 local time. FindFile gives local fields with seconds halved, so 23
// becomes 22.
TEST_F(PosixFilesTest, FindFileDateSecondsRoundDownAndEarlyDatesClamp) {
  Write("odd", "x");
  struct tm tm {};
  tm.tm_year = 2001 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 15;
  tm.tm_hour = 14;
  tm.tm_min = 30;
  tm.tm_sec = 23;
  tm.tm_isdst = -1;
  SetMtime(Path("odd"), mktime(&tm));
  FoundFile found;
  ASSERT_TRUE(files_->FindFile(Path("odd"), kFindAnyFile, found));
  EXPECT_EQ(found.dosDateTime, Dos(2001, 6, 15, 14, 30, 22));

  // 365 days after the Unix epoch falls in 1971, before 1980, the first year a DOS date can hold.
  // The date clamps to 1980-01-01 00:00:00.
  SetMtime(Path("odd"), 86400 * 365);  // 1971
  ASSERT_TRUE(files_->FindFile(Path("odd"), kFindAnyFile, found));
  EXPECT_EQ(found.dosDateTime, Dos(1980, 1, 1, 0, 0, 0));
}

// The date is set before the last write here on purpose: what counts is the
// date the file carries once it is closed.
TEST_F(PosixFilesTest, SetFileTimeIsWhatTheClosedFileCarries) {
  // The dates span a midyear date, the DOS epoch itself, a leap day at its last even second, and a
  // later year.
  const uint32_t dates[] = {Dos(2001, 6, 15, 14, 30, 22), Dos(1980, 1, 1, 0, 0, 0),
                            Dos(2024, 2, 29, 23, 59, 58), Dos(2030, 1, 1, 12, 0, 0)};
  for (uint32_t date : dates) {
    // Each pass creates the file anew, truncating the last pass's file. The size of 6 confirms
    // that the write after SetFileTime landed too.
    int h = files_->FileCreate(Path("dated"), 0);
    ASSERT_GE(h, 0);
    files_->FileWrite(h, "abc", 3);
    EXPECT_EQ(files_->SetFileTime(h, date), 0);
    files_->FileWrite(h, "def", 3);
    EXPECT_EQ(files_->FileClose(h), 0);
    FoundFile found;
    ASSERT_TRUE(files_->FindFile(Path("dated"), kFindAnyFile, found));
    EXPECT_EQ(found.dosDateTime, date) << std::hex << date;
    EXPECT_EQ(found.size, 6);
  }
}

TEST_F(PosixFilesTest, SetFileTimeOnReadOnlyHandle) {
  Write("ro", "x");
  int h = files_->FileOpen(Path("ro"), kOpenReadDenyNone);
  ASSERT_GE(h, 0);
  // Setting the date does not need write access to the handle.
  EXPECT_EQ(files_->SetFileTime(h, Dos(1999, 12, 31, 23, 59, 58)), 0);
  files_->FileClose(h);
  FoundFile found;
  ASSERT_TRUE(files_->FindFile(Path("ro"), kFindAnyFile, found));
  EXPECT_EQ(found.dosDateTime, Dos(1999, 12, 31, 23, 59, 58));
}

// FreeSpace measures the filesystem holding the name's directory, so the name itself need not
// exist. A name with no directory uses the current directory, whose free space may be 0, hence GE.
// A missing parent directory gives -1.
TEST_F(PosixFilesTest, FreeSpaceOfTheHoldingDirectory) {
  EXPECT_GT(files_->FreeSpace(Path("new.bin")), 0);
  EXPECT_GT(files_->FreeSpace(Path("")), 0);  // "dir/" itself
  EXPECT_GT(files_->FreeSpace("/rootfile"), 0);
  EXPECT_GE(files_->FreeSpace("relative-name"), 0);  // the current directory
  EXPECT_EQ(files_->FreeSpace(Path("missing/new.bin")), -1);
}

}  // namespace
}  // namespace vn

namespace vn {
namespace {

// A sender's reads of a read-only file come from one large read; whatever
// mix of block sizes, seeks back (a restart) and size queries, the bytes and
// positions are those of plain reads, and only the end gives a short count.
TEST_F(PosixFilesTest, ReadOnlyReadsGiveThePlainBytesAcrossSeeksAndSizeQueries) {
  std::string content(200 * 1024 + 77, '\0');
  // Fills the file with a position-dependent pattern so bytes taken from a wrong offset fail the
  // comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  Write("big.bin", content);
  int h = files_->FileOpen(Path("big.bin"), kOpenReadDenyNone);
  ASSERT_GE(h, 0);
  std::vector<char> buf(100 * 1024);
  size_t at = 0;
  // Reads n bytes and expects min(n, bytes left from at), matching the content at at, then moves
  // at on. A failed ASSERT here returns only from the lambda.
  auto expectRead = [&](uint32_t n) {
    const int32_t got = files_->FileRead(h, buf.data(), n);
    const size_t want = std::min<size_t>(n, content.size() - at);
    ASSERT_EQ(got, static_cast<int32_t>(want)) << "at " << at;
    ASSERT_EQ(std::string(buf.data(), want), content.substr(at, want)) << "at " << at;
    at += want;
  };
  expectRead(128);
  expectRead(1024);
  EXPECT_EQ(files_->FileSizeByHandle(h), static_cast<int64_t>(content.size()));
  expectRead(1000);
  // The position reported is 128 + 1024 + 1000 = 2152, where the caller's reads reached.
  EXPECT_EQ(files_->FileSeek(h, 0, 1), static_cast<int64_t>(at));  // where the reads reached
  ASSERT_EQ(files_->FileSeek(h, 500, 0), 500);                     // a restart further back
  at = 500;
  expectRead(90 * 1024);  // larger than what is read ahead
  expectRead(8192);
  // After 500 + 92160 + 8192 = 100852, stepping back 10 from the current position gives 100842.
  ASSERT_EQ(files_->FileSeek(h, -10, 1), static_cast<int64_t>(at - 10));
  at -= 10;
  while (at < content.size()) expectRead(1024);
  EXPECT_EQ(files_->FileRead(h, buf.data(), 1024), 0);
  files_->FileClose(h);
}

}  // namespace
}  // namespace vn
