/*
 * Renders whole seconds since the Unix epoch as an ISO-8601 UTC timestamp. It splits the seconds
 * into days and seconds within the day, and converts the days to a civil date with a proleptic
 * Gregorian day-count algorithm.
 */
#include "common/timestamp.h"

#include <chrono>

#include <fmt/format.h>

namespace brim {

namespace {

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // This shifts the day count so that it counts from 0000-03-01. Each year then starts in March,
  // and its leap day falls at the end.
  z += 719468;
  // An era is 400 years of 146097 days. Negative counts are adjusted so that the division rounds
  // down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February are the last months of a March-based year, so they belong to the next
  // civil year.
  if (m <= 2) ++y;
}

}  // namespace

std::string format_utc_timestamp(std::int64_t seconds) {
  // An example: 86399 gives day 0 and 23:59:59, which is "1970-01-01T23:59:59.000Z".
  if (seconds < 0) seconds = 0;
  const std::int64_t days = seconds / 86400;
  const std::int64_t rem = seconds % 86400;
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", year, month, day, rem / 3600,
                     (rem / 60) % 60, rem % 60);
}

std::string utc_timestamp_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // `duration_cast` truncates toward zero, and a clock before 1970 gives a negative count, which
  // is clamped to 0.
  return format_utc_timestamp(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace brim
