// What the end-to-end tests share about their files: the source files they
// hand to a sender, dated so that dates can be checked on arrival, and the
// lines of an exchange file.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/peer.h"

namespace vn::test {

// Even: DOS dates keep two-second steps.
inline constexpr time_t kSourceTime = 1700000000;

struct Source {
  std::string name;
  std::string contents;
};

// Writes `s` into `dir`, dated kSourceTime; returns its path.
inline std::string WriteSource(const std::string& dir, const Source& s) {
  const std::string path = dir + "/" + s.name;
  EXPECT_TRUE(WriteWholeFile(path, s.contents)) << path;
  struct timespec times[2] = {{kSourceTime, 0}, {kSourceTime, 0}};
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  return path;
}

// A fresh folder `/tmp/<prefix>-XXXXXX` holding "src" (what a sender
// sends) and "up" (where a receiving vennick puts files). False when it
// could not be made.
inline bool MakeTempTree(const std::string& prefix, std::string& root, std::string& src, std::string& up) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  root = pattern;
  src = root + "/src";
  up = root + "/up";
  std::filesystem::create_directory(src);
  std::filesystem::create_directory(up);
  return true;
}

// Removes such a folder, unless VENNICK_KEEP_TEMP asks to keep it.
inline void RemoveTempTree(const std::string& root) {
  if (!root.empty() && !std::getenv("VENNICK_KEEP_TEMP")) std::filesystem::remove_all(root);
}

// The lines of an exchange file (CR LF ends a line).
inline std::vector<std::string> ExchangeLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

}  // namespace vn::test
