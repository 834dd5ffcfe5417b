// The one timestamp form of the system: "2024-05-01T09:30:00.000Z", whole seconds of UTC.
#pragma once

#include <cstdint>
#include <string>

namespace brim {

// The current time as timestamp text. Never fails; a clock before 1970 counts as 1970.
std::string utc_timestamp_now();

// Formats seconds since 1970-01-01T00:00:00Z (proleptic Gregorian, no leap seconds).
// Negative values count as 0. The fraction is always ".000".
std::string format_utc_timestamp(std::int64_t seconds_since_epoch);

}  // namespace brim
