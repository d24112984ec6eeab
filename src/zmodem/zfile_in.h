// The receiver's side of one offered file: from the ZFileInfo to an open
// file (skipped, resumed or created), each good subpacket written, and the
// file dated with the sender's date and closed.
//
// Rules kept here:
// - The file goes into the upload directory under its bare shown name and
//   nowhere else (the name is reduced before any file operation).
// - A file that would replace an existing one of its name is written
//   beside it and put in its place only when it arrived whole.
// - Every close dates the file with the announced date, to the second, when
//   there is one, also when the session failed: a partial file keeps the
//   sender's date, which is what lets a later offer of it resume. Without a
//   date the file keeps the time it was written.
// - Wire positions are 32-bit unsigned; a file that would pass 4 GiB - 1
//   is refused (announced size) or ended as a failure (position), never
//   wrapped. Sizes and positions are 64-bit here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "files/file_handle.h"

namespace vn {

class ZmodemSession;

class IncomingFile {
 public:
  explicit IncomingFile(ZmodemSession& session) : s_(session) {}
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  // Parses the ZFileInfo in `info`, asks admission and opens the file.
  // 0: open and positioned at StartOffset, status window started;
  // 5 (ZSKIP): refuse the file; 7 (ZABORT): no disk space.
  int OpenIncomingFile(const uint8_t* info, size_t length);
  // Writes the last subpacket (the session buffer, RxCount bytes) and raises
  // `position` by it. 0, or -1 after a write error, a position past 4 GiB - 1 or
  // an operator abort (the cancel sequence then has been sent).
  int WriteReceivedData(int64_t& position);
  // Dates and closes the file when one is open: 0, or -1 when the close
  // failed (what was written may not all be on disk). A file received beside
  // an existing one of its name replaces it when `complete`, and is removed
  // otherwise (-1 then too: it did not arrive).
  int CloseReceivedFile(bool complete = false);
  bool IsOpen() const { return file_.IsOpen(); }

  std::string ZFileName;  // the offered name, reduced and in shown form
  std::string ZFilePath;  // UploadDir + ZFileName
  int64_t ZFileSize = 0;
  int64_t ZFileTime = 0;  // UTC seconds since 1970; 0: none announced
  int64_t StartOffset = 0;

 private:
  ZmodemSession& s_;
  FileHandle file_;
  // Where the file is written while an existing file holds its name.
  std::string temporaryPath_;
};

}  // namespace vn
