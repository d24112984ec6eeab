// Test doubles of the session tests: a temporary directory, file services
// that wrap the real ones and fail on cue, a clock that stands still unless
// told, a console that records, and protocol entries that succeed, fail,
// skip and admit files on cue.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "files/admission.h"
#include "files/file_services.h"
#include "link/clock.h"
#include "platform/posix_files.h"
#include "session/protocols.h"
#include "session/session_console.h"

namespace vn::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vn-session-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    // Give back write permission that a test took away, then remove.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms::owner_all, ignored);
    }
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The real file services with faults to order.
class FaultyFiles : public FileServices {
 public:
  FaultyFiles() : real_(MakePosixFileServices()) {}

  int64_t freeSpace = -2;      // -2: ask the real file system
  int failWriteAfter = -1;     // writes that succeed before every write fails; -1 never
  bool failCreate = false;
  bool failClose = false;
  int writes = 0;

  int FileOpen(const std::string& path, uint8_t mode) override { return real_->FileOpen(path, mode); }
  int FileCreate(const std::string& path, uint16_t attribute) override {
    return failCreate ? -1 : real_->FileCreate(path, attribute);
  }
  int FileClose(int handle) override {
    int result = real_->FileClose(handle);
    return failClose ? -1 : result;
  }
  int32_t FileRead(int handle, void* buffer, uint32_t count) override {
    return real_->FileRead(handle, buffer, count);
  }
  int32_t FileWrite(int handle, const void* buffer, uint32_t count) override {
    if (failWriteAfter >= 0 && writes >= failWriteAfter) return -1;
    ++writes;
    return real_->FileWrite(handle, buffer, count);
  }
  int64_t FileSeek(int handle, int64_t position, int method) override {
    return real_->FileSeek(handle, position, method);
  }
  int64_t FileSizeByHandle(int handle) override { return real_->FileSizeByHandle(handle); }
  int FileDelete(const std::string& path) override { return real_->FileDelete(path); }
  int FileCreateNew(const std::string& p) override { return real_->FileCreateNew(p); }
  int FileRename(const std::string& f, const std::string& t) override { return real_->FileRename(f, t); }
  int SetFileUnixTime(int h, int64_t t) override { return real_->SetFileUnixTime(h, t); }
  int IsDevice(int handle) override { return real_->IsDevice(handle); }
  int SetFileTime(int handle, uint32_t dosDateTime) override {
    return real_->SetFileTime(handle, dosDateTime);
  }
  bool FindFile(const std::string& path, uint8_t mask, FoundFile& found) override {
    return real_->FindFile(path, mask, found);
  }
  int64_t FreeSpace(const std::string& path) override {
    return freeSpace == -2 ? real_->FreeSpace(path) : freeSpace;
  }

 private:
  std::unique_ptr<FileServices> real_;
};

// A clock that moves only when the test moves it.
class StillClock : public Clock {
 public:
  uint32_t ticks = 18206;  // about 1000 s after midnight
  uint32_t Ticks() override { return ticks; }
  DosClockReading Now() override {
    DosClockReading r;
    r.year = 2026;
    r.month = 12;
    r.day = 12;
    r.dayOfWeek = 6;
    r.hour = 0;
    r.minute = static_cast<uint8_t>(ticks / 18.2065 / 60);
    return r;
  }
  void Idle(uint32_t, WaitSet) override {}
  void AdvanceSeconds(int seconds) { ticks += static_cast<uint32_t>(seconds * kTicksPerSecond + 0.5); }
};

class RecordingConsole : public SessionConsole {
 public:
  std::vector<std::string> events;
  void DrawStatusFrame(int kind) override { events.push_back("frame " + std::to_string(kind)); }
  void ShowError(std::string_view label, std::string_view detail) override {
    events.push_back("error " + std::string(label) + (detail.empty() ? "" : " " + std::string(detail)));
  }
  void WriteLine(std::string_view text) override { events.push_back("line " + std::string(text)); }
  void ClearScreen() override { events.push_back("clear"); }
  bool Saw(const std::string& event) const {
    for (const std::string& e : events) {
      if (e == event) return true;
    }
    return false;
  }
  bool SawPrefix(const std::string& prefix) const {
    for (const std::string& e : events) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

// Protocol entries that record each call and answer from a script. Each
// call takes the next answer of its kind; when the script runs dry the
// default answer is used.
class ScriptedProtocols : public ProtocolEntries {
 public:
  struct SendAnswer {
    bool ok = true;
    bool skipped = false;
  };
  // Receive-side behaviour: offers files to the admission test, then
  // answers.
  std::function<bool(const std::string&, char)> onXYReceive = [](const std::string&, char) {
    return true;
  };
  std::function<int(const std::string&)> onZmodemReceive = [](const std::string&) { return 0; };
  // Send-side answers, in call order (end-of-batch calls included).
  std::deque<SendAnswer> sendAnswers;
  // Run after each send call (e.g. to delete the file just sent).
  std::function<void(const std::string&)> afterSend = [](const std::string&) {};

  std::vector<std::string> calls;

  bool XYSend(const std::string& path, char letter) override {
    calls.push_back(std::string("XYSend ") + letter + " " + path);
    SendAnswer a = Next();
    afterSend(path);
    return a.ok;
  }
  bool XYReceive(const std::string& path, char letter) override {
    calls.push_back(std::string("XYReceive ") + letter + " " + path);
    return onXYReceive(path, letter);
  }
  bool ZmodemSend(const std::string& path, bool& skipped, bool first) override {
    calls.push_back(std::string("ZmodemSend ") + (first ? "first " : "") + path);
    SendAnswer a = Next();
    skipped = a.skipped;
    afterSend(path);
    return a.ok;
  }
  int ZmodemReceive(const std::string& directory) override {
    calls.push_back("ZmodemReceive " + directory);
    return onZmodemReceive(directory);
  }

 private:
  SendAnswer Next() {
    if (sendAnswers.empty()) return {};
    SendAnswer a = sendAnswers.front();
    sendAnswers.pop_front();
    return a;
  }
};

}  // namespace vn::testing
