// The built program started with arguments: help and version answer and end,
// anything else is refused with status 2, and none of them reads, creates or
// changes the exchange file a host may have left in the directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "session_doubles.h"

namespace vn {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Slurp(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The program answers arguments without touching the line, so plain pipes
// and a blocking wait are enough here.
Outcome RunWith(const std::string& dir, std::vector<std::string> args) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> argv{const_cast<char*>(VENNICK_BINARY)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    alarm(10);  // a program that ran a session instead would be stopped
    execv(VENNICK_BINARY, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Outcome run;
  run.out = Slurp(out[0]);
  run.err = Slurp(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

TEST(CommandLine, HelpVersionAndBadArgumentsLeaveTheExchangeFileAlone) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stdoutHas;  // nullptr: nothing on standard output
    const char* stderrHas;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: vennick", nullptr},
      {{"-h"}, 0, "QRVNFILE.$$$", nullptr},
      {{"--version"}, 0, "vennick " VENNICK_VERSION_TEXT, nullptr},
      {{"--frobnicate"}, 2, nullptr, "Usage: vennick"},
      {{"/srv/up"}, 2, nullptr, "unexpected argument '/srv/up'"},
      {{"--help", "more"}, 2, nullptr, "Usage: vennick"},
  };
  TempDir dir;
  const std::string exchange = dir / "QRVNFILE.$$$";
  const std::string hostLines = "115200\r\n1\r\nU\r\nZ\r\n" + dir.path().string() + "/\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    WriteFile(exchange, hostLines);
    Outcome run = RunWith(dir.path().string(), c.args);
    EXPECT_EQ(run.status, c.status);
    if (c.stdoutHas) {
      EXPECT_NE(run.out.find(c.stdoutHas), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.out, "");
    }
    if (c.stderrHas) {
      EXPECT_NE(run.err.find(c.stderrHas), std::string::npos) << run.err;
    }
    EXPECT_EQ(ReadFile(exchange), hostLines);
  }
  // With no exchange file none of them creates one.
  std::filesystem::remove(exchange);
  for (const Case& c : cases) RunWith(dir.path().string(), c.args);
  EXPECT_FALSE(std::filesystem::exists(exchange));
}

TEST(CommandLine, TheLogRecordsASessionThatHadNoTerminal) {
  // No terminal and a caller that is already gone: the log is the only
  // witness of what happened.
  TempDir dir;
  const std::string exchange = dir / "QRVNFILE.$$$";
  WriteFile(exchange, "115200\r\n1\r\nU\r\nZ\r\n" + dir.path().string() + "/\r\n");
  const std::string logPath = dir / "vennick.log";
  WriteFile(logPath, "kept\n");
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    alarm(60);
    const std::string setting = "VENNICK_LOG=" + logPath;
    char* argv[] = {const_cast<char*>(VENNICK_BINARY), nullptr};
    char* envp[] = {const_cast<char*>(setting.c_str()), nullptr};
    execve(VENNICK_BINARY, argv, envp);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string log = ReadFile(logPath);
  EXPECT_EQ(log.rfind("kept\n", 0), 0u) << "the log is appended to";
  EXPECT_NE(log.find("]: session start: upload, protocol Z, line speed "), std::string::npos) << log;
  EXPECT_NE(log.find("]: result: TIME: "), std::string::npos) << log;
  EXPECT_NE(log.find("]: session end: 0 files, exit status 0\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace vn
