// Puts the process in a time zone away from UTC for one test and back
// afterwards: file dates must not move with the local time.
#pragma once
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vn::ztest {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone = "Europe/Berlin") {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> saved_;
};

// 2023-11-14 22:13:21 UTC (23:13:21 in Berlin): odd seconds, which a DOS
// date cannot hold, and an hour away from UTC in Berlin.
inline constexpr int64_t kOddDate = 1'700'000'001;
// 2024-07-01 10:00:03 UTC, summer time in Berlin (two hours away).
inline constexpr int64_t kSummerDate = 1'719'828'003;

}  // namespace vn::ztest
