// The system time-zone database: named zones (e.g. "Europe/London") with
// their UTC offsets over time, daylight saving included, read from the
// compiled zone files under $TZDIR or /usr/share/zoneinfo.
#pragma once

#include <cstdint>

namespace zyl::platform {

struct tz_zone;

// The zone of that name, or null when the database does not hold it (or the
// name is not a plain relative zone path: empty, absolute, with a ".."
// component or characters outside letters, digits, "/", "_", "+", "-").
// Zones are loaded once per process and never released, so the pointer stays
// valid for the life of the process; safe to call from any thread.
const tz_zone* tz_find(const char* name);

// Seconds east of UTC in effect at the instant (seconds since the epoch, UTC).
int32_t tz_offset_at(const tz_zone* zone, int64_t utc_seconds);

// The zone's name as it was looked up.
const char* tz_name(const tz_zone* zone);

// Proleptic Gregorian year, month (1-12) and day (1-31) of a day count
// since 1970-01-01 (negative counts too).
void civil_from_days(int64_t days, int64_t* year, int* month, int* day);

}  // namespace zyl::platform
