// The admission test over a real directory: free space with its reserve,
// the Zmodem identity rules (date, then size), the Xmodem/Ymodem family
// that admits everything that fits, and FileSizeByName.
#include "session/session_admission.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/calendar.h"
#include "session_doubles.h"
#include "zmodem/zone_guard.h"

namespace vn {
namespace {

using testing::FaultyFiles;
using testing::TempDir;
using testing::WriteFile;

class AdmissionTest : public ::testing::Test {
 protected:
  TempDir dir;
  FaultyFiles files;
  ReceivedList received;
  SessionAdmission admission{files, received};

  // Writes `size` bytes at `name`, dated `date` (true Unix seconds), and
  // returns that date (what an identical offer would announce).
  int64_t Existing(const std::string& name, size_t size, int64_t date = 1'700'000'001) {
    WriteFile(dir / name, std::string(size, 'e'));
    const timespec times[2] = {{static_cast<time_t>(date), 0}, {static_cast<time_t>(date), 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    return date;
  }
};

TEST_F(AdmissionTest, FreeSpaceMustExceedTheSizeByTheReserve) {
  files.freeSpace = 500;
  AdmitResult r = admission.AdmitIncomingFile(dir / "a", 0, 500, 'Z');
  EXPECT_TRUE(r.skip);
  EXPECT_TRUE(r.noSpace);
  EXPECT_FALSE(r.resume);
  EXPECT_TRUE(received.empty());

  r = admission.AdmitIncomingFile(dir / "a", 0, 499, 'Z');
  EXPECT_FALSE(r.skip);
  EXPECT_FALSE(r.noSpace);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, dir / "a");
  EXPECT_EQ(received[0].size, 499);

  // The Ymodem family is measured the same way.
  r = admission.AdmitIncomingFile(dir / "b", 0, 500, 'B');
  EXPECT_TRUE(r.noSpace);
  EXPECT_TRUE(r.skip);
}

TEST_F(AdmissionTest, UnknownFreeSpaceIsNoSpace) {
  files.freeSpace = -1;
  AdmitResult r = admission.AdmitIncomingFile(dir / "a", 0, 0, 'G');
  EXPECT_TRUE(r.noSpace);
  EXPECT_TRUE(r.skip);
  EXPECT_TRUE(received.empty());
}

TEST_F(AdmissionTest, LargeValuesCompareWithoutWrapping) {
  // More than 4 GiB free and the largest 32-bit offer: admitted. In 32 bits
  // the free space would have wrapped to a small or negative number.
  files.freeSpace = (int64_t{1} << 32) + 10;
  AdmitResult r = admission.AdmitIncomingFile(dir / "big", 0, INT32_MAX, 'Z');
  EXPECT_FALSE(r.skip);
  // INT32_MAX plus the reserve passes 32 bits: still no space on 2 GiB.
  files.freeSpace = INT32_MAX;
  r = admission.AdmitIncomingFile(dir / "big2", 0, INT32_MAX, 'Z');
  EXPECT_TRUE(r.noSpace);
}

// A Ymodem offer of 4 GiB or more keeps its size: admitted on a disk with
// room, refused on one without, listed and stored with the whole number.
TEST_F(AdmissionTest, OffersBeyondFourGiBKeepTheirSize) {
  const int64_t fiveGiB = int64_t{5} << 30;
  files.freeSpace = fiveGiB + (int64_t{1} << 20);
  AdmitResult r = admission.AdmitIncomingFile(dir / "huge", 0, fiveGiB, 'B');
  EXPECT_FALSE(r.skip);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size, fiveGiB);
  admission.StoredIncomingFile(dir / "huge", fiveGiB + 1);
  EXPECT_EQ(received[0].size, fiveGiB + 1);
  files.freeSpace = fiveGiB - 1;
  EXPECT_TRUE(admission.AdmitIncomingFile(dir / "huge2", 0, fiveGiB, 'B').noSpace);
  EXPECT_TRUE(admission.AdmitIncomingFile(dir / "huge3", 0, INT64_MAX, 'B').noSpace);
}

TEST_F(AdmissionTest, RealFreeSpaceOfTheTargetDirectory) {
  AdmitResult r = admission.AdmitIncomingFile(dir / "small", 0, 10, 'Z');
  EXPECT_FALSE(r.skip);
  // A directory that does not exist cannot be measured.
  r = admission.AdmitIncomingFile(dir / "no/such/dir/file", 0, 10, 'Z');
  EXPECT_TRUE(r.noSpace);
}

TEST_F(AdmissionTest, ZmodemNewFileIsAdmitted) {
  AdmitResult r = admission.AdmitIncomingFile(dir / "new.zip", 1'700'000'000, 42, 'Z');
  EXPECT_FALSE(r.skip);
  EXPECT_FALSE(r.resume);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size, 42);
}

TEST_F(AdmissionTest, ZmodemSameDateShorterCopyResumes) {
  UnixTime date = Existing("part.zip", 100);
  AdmitResult r = admission.AdmitIncomingFile(dir / "part.zip", date, 500, 'Z');
  EXPECT_TRUE(r.resume);
  EXPECT_FALSE(r.skip);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size, 500);
}

// Two files of one batch that are stored under one name (case twins) once
// made the second resume on top of the first: a file this session stored
// is whole, never a partial, and is not written over by another offer.
TEST_F(AdmissionTest, ZmodemFileReceivedThisSessionIsNeitherResumedNorReplaced) {
  // The first twin: admitted while nothing had its name, then stored.
  const int64_t date = 1'700'000'001;
  ASSERT_FALSE(admission.AdmitIncomingFile(dir / "Twin.Dat", date, 100, 'Z').skip);
  Existing("Twin.Dat", 100, date);
  admission.StoredIncomingFile(dir / "Twin.Dat", 100);
  for (int32_t size : {50, 100, 5000}) {
    AdmitResult r = admission.AdmitIncomingFile(dir / "Twin.Dat", date, size, 'Z');
    EXPECT_TRUE(r.skip) << size;
    EXPECT_FALSE(r.resume) << size;
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size, 100);
}

TEST_F(AdmissionTest, ZmodemExistingCopyTable) {
  struct Case {
    const char* what;
    int dateShift;  // seconds added to the existing file's date
    int existingSize;
    int offeredSize;
    bool skip;
    bool resume;
    bool listed;
  } cases[] = {
      {"same date, same size", 0, 300, 300, true, false, false},
      {"same date, longer copy", 0, 300, 200, false, false, true},
      {"same date, shorter copy", 0, 100, 500, false, true, true},
      {"same size, two seconds later", 2, 300, 300, true, false, false},
      // Both sides hold seconds: one second apart is another file.
      {"one second later, shorter copy", 1, 100, 500, true, false, false},
      {"one second earlier, shorter copy", -1, 100, 500, true, false, false},
      // The local zone's offset is no part of a date.
      {"an hour earlier, shorter copy", -3600, 100, 500, true, false, false},
      {"two hours later, shorter copy", 7200, 100, 500, true, false, false},
  };
  ztest::ZoneGuard berlin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    received.clear();
    UnixTime date = Existing("f.dat", static_cast<size_t>(c.existingSize));
    AdmitResult r = admission.AdmitIncomingFile(dir / "f.dat", date + c.dateShift, c.offeredSize, 'Z');
    EXPECT_EQ(r.skip, c.skip);
    EXPECT_EQ(r.resume, c.resume);
    EXPECT_FALSE(r.noSpace);
    EXPECT_EQ(received.size(), c.listed ? 1u : 0u);
  }
}

TEST_F(AdmissionTest, ZmodemOfferWithoutDateOfExistingFileIsSkipped) {
  Existing("x.txt", 10);
  AdmitResult r = admission.AdmitIncomingFile(dir / "x.txt", 0, 10, 'Z');
  EXPECT_TRUE(r.skip);
  EXPECT_FALSE(r.noSpace);
  EXPECT_TRUE(received.empty());
}

TEST_F(AdmissionTest, YmodemAdmitsAnExistingFileWhateverItsDateAndSize) {
  Existing("y.txt", 10);
  for (char letter : {'B', 'G', 'X', '1', 'Q'}) {
    AdmitResult r = admission.AdmitIncomingFile(dir / "y.txt", 0, 10, letter);
    EXPECT_FALSE(r.skip) << letter;
    EXPECT_FALSE(r.resume) << letter;
  }
  EXPECT_EQ(received.size(), 5u);
}

TEST_F(AdmissionTest, ReceivedListGrowsPastTheOldLimit) {
  files.freeSpace = 1'000'000;
  for (int i = 0; i < 200; ++i) {
    admission.AdmitIncomingFile(dir / ("f" + std::to_string(i)), 0, i, 'B');
  }
  ASSERT_EQ(received.size(), 200u);
  EXPECT_EQ(received[199].path, dir / "f199");
  EXPECT_EQ(received[199].size, 199);
}

TEST_F(AdmissionTest, PathsAreStoredWhole) {
  std::string longName = dir / std::string(150, 'n');
  admission.AdmitIncomingFile(longName, 0, 1, 'B');
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, longName);
}

TEST_F(AdmissionTest, WithdrawTakesBackTheLatestAdmissionOfThatPath) {
  files.freeSpace = 1'000'000;
  admission.AdmitIncomingFile(dir / "a", 0, 1, 'Z');
  admission.AdmitIncomingFile(dir / "b", 0, 2, 'B');
  admission.AdmitIncomingFile(dir / "a", 0, 3, 'B');
  admission.AdmitIncomingFile(dir / "c", 0, 4, 'B');
  admission.WithdrawIncomingFile(dir / "a");
  admission.WithdrawIncomingFile(dir / "never-offered");
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].size, 1);
  EXPECT_EQ(received[1].size, 2);
  EXPECT_EQ(received[2].size, 4);
}

TEST(FileSizeByName, FilesDirectoriesAndMissingNames) {
  TempDir dir;
  FaultyFiles files;
  testing::WriteFile(dir / "five", "12345");
  testing::WriteFile(dir / "Empty", "");
  EXPECT_EQ(FileSizeByName(files, dir / "five"), 5);
  EXPECT_EQ(FileSizeByName(files, dir / "Empty"), 0);
  EXPECT_EQ(FileSizeByName(files, dir / "empty"), -1);  // case matters
  EXPECT_EQ(FileSizeByName(files, dir / "missing"), -1);
  EXPECT_EQ(FileSizeByName(files, dir.path().string()), -1);
  EXPECT_EQ(FileSizeByName(files, ""), -1);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(FileSizeByName(files, dir / "fifo"), 0);  // exists, not a directory
}

}  // namespace
}  // namespace vn
