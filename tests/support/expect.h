// Small assertions shared by the test binaries.
#pragma once

#include <expected>

#include <gtest/gtest.h>

namespace brim {

// The error of a result that should have failed; a default error (and a test failure) when it
// did not.
template <class T, class E>
E error_of(const std::expected<T, E>& result) {
  EXPECT_FALSE(result.has_value()) << "expected a failure";
  return result.has_value() ? E{} : result.error();
}

}  // namespace brim
