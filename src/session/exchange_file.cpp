// Reading and re-writing the exchange file. The reader pulls bytes in chunks
// and stops as soon as it has what the session needs, so a huge or endless
// file costs no more than its first lines; every line is kept whole.
#include "session/exchange_file.h"

#include <algorithm>
#include <cstring>

namespace vn {
namespace {

constexpr char kCtrlZ = 0x1A;
constexpr int kEnd = -1;
constexpr int64_t kNumberBound = 1'000'000'000'000;  // 10^12
constexpr uint32_t kChunk = 4096;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Lines of the text as the DOS text reader saw them.
class LineReader {
 public:
  explicit LineReader(const ByteSource& source) : source_(source) {}

  // A read error of the source; what was read before it stays valid.
  bool Failed() const { return failed_; }
  // True when no byte remains before the end (or a Ctrl-Z).
  bool AtEnd() { return Peek() == kEnd; }

  // The next line without its end, or nothing when the text has ended.
  std::optional<std::string> ReadLine() {
    if (Peek() == kEnd) return std::nullopt;
    std::string line;
    for (;;) {
      int c = Peek();
      if (c == kEnd) break;
      if (c == '\n') {
        ++pos_;
        break;
      }
      if (c == '\r') {
        ++pos_;
        if (Peek() == '\n') ++pos_;
        break;
      }
      // Take the run of ordinary bytes at once: a 100 kB line is one append.
      size_t stop = pos_;
      while (stop < buffer_.size() && buffer_[stop] != '\n' && buffer_[stop] != '\r' &&
             buffer_[stop] != kCtrlZ) {
        ++stop;
      }
      line.append(buffer_, pos_, stop - pos_);
      pos_ = stop;
    }
    return line;
  }

 private:
  const ByteSource& source_;
  std::string buffer_;
  size_t pos_ = 0;
  bool ended_ = false;
  bool failed_ = false;

  int Peek() {
    if (pos_ >= buffer_.size()) {
      if (ended_) return kEnd;
      buffer_.resize(kChunk);
      int32_t got = source_(buffer_.data(), kChunk);
      if (got <= 0 || static_cast<uint32_t>(got) > kChunk) {
        if (got < 0) failed_ = true;
        ended_ = true;
        buffer_.clear();
        pos_ = 0;
        return kEnd;
      }
      buffer_.resize(static_cast<size_t>(got));
      pos_ = 0;
    }
    char c = buffer_[pos_];
    if (c == kCtrlZ) {
      ended_ = true;
      buffer_.clear();
      pos_ = 0;
      return kEnd;
    }
    return static_cast<unsigned char>(c);
  }
};

}  // namespace

std::optional<int64_t> ParseNumberLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  size_t end = i;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  std::string_view token = line.substr(i, end - i);
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  if (token.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + (c - '0'), kNumberBound);
  }
  return negative ? -value : value;
}

uint32_t LineSpeedFromNumber(int64_t value) {
  if (value <= 0) return kUnknownLineSpeed;
  return static_cast<uint32_t>(std::min<int64_t>(value, UINT32_MAX));
}

std::optional<SessionParams> ParseExchangeFile(const ByteSource& source) {
  LineReader reader(source);
  SessionParams params;

  std::optional<std::string> line1 = reader.ReadLine();
  std::optional<int64_t> speed = line1 ? ParseNumberLine(*line1) : std::nullopt;
  std::optional<std::string> line2 = reader.ReadLine();
  std::optional<int64_t> port = line2 ? ParseNumberLine(*line2) : std::nullopt;
  // A missing line 3 reads as empty text (sending), as it did on DOS.
  std::string line3 = reader.ReadLine().value_or("");
  if (!speed || !port || reader.Failed()) return std::nullopt;

  params.LineSpeed = LineSpeedFromNumber(*speed);
  params.PortNumber = static_cast<uint16_t>(*port - 1);
  params.direction = line3 == "U" ? Direction::kReceive : Direction::kSend;
  if (std::optional<std::string> line4 = reader.ReadLine(); line4 && !line4->empty()) {
    params.ProtocolLetter = (*line4)[0];
  }

  if (params.direction == Direction::kReceive) {
    params.receiveTarget = reader.ReadLine();
  } else {
    // One entry per line until the text ends or the list is full; a text
    // that ends right after line 4 still gives one (empty) entry.
    do {
      params.sendList.push_back(reader.ReadLine().value_or(""));
    } while (!reader.AtEnd() && params.sendList.size() < kMaxSendEntries);
  }
  // A read error after the parameters only shortens what follows them; the
  // DOS reader stopped the same way at an unreadable sector.
  return params;
}

std::optional<SessionParams> ParseExchangeFile(std::string_view contents) {
  size_t pos = 0;
  ByteSource source = [&](char* buffer, uint32_t count) -> int32_t {
    size_t n = std::min<size_t>(count, contents.size() - pos);
    std::memcpy(buffer, contents.data() + pos, n);
    pos += n;
    return static_cast<int32_t>(n);
  };
  return ParseExchangeFile(source);
}

std::optional<SessionParams> ReadExchangeFile(FileServices& files, const std::string& path) {
  FileHandle file(files, files.FileOpen(path, kOpenReadDenyNone));
  if (!file.IsOpen()) return std::nullopt;
  // A directory, FIFO or device is no exchange file; reading a FIFO could
  // wait for ever.
  if (files.IsDevice(file.get()) != 0) return std::nullopt;
  ByteSource source = [&](char* buffer, uint32_t count) {
    return files.FileRead(file.get(), buffer, count);
  };
  return ParseExchangeFile(source);
}

int ExchangeWriter::Create() {
  Close();
  file_ = FileHandle(files_, files_.FileCreate(path_, 0));
  return file_.IsOpen() ? 0 : kIoErrorAccessDenied;
}

int ExchangeWriter::WriteLine(std::string_view text) {
  if (!file_.IsOpen()) return kIoErrorDiskWrite;
  std::string line(text);
  line += "\r\n";
  int32_t written = files_.FileWrite(file_.get(), line.data(), static_cast<uint32_t>(line.size()));
  // A short write is a full disk: DOS reported that as error 101 too.
  return written == static_cast<int32_t>(line.size()) ? 0 : kIoErrorDiskWrite;
}

int ExchangeWriter::Close() {
  if (!file_.IsOpen()) return 0;
  return file_.Close() < 0 ? kIoErrorDiskWrite : 0;
}

std::string ResultLine(std::string_view path, int64_t size) {
  std::string line(path);
  line += ',';
  line += std::to_string(size);
  return line;
}

}  // namespace vn
