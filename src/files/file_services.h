// File services in the shape of the DOS calls the protocols were written
// against: numeric handles, -1 on failure, 65535 from a failed seek. The
// POSIX implementation is PosixFileServices; tests may substitute their own
// to inject faults (short writes, failing seeks).
#pragma once
#include <cstdint>
#include <string>

namespace vn {

// DOS open modes used by the callers.
inline constexpr uint8_t kOpenReadDenyNone = 0x40;   // Zmodem sender
inline constexpr uint8_t kOpenReadDenyWrite = 0x20;  // Xmodem/Ymodem sender
inline constexpr uint8_t kOpenReadWrite = 0x02;      // Zmodem resume

// FindFile attribute masks.
inline constexpr uint8_t kFindAnyFile = 0x27;
inline constexpr uint8_t kFindNormalFile = 0x21;

inline constexpr int64_t kSeekFailed = 65535;

struct FoundFile {
  std::string name;          // bare name, no directory
  int64_t size = 0;          // bytes
  uint32_t dosDateTime = 0;  // packed local time: date in the high word, time in the low
  int64_t unixTime = 0;      // the same date as true Unix time (UTC seconds), to the second
  uint32_t permissions = 0;  // permission bits (07777) of the file
};

class FileServices {
 public:
  virtual ~FileServices() = default;
  virtual int FileOpen(const std::string& path, uint8_t mode) = 0;
  virtual int FileCreate(const std::string& path, uint16_t attribute) = 0;
  virtual int FileClose(int handle) = 0;
  // Bytes read (0 at the end), or -1.
  virtual int32_t FileRead(int handle, void* buffer, uint32_t count) = 0;
  // Bytes written, or -1.
  virtual int32_t FileWrite(int handle, const void* buffer, uint32_t count) = 0;
  // method 0 from the start, 1 from the current position, 2 from the end.
  // The new position, or kSeekFailed.
  virtual int64_t FileSeek(int handle, int64_t position, int method) = 0;
  // Length with the position unchanged, or kSeekFailed.
  virtual int64_t FileSizeByHandle(int handle) = 0;
  virtual int FileDelete(const std::string& path) = 0;
  // Makes a new regular file (0666 less the umask) and opens it read/write;
  // -1 when anything already has that name, so nothing is ever truncated.
  virtual int FileCreateNew(const std::string& path) = 0;
  // Puts `from` in the place of `to` in one step, replacing what was there;
  // 0, or -1 with both names as they were.
  virtual int FileRename(const std::string& from, const std::string& to) = 0;
  // 1 for anything that is not a regular file, 0 for a regular file, -1 on failure.
  virtual int IsDevice(int handle) = 0;
  // DOS packed local date (high word) and time (low word); 0 or -1.
  virtual int SetFileTime(int handle, uint32_t dosDateTime) = 0;
  // The date as true Unix time (UTC seconds), kept to the second; what the
  // file carries after it is closed. 0 or -1.
  virtual int SetFileUnixTime(int handle, int64_t unixTime) = 0;
  // The path as written (no wildcards); directories never match.
  virtual bool FindFile(const std::string& path, uint8_t attributeMask, FoundFile& found) = 0;
  // Free bytes of the file system that holds the directory `path` would go
  // into; -1 when that cannot be found out.
  virtual int64_t FreeSpace(const std::string& path) = 0;
};

}  // namespace vn
