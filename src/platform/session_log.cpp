#include "platform/session_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace vn {

namespace {

constexpr size_t kLongestText = 1024;

int lastFailure = 0;

std::string Stamp(const char* format) {
  char text[64];
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm {};
  localtime_r(&now.tv_sec, &tm);
  size_t n = strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

// Appends to a file opened non-blocking: a FIFO nobody reads or a full disk
// drops the line instead of holding the transfer.
class FileLog final : public LogSink {
 public:
  explicit FileLog(int fd) : fd_(fd) {}
  ~FileLog() override { close(fd_); }
  void Line(std::string_view text) override {
    std::string line = Stamp("%Y-%m-%d %H:%M:%S") + " vennick[" + std::to_string(getpid()) + "]: " +
                       CleanLogText(text) + "\n";
    // One write per line, so lines of several nodes sharing a log stay whole.
    ssize_t ignored = write(fd_, line.data(), line.size());
    (void)ignored;
  }

 private:
  int fd_;
};

// Datagrams to the local syslog socket, sent without waiting: the C
// library's syslog() may block when the daemon falls behind.
class SysLog final : public LogSink {
 public:
  explicit SysLog(int fd) : fd_(fd) {}
  ~SysLog() override { close(fd_); }
  void Line(std::string_view text) override {
    // Facility user (1), severity informational (6).
    std::string line = "<14>" + Stamp("%b %e %H:%M:%S") + " vennick[" + std::to_string(getpid()) +
                       "]: " + CleanLogText(text);
    ssize_t ignored = send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
  }

 private:
  int fd_;
};

}  // namespace

std::string CleanLogText(std::string_view text) {
  std::string clean(text.substr(0, kLongestText));
  for (char& c : clean) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return clean;
}

std::unique_ptr<LogSink> OpenSessionLog(const char* setting, std::string& error) {
  if (setting == nullptr || *setting == '\0') return nullptr;
  if (std::strcmp(setting, "syslog") == 0) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
      error = std::string("system log: ") + std::strerror(errno);
      if (fd >= 0) close(fd);
      return nullptr;
    }
    return std::make_unique<SysLog>(fd);
  }
  int fd = open(setting, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0640);
  if (fd < 0) {
    error = std::string(setting) + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<FileLog>(fd);
}

void NoteOsFailure(int error) { lastFailure = error; }

std::string TakeOsFailure() {
  if (lastFailure == 0) return {};
  std::string reason = std::strerror(lastFailure);
  lastFailure = 0;
  return reason;
}

}  // namespace vn
