// A schema for record batches that arrive without one, from the result's
// column descriptions.
#include <cstdlib>
#include <cstring>

#include "arrow/arrow.h"
#include "utils/log.h"

// Yields null for a missing or empty column list and when memory runs out, leaving nothing
// allocated; otherwise the caller owns the schema and releases it with arrow_free_schema.
arrow_schema* arrow_schema_from_columns(const arrow_column_meta* cols, int32_t n) {
    if (cols == nullptr || n < 1) return nullptr;
    arrow_schema* s = arrow_schema_alloc(n);
    if (s == nullptr) return nullptr;
    int first_ts = -1;
    for (int32_t i = 0; i < n; ++i) {
        const arrow_column_meta& c = cols[i];
        const arrow_type_id t = c.type;
        s->types[i] = t;
        const char* name = c.name != nullptr ? c.name : "";
        const size_t len = std::strlen(name);
        char* copy = static_cast<char*>(std::malloc(len + 1));
        if (copy == nullptr) {
            arrow_free_schema(s);
            return nullptr;
        }
        std::memcpy(copy, name, len + 1);
        // The entry's old name goes only once its copy exists, so a failed malloc above leaves a
        // consistent schema for arrow_free_schema.
        std::free(s->column_names[i]);
        s->column_names[i] = copy;
        // Clamped because a plain cast could turn a large size negative: 3000000000 is stored as
        // 2147483647, not -1294967296.
        s->precisions[i] = static_cast<int32_t>(c.column_size > 2147483647 ? 2147483647 : c.column_size);
        s->scales[i] = c.decimal_digits;
        s->units[i] = 0;
        if (t == ARROW_TIMESTAMP) {
            s->units[i] = 2;
            if (first_ts < 0) first_ts = i;
            if (c.time_zone != nullptr && c.time_zone[0] != '\0' &&
                !arrow_tz_resolve(c.time_zone, &s->tz_offsets[i], &s->zones[i])) {
                // An unknown zone does not fail the schema; the offset is put back to 0 so that
                // the values read as UTC.
                s->tz_offsets[i] = 0;
                SPARK_LOG_WARN("arrow_schema_from_hs2_columns: column %d has unrecognised session timezone '%s'; "
                               "treating its TIMESTAMP values as UTC",
                               i + 1, c.time_zone);
            }
        } else if (t == ARROW_DURATION) {
            s->units[i] = 2;
        }
    }
    const char* tz = first_ts >= 0 && cols[first_ts].time_zone != nullptr ? cols[first_ts].time_zone : "";
    const bool unqualified = first_ts < 0 || tz[0] == '\0';
    int32_t offset = first_ts >= 0 ? s->tz_offsets[first_ts] : 0;
    // A zone with rules has no single offset, so the one for value 0 is taken. It is used only in
    // the log line; the schema keeps the zone itself.
    if (first_ts >= 0 && s->zones[first_ts] != nullptr) offset = arrow_tz_offset_at(s->zones[first_ts], 0, 0);
    SPARK_LOG_INFO("arrow_schema_from_hs2_columns: built schema with %d cols (timestamp time_unit=micros; per-column tz "
                   "from the session.timeZone qualifier, first timestamp column: tz='%s' offset=%ds%s)",
                   n, tz, offset, unqualified ? " (no qualifier -> NTZ/UTC, not shifted)" : "");
    return s;
}
