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
inline void civil_from_days(int64_t days, int64_t* year, int* month, int* day) {
    if (days >= -3000000 && days <= 5000000) {
        // Years -6243 to 15658: 32-bit arithmetic with divisions by
        // constants (the Euclidean affine form of the calendar; the same
        // dates as the general form below, every day of the range checked).
        constexpr uint32_t kShift = 82;
        const uint32_t n = static_cast<uint32_t>(static_cast<int32_t>(days)) + 719468 + 146097 * kShift;
        const uint32_t n1 = 4 * n + 3;
        const uint32_t century = n1 / 146097;
        const uint32_t n2 = (n1 % 146097 / 4) * 4 + 3;
        const uint64_t p2 = uint64_t{2939745} * n2;
        const uint32_t year_of_century = static_cast<uint32_t>(p2 >> 32);
        const uint32_t day_of_year = static_cast<uint32_t>(p2) / 2939745 / 4;
        const uint32_t n3 = 2141 * day_of_year + 197913;
        const uint32_t m = n3 / 65536;
        const uint32_t after_february = day_of_year >= 306;
        *year = static_cast<int64_t>(100 * century + year_of_century) - 400 * kShift + after_february;
        *month = static_cast<int>(after_february ? m - 12 : m);
        *day = static_cast<int>(n3 % 65536 / 2141 + 1);
        return;
    }
    // Inline, so that every division is by a constant.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2);
}

}  // namespace zyl::platform
