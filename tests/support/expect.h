// Small assertions shared by the test binaries.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <ostream>

#include "common/error.h"

namespace brim {

// Failures show the code and message instead of the object's bytes.
inline void PrintTo(const CoreError& error, std::ostream* out) {
  *out << "CoreError{" << error.code << ": " << error.message << "}";
}

// The error of a result that should have failed; a default error (and a test failure) when it
// did not.
template <class T, class E>
E error_of(const std::expected<T, E>& result) {
  EXPECT_FALSE(result.has_value()) << "expected a failure";
  return result.has_value() ? E{} : result.error();
}

}  // namespace brim
