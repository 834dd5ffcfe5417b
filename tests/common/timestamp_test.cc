/*
 * Checks that format_utc_timestamp turns seconds since the epoch into a UTC text with a fixed .000
 * millisecond part, and that utc_timestamp_now gives the same form.
 */
#include "common/timestamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace brim {
namespace {

TEST(Timestamp, FollowsTheCalendarAtItsEdges) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  // Every negative value, down to the int64 minimum, prints as the epoch itself. The leap cases
  // show 2024 and 2000 gaining 29 February while 2025 and 2100 go from 28 February straight to 1
  // March; for example 1709164800 + 86400 lands on 2024-03-01.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1970-01-01T00:00:00.000Z"},
      {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00.000Z"},
      {1714555800, "2024-05-01T09:30:00.000Z"},
      // Turn of a year.
      {1735689599, "2024-12-31T23:59:59.000Z"},
      {1735689600, "2025-01-01T00:00:00.000Z"},
      // End of February in a leap year, a common year, a leap century and a common century.
      {1709164799, "2024-02-28T23:59:59.000Z"},
      {1709164800, "2024-02-29T00:00:00.000Z"},
      {1709164800 + 86400, "2024-03-01T00:00:00.000Z"},
      {1740787199, "2025-02-28T23:59:59.000Z"},
      {1740787200, "2025-03-01T00:00:00.000Z"},
      {951825600, "2000-02-29T12:00:00.000Z"},
      {4107542399, "2100-02-28T23:59:59.000Z"},
      {4107542400, "2100-03-01T00:00:00.000Z"},
      {94694399, "1972-12-31T23:59:59.000Z"},
      {253402300799, "9999-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_utc_timestamp(c.seconds), c.text);
  }
}

TEST(Timestamp, NowHasTheOneForm) {
  const std::string now = utc_timestamp_now();
  // The pattern admits only years 2000 to 2099, and a millisecond part of exactly .000.
  EXPECT_TRUE(
      std::regex_match(now, std::regex(R"(20\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-5]\d\.000Z)")))
      << now;
}

}  // namespace
}  // namespace brim
