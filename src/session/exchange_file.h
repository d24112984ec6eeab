// The exchange file QRVNFILE.$$$: the host's session parameters on the way
// in, the result lines on the way out. Nothing else in the program reads or
// writes that file.
//
// Reading rules (the file comes from the host but is still outside input):
// - a line ends at LF, CR LF or a lone CR (as the DOS text reader took them);
//   a Ctrl-Z ends the text;
// - lines 1 and 2: blanks (space, tab) skipped, then the next blank-delimited
//   token must be a decimal number (optional sign, digits only: "2400abc" is
//   no number); the rest of the line is ignored;
// - line 3 is "U" exactly for receiving; line 4 gives the letter;
// - receiving: line 5 is the target, kept whole;
// - sending: lines 5 onward, at most kMaxSendEntries of them, each kept whole,
//   an empty line being an empty path; at least one entry is always read.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_handle.h"
#include "files/file_services.h"
#include "link/line_speed.h"

namespace vn {

inline constexpr const char* kExchangeFileName = "QRVNFILE.$$$";
inline constexpr size_t kMaxSendEntries = 76;

// The two notice lines shown when the program is started without a usable
// exchange file.
inline constexpr std::string_view kNoticeLine1 = "This is Vennick for filetransfers used in Quorvane";
inline constexpr std::string_view kNoticeLine2 = "There is no reason why to run it from dos";

enum class Direction { kReceive, kSend };

// No letter at all (empty or missing line 4): selects no protocol.
inline constexpr char kNoLetter = '\0';

struct SessionParams {
  uint32_t LineSpeed = kUnknownLineSpeed;  // bits a second, 0 unknown
  uint16_t PortNumber = 0;  // 0-based
  Direction direction = Direction::kSend;
  char ProtocolLetter = kNoLetter;
  // Receiving: line 5 as written, or nothing when the file has no line 5.
  std::optional<std::string> receiveTarget;
  // Sending: lines 5 onward (1 to kMaxSendEntries entries).
  std::vector<std::string> sendList;
};

// A number line: the value of its first token, or nothing when that token is
// not a decimal number. Values beyond +-10^12 are held at that bound.
std::optional<int64_t> ParseNumberLine(std::string_view line);
// The speed as the host wrote it; 0 (the host's "unknown") and a negative
// number are unknown, a number beyond 32 bits is held at the largest.
uint32_t LineSpeedFromNumber(int64_t value);

// Pulls up to `count` bytes into `buffer`: the count read, 0 at the end,
// -1 on a read error.
using ByteSource = std::function<int32_t(char* buffer, uint32_t count)>;

// Parses the exchange file from a byte source; nothing when lines 1 or 2 are
// no numbers or the source failed while the parameters were being read.
// Stops pulling once everything needed has been read.
std::optional<SessionParams> ParseExchangeFile(const ByteSource& source);
std::optional<SessionParams> ParseExchangeFile(std::string_view contents);
// Reads the file at `path`; nothing when it is missing, unreadable, not a
// regular file, or malformed as above. The file is closed again.
std::optional<SessionParams> ReadExchangeFile(FileServices& files, const std::string& path);

// Exit statuses of a receive session whose exchange file fails, chosen as a
// DOS program's I/O error codes would be. The file services report only -1,
// so each operation maps to the code DOS gave for its usual failure:
// re-creating fails with 5 (access denied: a read-only file, a directory of
// that name, an unwritable directory); a failing or short write is 101
// (disk write error; DOS gave 101 for a full disk too); a failing close is
// also 101, since on Linux a close can be where a delayed write fails.
inline constexpr int kIoErrorAccessDenied = 5;
inline constexpr int kIoErrorDiskWrite = 101;

// The exchange file re-created for the results. Lines end with CR LF.
class ExchangeWriter {
 public:
  ExchangeWriter(FileServices& files, std::string path) : files_(files), path_(std::move(path)) {}
  ExchangeWriter(const ExchangeWriter&) = delete;
  ExchangeWriter& operator=(const ExchangeWriter&) = delete;

  // Creates the file empty; 0, or kIoErrorAccessDenied.
  int Create();
  // 0, or kIoErrorDiskWrite (also when the file is not open).
  int WriteLine(std::string_view text);
  // 0, or kIoErrorDiskWrite. Closing a file that is not open does nothing.
  int Close();
  bool IsOpen() const { return file_.IsOpen(); }

 private:
  FileServices& files_;
  std::string path_;
  FileHandle file_;  // closed on every way out, unread result then
};

// "path,size" as the host reads it back: no blanks, no fixed width.
std::string ResultLine(std::string_view path, int64_t size);

}  // namespace vn
