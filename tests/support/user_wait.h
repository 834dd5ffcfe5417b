// How long a test lets a user wait for what the program should do at once (an agent's first
// answers behind a crowd, say). The sanitizer builds run the same code several times slower, so
// there each such bound is this one factor longer, set by the build (BRIM_TEST_WAIT_FACTOR).
#pragma once

#include <chrono>

#ifndef BRIM_TEST_WAIT_FACTOR
#define BRIM_TEST_WAIT_FACTOR 1
#endif

namespace brim::testing {

inline constexpr int kUserWaitFactor = BRIM_TEST_WAIT_FACTOR;

template <class Rep, class Period>
constexpr std::chrono::milliseconds user_wait(std::chrono::duration<Rep, Period> wait) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wait) * kUserWaitFactor;
}

}  // namespace brim::testing
