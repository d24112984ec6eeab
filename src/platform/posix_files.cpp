// The DOS-shaped file services over POSIX descriptors. Rules kept here:
// opening a name never blocks (a FIFO or device is opened non-blocking,
// looked at, then switched back to blocking); a failed seek gives 65535 as
// DOS did; a date set on a handle is what the file carries after it is
// closed, so it is applied again at close in case data was written after it.
#include "platform/posix_files.h"

#include "platform/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <ctime>
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace vn {
namespace {

// Clears O_NONBLOCK after an open that must not wait for a FIFO's other end.
int FinishOpen(int fd) {
  if (fd < 0) return -1;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int OpenNoWait(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) NoteOsFailure(errno);
  return FinishOpen(fd);
}

uint32_t PackLocal(time_t t) {
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80)
    return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00, the first DOS date
  if (tm.tm_year > 207) return (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);
  uint32_t date = static_cast<uint32_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  uint32_t time = static_cast<uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return date << 16 | time;
}

bool UnpackLocal(uint32_t packed, struct timespec& ts) {
  struct tm tm {};
  tm.tm_year = static_cast<int>(packed >> 25) + 80;
  tm.tm_mon = static_cast<int>(packed >> 21 & 0x0F) - 1;
  tm.tm_mday = static_cast<int>(packed >> 16 & 0x1F);
  tm.tm_hour = static_cast<int>(packed >> 11 & 0x1F);
  tm.tm_min = static_cast<int>(packed >> 5 & 0x3F);
  tm.tm_sec = static_cast<int>(packed & 0x1F) * 2;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  ts.tv_sec = t;
  ts.tv_nsec = 0;
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class PosixFileServices final : public FileServices {
 public:
  int FileOpen(const std::string& path, uint8_t mode) override {
    int access;
    switch (mode & 0x07) {
      case 0: access = O_RDONLY; break;
      case 1: access = O_WRONLY; break;
      case 2: access = O_RDWR; break;
      default: return -1;
    }
    int handle = OpenNoWait(path, access);
    if (handle >= 0 && access == O_RDONLY) readAhead_[handle];
    return handle;
  }

  int FileCreate(const std::string& path, uint16_t /*attribute*/) override {
    return OpenNoWait(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  }

  int FileClose(int handle) override {
    readAhead_.erase(handle);
    auto pending = pendingTimes_.find(handle);
    if (pending != pendingTimes_.end()) {
      struct timespec times[2] = {pending->second, pending->second};
      futimens(handle, times);
      pendingTimes_.erase(pending);
    }
    if (close(handle) == 0) return 0;
    NoteOsFailure(errno);
    return -1;
  }

  int32_t FileRead(int handle, void* buffer, uint32_t count) override {
    size_t n = count > INT32_MAX ? INT32_MAX : count;
    auto ahead = readAhead_.find(handle);
    if (ahead == readAhead_.end()) return ReadNow(handle, buffer, n);
    // A sender reads its file a block at a time (as little as 128 bytes);
    // a read-only handle is served from one large read instead of a system
    // call per block. Only the end of the file gives a short count.
    ReadAhead& ra = ahead->second;
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < n) {
      if (ra.pos == ra.len) {
        if (n - done >= ReadAhead::kSize) {
          int32_t got = ReadNow(handle, out + done, n - done);
          if (got < 0) return done ? static_cast<int32_t>(done) : -1;
          done += static_cast<size_t>(got);
          break;
        }
        if (ra.data.empty()) ra.data.resize(ReadAhead::kSize);
        int32_t got = ReadNow(handle, ra.data.data(), ReadAhead::kSize);
        if (got < 0) return done ? static_cast<int32_t>(done) : -1;
        ra.pos = 0;
        ra.len = static_cast<size_t>(got);
        if (got == 0) break;
      }
      size_t k = std::min(n - done, ra.len - ra.pos);
      std::memcpy(out + done, ra.data.data() + ra.pos, k);
      ra.pos += k;
      done += k;
    }
    return static_cast<int32_t>(done);
  }

  int32_t FileWrite(int handle, const void* buffer, uint32_t count) override {
    Unbuffer(handle);
    size_t n = count > INT32_MAX ? INT32_MAX : count;
    const char* p = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < n) {
      ssize_t put = write(handle, p + done, n - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        // A full disk takes what fits and then says why on the next write.
        NoteOsFailure(put < 0 ? errno : ENOSPC);
        break;
      }
      done += static_cast<size_t>(put);
    }
    // A short count tells the caller the disk is full, as on DOS.
    if (done == 0 && n > 0) return -1;
    return static_cast<int32_t>(done);
  }

  int64_t FileSeek(int handle, int64_t position, int method) override {
    int whence;
    switch (method) {
      case 0: whence = SEEK_SET; break;
      case 1: whence = SEEK_CUR; break;
      case 2: whence = SEEK_END; break;
      default: return kSeekFailed;
    }
    Unbuffer(handle);
    off_t at = lseek(handle, static_cast<off_t>(position), whence);
    if (at < 0) NoteOsFailure(errno);
    return at < 0 ? kSeekFailed : static_cast<int64_t>(at);
  }

  int64_t FileSizeByHandle(int handle) override {
    Unbuffer(handle);
    off_t here = lseek(handle, 0, SEEK_CUR);
    if (here < 0) return kSeekFailed;
    off_t end = lseek(handle, 0, SEEK_END);
    if (end < 0 || lseek(handle, here, SEEK_SET) < 0) return kSeekFailed;
    return static_cast<int64_t>(end);
  }

  int FileDelete(const std::string& path) override { return unlink(path.c_str()) == 0 ? 0 : -1; }

  int FileCreateNew(const std::string& path) override {
    return OpenNoWait(path, O_RDWR | O_CREAT | O_EXCL, 0666);
  }

  int FileRename(const std::string& from, const std::string& to) override {
    if (rename(from.c_str(), to.c_str()) == 0) return 0;
    NoteOsFailure(errno);
    return -1;
  }

  int IsDevice(int handle) override {
    struct stat st;
    if (fstat(handle, &st) != 0) return -1;
    return S_ISREG(st.st_mode) ? 0 : 1;
  }

  int SetFileTime(int handle, uint32_t dosDateTime) override {
    struct timespec when;
    if (!UnpackLocal(dosDateTime, when)) return -1;
    struct timespec times[2] = {when, when};
    if (futimens(handle, times) != 0) return -1;
    pendingTimes_[handle] = when;
    return 0;
  }

  int SetFileUnixTime(int handle, int64_t unixTime) override {
    struct timespec when {};
    when.tv_sec = static_cast<time_t>(unixTime);
    struct timespec times[2] = {when, when};
    if (futimens(handle, times) != 0) {
      NoteOsFailure(errno);
      return -1;
    }
    pendingTimes_[handle] = when;
    return 0;
  }

  bool FindFile(const std::string& path, uint8_t /*attributeMask*/, FoundFile& found) override {
    // Linux has no hidden or system files: every existing non-directory
    // matches, or a later create would truncate a file the search missed.
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    size_t slash = path.find_last_of('/');
    found.name = slash == std::string::npos ? path : path.substr(slash + 1);
    found.size = static_cast<int64_t>(st.st_size);
    found.dosDateTime = PackLocal(st.st_mtime);
    found.unixTime = static_cast<int64_t>(st.st_mtime);
    found.permissions = static_cast<uint32_t>(st.st_mode & 07777);
    return true;
  }

  int64_t FreeSpace(const std::string& path) override {
    struct statvfs vfs;
    if (statvfs(DirectoryOf(path).c_str(), &vfs) != 0) return -1;
    unsigned long long bytes =
        static_cast<unsigned long long>(vfs.f_bavail) * static_cast<unsigned long long>(vfs.f_frsize);
    return bytes > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX
                                                              : static_cast<int64_t>(bytes);
  }

 private:
  struct ReadAhead {
    static constexpr size_t kSize = 64 * 1024;
    std::vector<char> data;
    size_t pos = 0;
    size_t len = 0;
  };

  static int32_t ReadNow(int handle, void* buffer, size_t n) {
    ssize_t got;
    do {
      got = read(handle, buffer, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) NoteOsFailure(errno);
    return got < 0 ? -1 : static_cast<int32_t>(got);
  }

  // Puts the descriptor's position back where the caller's reads reached and
  // forgets what was read ahead, before anything that uses the position.
  void Unbuffer(int handle) {
    auto ahead = readAhead_.find(handle);
    if (ahead == readAhead_.end()) return;
    ReadAhead& ra = ahead->second;
    if (ra.pos < ra.len) lseek(handle, -static_cast<off_t>(ra.len - ra.pos), SEEK_CUR);
    ra.pos = ra.len = 0;
  }

  // Dates set on still-open handles, applied once more at close.
  std::unordered_map<int, struct timespec> pendingTimes_;
  // Read-only handles and what was read ahead on them.
  std::unordered_map<int, ReadAhead> readAhead_;
};

}  // namespace

std::unique_ptr<FileServices> MakePosixFileServices() {
  return std::make_unique<PosixFileServices>();
}

}  // namespace vn
