// Interop tests need their real peers (lrzsz, Node.js with zmodem.js, tmux).
// On a developer's machine a missing peer skips the test; under CI=true it
// fails it, so a broken install can never turn interop green.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace vn::test_support {

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace vn::test_support

// Use where GTEST_SKIP() would go: returns from the test (or SetUp) when
// `available` is false, skipping it, or failing it under CI=true.
#define VN_REQUIRE_PEER(available, why)                                          \
  do {                                                                           \
    if (!(available)) {                                                          \
      if (::vn::test_support::InCi()) {                                          \
        FAIL() << why << " (under CI=true a missing peer fails the test)";      \
      } else {                                                                   \
        GTEST_SKIP() << why;                                                     \
      }                                                                          \
    }                                                                            \
  } while (0)
