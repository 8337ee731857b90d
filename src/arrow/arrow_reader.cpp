// Arrow IPC messages: the envelope, the FlatBuffers metadata of Schema and
// RecordBatch messages, whole streams, time-zone names and the last error.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arrow/arrow.h"
#include "arrow/arrow_internal.h"
#include "arrow/flatbuf.h"
#include "platform/tzdb.h"
#include "utils/log.h"

using zyl::arrow::decode_ctx;
using zyl::arrow::fb_reader;
using zyl::arrow::fb_table;
using zyl::arrow::kMaxDepth;

namespace {

// Each thread has its own message, so a decode on one thread cannot overwrite the error another is
// about to read. An empty string means no error is recorded.
thread_local char g_arrow_err[256];

// The message copy of the last batch freed on this thread, kept for the next
// batch of about its size (batches of one result are alike), so decoding a
// stream of batches does not map fresh pages for every copy.
struct spare_copy {
    // The spare owns this block, and null means the slot is empty. It moves to a batch in
    // take_copy and comes back through give_copy, so a block has one owner at a time.
    uint8_t* data = nullptr;
    size_t capacity = 0;
    // Runs when the thread ends and releases a block that no later batch picked up.
    ~spare_copy() { std::free(data); }
};
thread_local spare_copy g_spare;

// The buffer arrow_decode_stream_taking hands to the first batch it decodes.
struct handed_buffer {
    // Borrowed until a batch takes it. From then on the batch frees it with std::free, so it has
    // to come from malloc.
    uint8_t* data;
    size_t length;
    bool taken;
};
// Passes the buffer to arrow_decode_batch without changing the signature of arrow_decode_stream,
// which sits between the two. It is filled just for the length of one arrow_decode_stream_taking
// call.
thread_local handed_buffer g_handed;

// Returns a block of at least length bytes with stale or uninitialised contents, or null when
// malloc fails. The caller stores the capacity, which can exceed length, and gives it back to
// give_copy.
uint8_t* take_copy(size_t length, size_t* capacity) {
    // The second bound stops a small batch from tying up a much larger block. A spare of 1000000
    // bytes serves a 600000-byte message, since 500000 <= 600000, but not one of 400000 bytes.
    if (g_spare.data != nullptr && g_spare.capacity >= length && g_spare.capacity / 2 <= length) {
        uint8_t* p = g_spare.data;
        *capacity = g_spare.capacity;
        // Ownership leaves the slot here. Without the reset the thread's destructor or a later
        // give_copy would free a block the batch still uses.
        g_spare.data = nullptr;
        g_spare.capacity = 0;
        return p;
    }
    *capacity = length;
    return static_cast<uint8_t*>(std::malloc(length));
}

// Takes ownership of p, and capacity must be the value take_copy reported for it. The block lands
// in the slot of the thread that frees the batch, which need not be the one that decoded it.
void give_copy(uint8_t* p, size_t capacity) {
    if (p == nullptr) return;
    // Blocks under 65536 bytes go straight back to the heap. Of two larger ones the bigger is
    // kept, so the slot holds at most one block and its capacity grows until take_copy empties it.
    if (capacity >= (64u << 10) && (g_spare.data == nullptr || capacity > g_spare.capacity)) {
        std::free(g_spare.data);
        g_spare.data = p;
        g_spare.capacity = capacity;
        return;
    }
    std::free(p);
}

// Message header types.
constexpr uint8_t kSchema = 1, kDictionaryBatch = 2, kRecordBatch = 3;

// Byte positions are relative to the start of the message. With the marker and a meta_len of 100
// the body starts at (8 + 100 + 7) & ~7 = 112, and without it at (4 + 100 + 7) & ~7 = 104.
struct envelope {
    size_t prefix;      // 8 with the continuation marker, 4 without
    int32_t meta_len;   // M
    size_t body_start;  // prefix + M rounded up to 8
};

// On success both the metadata and its padding lie inside len, so callers may subtract body_start
// from len without wrapping. The body's own length is not checked here, because it is stored in
// the metadata.
bool read_envelope(const uint8_t* d, size_t len, envelope* e) {
    if (d == nullptr || len < 8) return false;
    // A first word of -1 is the continuation marker and the length follows it. In the older
    // framing the first word is the length itself.
    const bool cont = arrow_load_i32(d) == -1;
    e->prefix = cont ? 8 : 4;
    e->meta_len = arrow_load_i32(d + (cont ? 4 : 0));
    // Rejects negative lengths before the cast to size_t would turn them into huge ones. It also
    // refuses the end-of-stream marker, whose length is 0, which is why arrow_decode_stream looks
    // for that marker first.
    if (e->meta_len < 1) return false;
    e->body_start = (e->prefix + static_cast<size_t>(e->meta_len) + 7) & ~static_cast<size_t>(7);
    return len >= e->body_start;
}

// The Message table of a message whose envelope was read; false when the root
// offset leaves the metadata.
bool message_table(const uint8_t* d, const envelope& e, fb_reader* r, fb_table* msg) {
    // The reader is confined to the metadata, so offsets found through it count from the end of
    // the prefix and not from the start of the message. arrow_decode_batch adds the prefix back
    // for this reason.
    r->d = d + e.prefix;
    r->n = static_cast<size_t>(e.meta_len);
    r->bad = false;
    // The first four bytes of a FlatBuffer are the offset of its root table. The read may itself
    // fail on metadata shorter than that, hence the test of bad before root is used.
    const uint32_t root = r->u32(0);
    if (r->bad || root >= r->n) return false;
    *msg = fb_table::at(r, root);
    return msg->ok && !r->bad;
}

// The states are kept apart because callers report them differently: arrow_decode_schema returns
// null without an error text for malformed, but records one for corrupt.
enum class message_state { ok, malformed, corrupt };

// The envelope and the Message table of the message at d: malformed when the
// envelope does not fit in len bytes, corrupt when the table's root leaves
// the metadata.
message_state open_message(const uint8_t* d, size_t len, envelope* e, fb_reader* r, fb_table* msg) {
    if (!read_envelope(d, len, e)) return message_state::malformed;
    return message_table(d, *e, r, msg) ? message_state::ok : message_state::corrupt;
}

// Handed to arrow_set_error as the format string itself, so the text must not contain a percent
// sign.
constexpr char kCorruptMetadata[] = "Arrow message metadata is corrupt";

// Copies n bytes and adds the terminator, so s need not be terminated and may be null when n is 0.
// The caller frees the result, and null means out of memory.
char* dup_text(const char* s, size_t n) {
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (out == nullptr) return nullptr;
    if (n > 0) std::memcpy(out, s, n);
    out[n] = '\0';
    return out;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool ieq(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    // The loop stops at the end of the shorter string, so equality needs both to end here. Without
    // this test "UTC" would match "UTC+8".
    return *a == *b;
}

bool ieqn(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        // Stops at the end of either string. A true result against a literal of n characters
        // therefore proves that a[n] may be read, which fixed_forms relies on when it looks at
        // name[3] and name[7].
        if (x == '\0' || y == '\0') return x == y;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A sign, then 1 to 4 digits (colons ignored): H, HH, HMM or HHMM.
bool fixed_offset(const char* s, int32_t* out) {
    // Any first character other than '-' counts as plus, so callers check for a sign beforehand.
    const int sign = s[0] == '-' ? -1 : 1;
    int digits[4];
    int n = 0;
    for (const char* p = s + 1; *p; ++p) {
        if (*p == ':') continue;
        if (*p < '0' || *p > '9') return false;
        // A fifth digit would run past the array, so it fails the whole form.
        if (n == 4) return false;
        digits[n++] = *p - '0';
    }
    int h = 0, m = 0;
    // The digit count decides the split. "-0530" gives h = 5 and m = 30, so -19800 seconds; "+530"
    // gives 19800; "+14" gives 50400. A sign without digits reaches the default and fails.
    switch (n) {
        case 1: h = digits[0]; break;
        case 2: h = digits[0] * 10 + digits[1]; break;
        case 3: h = digits[0]; m = digits[1] * 10 + digits[2]; break;
        case 4: h = digits[0] * 10 + digits[1]; m = digits[2] * 10 + digits[3]; break;
        default: return false;
    }
    // The output is written only after this check, so a rejected form leaves it untouched.
    if (h > 18 || m > 59) return false;
    *out = sign * (h * 3600 + m * 60);
    return true;
}

struct zone_entry {
    const char* name;
    int32_t offset;
};

// One offset per zone with no daylight saving: America/New_York is -18000 all year.
// arrow_tz_resolve consults it only when tz_find knows no such zone, while arrow_tz_name_to_offset
// uses it directly.
constexpr zone_entry kZones[] = {
    {"Asia/Shanghai", 28800},     {"Asia/Chongqing", 28800},      {"Asia/Urumqi", 21600},
    {"Asia/Hong_Kong", 28800},    {"Asia/Macau", 28800},          {"Asia/Taipei", 28800},
    {"Asia/Singapore", 28800},    {"Asia/Kuala_Lumpur", 28800},   {"Asia/Tokyo", 32400},
    {"Asia/Seoul", 32400},        {"Asia/Kolkata", 19800},        {"Asia/Calcutta", 19800},
    {"Asia/Bangkok", 25200},      {"Asia/Jakarta", 25200},        {"Asia/Dubai", 14400},
    {"Asia/Karachi", 18000},      {"Australia/Brisbane", 36000},  {"Pacific/Auckland", 43200},
    {"Europe/London", 0},         {"Europe/Paris", 3600},         {"Europe/Berlin", 3600},
    {"Europe/Moscow", 10800},     {"America/New_York", -18000},   {"America/Chicago", -21600},
    {"America/Denver", -25200},   {"America/Los_Angeles", -28800}, {"America/Sao_Paulo", -10800},
};

// The fixed forms of arrow_tz_name_to_offset (1 to 4); 1 recognised, 0 not a
// fixed form, -1 a fixed form that is malformed.
int fixed_forms(const char* name, int32_t* offset) {
    // A missing or empty name is accepted as offset 0. For this and the UTC aliases below the
    // offset is not written, so callers must set it to 0 before the call.
    if (name == nullptr || name[0] == '\0') return 1;
    static constexpr const char* kUtc[] = {"UTC", "GMT", "Z", "Etc/UTC", "Etc/GMT", "Etc/Greenwich", "Zulu", "Universal"};
    for (const char* u : kUtc)
        if (ieq(name, u)) return 1;
    if (name[0] == '+' || name[0] == '-') return fixed_offset(name, offset) ? 1 : -1;
    // Here plus means east of UTC, so "GMT+8" gives 28800, the opposite of the "Etc/GMT+8" form
    // below.
    if ((ieqn(name, "GMT", 3) || ieqn(name, "UTC", 3)) && (name[3] == '+' || name[3] == '-'))
        return fixed_offset(name + 3, offset) ? 1 : -1;
    // Etc zone names use the POSIX sign, where plus lies west of UTC: "Etc/GMT+5" gives -18000 and
    // "Etc/GMT-8" gives 28800.
    if (ieqn(name, "Etc/GMT", 7) && (name[7] == '+' || name[7] == '-')) {
        const char* p = name + 8;
        int n = 0, digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 3) n = n * 10 + (*p++ - '0'), ++digits;
        // The loop reads at most three digits, so n cannot overflow, and a fourth digit shows up
        // here as a leftover character. Hours above 18 are refused, as in fixed_offset.
        if (*p != '\0' || digits == 0 || n >= 19) return -1;
        *offset = (name[7] == '+' ? -1 : 1) * n * 3600;
        return 1;
    }
    return 0;
}

// Leaves the offset untouched when the name is not found, so the caller's 0 stands.
bool table_offset(const char* name, int32_t* offset) {
    for (const zone_entry& z : kZones)
        if (ieq(name, z.name)) {
            *offset = z.offset;
            return true;
        }
    return false;
}

// Zero bytes give null name and children pointers and a child count of 0, so arrow_field_clear
// works on a field that was abandoned half way.
void field_init(arrow_field* f) { std::memset(f, 0, sizeof *f); }

// Stores the pointer without copying, so reason must outlive the field; the callers here pass
// string literals. An unsupported type does not fail the schema, as decode_field still returns
// true for it.
void make_unsupported(arrow_field* f, const char* reason) {
    f->type = ARROW_UNSUPPORTED;
    f->unsupported_reason = reason;
}

// Sets tz_offset and zone from the timezone string of a Timestamp type. Both keep the zeros from
// field_init when the string is missing or empty.
void decode_timestamp_zone(const fb_table& t, arrow_field* f) {
    const char* tz = nullptr;
    uint32_t tz_len = 0;
    if (!t.ok || !t.string(1, &tz, &tz_len)) {
        SPARK_LOG_INFO("arrow: Timestamp col has NO field1 timezone -> offset=0 (NTZ)");
        return;
    }
    // The FlatBuffers string comes with a length, so it is copied to get a terminated name. Names
    // over 63 bytes are cut.
    char name[64];
    const size_t n = tz_len < 63 ? tz_len : 63;
    std::memcpy(name, tz, n);
    name[n] = '\0';
    if (n == 0) {
        SPARK_LOG_INFO("arrow: Timestamp col tz=<empty/naive> -> offset=0 (NTZ)");
        return;
    }
    int32_t offset = 0;
    const arrow_zone* zone = nullptr;
    // A name found by tz_find yields a zone and an offset of 0, while a fixed form or table name
    // yields an offset and a null zone. Readers of the field must therefore look at the zone
    // first, as arrow_tz_offset_at does.
    if (!arrow_tz_resolve(name, &offset, &zone)) {
        SPARK_LOG_DEBUG("arrow: unrecognised Timestamp timezone '%s' → treating as UTC (no offset applied)", name);
        offset = 0;
    }
    f->tz_offset = offset;
    f->zone = zone;
    SPARK_LOG_INFO("arrow: Timestamp col tz='%s' (len=%d) -> offset=%d sec", name, static_cast<int>(n),
                   zone != nullptr ? zyl::platform::tz_offset_at(zone, 0) : offset);
}

// The tag is the member number of the Type union in the Arrow schema format, and t is that
// member's table. The second argument of each scalar call is the value used when the field is
// absent, since FlatBuffers writers leave out fields equal to their default.
void decode_type(uint8_t tag, const fb_table& t, arrow_field* f) {
    switch (tag) {
        case 0: make_unsupported(f, "NONE"); break;
        case 1: f->type = ARROW_NULL; break;
        case 2: {
            if (!t.ok) {
                f->type = ARROW_INT32;
                break;
            }
            const int32_t bits = t.scalar<int32_t>(0, 32);
            const bool sign = t.scalar<uint8_t>(1, 0) != 0;
            switch (bits) {
                case 8: f->type = sign ? ARROW_INT8 : ARROW_UINT8; break;
                case 16: f->type = sign ? ARROW_INT16 : ARROW_UINT16; break;
                case 32: f->type = sign ? ARROW_INT32 : ARROW_UINT32; break;
                case 64: f->type = sign ? ARROW_INT64 : ARROW_UINT64; break;
                default: make_unsupported(f, "Int of unusual bit width");
            }
            break;
        }
        case 3: {
            if (!t.ok) {
                f->type = ARROW_FLOAT64;
                break;
            }
            switch (t.scalar<int16_t>(0, 0)) {
                case 0: f->type = ARROW_FLOAT16; break;
                case 1: f->type = ARROW_FLOAT32; break;
                case 2: f->type = ARROW_FLOAT64; break;
                default: make_unsupported(f, "FloatingPoint of unknown precision");
            }
            break;
        }
        case 4: f->type = ARROW_BINARY; break;
        case 5: f->type = ARROW_UTF8; break;
        case 6: f->type = ARROW_BOOL; break;
        case 7: {
            const int32_t p = t.ok ? t.scalar<int32_t>(0, 0) : 0;
            const int32_t s = t.ok ? t.scalar<int32_t>(1, 0) : 0;
            // Width is optional in the format and means 128 bits when absent, so 16 bytes.
            const int32_t bits = t.ok ? t.scalar<int32_t>(2, 128) : 128;
            f->precision = p;
            f->scale = s;
            if (p > 76 || s < -76 || s > 76) {
                make_unsupported(f, "Decimal with out-of-range precision/scale");
            } else if (bits == 128) {
                f->type = ARROW_DECIMAL128;
                f->width = 16;
            } else if (bits == 32 || bits == 64 || bits == 256) {
                f->type = ARROW_DECIMAL;
                f->width = bits / 8;
            } else {
                make_unsupported(f, "Decimal of unknown bit width");
            }
            break;
        }
        case 8: {
            if (!t.ok) {
                f->type = ARROW_DATE32;
                break;
            }
            // Milliseconds are the format's default unit, so a Date table without a unit becomes
            // ARROW_DATE64.
            const int16_t unit = t.scalar<int16_t>(0, 1);
            if (unit == 1) f->type = ARROW_DATE64;
            else if (unit == 0) f->type = ARROW_DATE32;
            else make_unsupported(f, "Date of unknown unit");
            break;
        }
        // Seconds and milliseconds (units 0 and 1) go with 32 bits, microseconds and nanoseconds
        // (2 and 3) with 64. With both fields absent the result is milliseconds in 32 bits,
        // ARROW_TIME32.
        case 9: {
            const int16_t unit = t.ok ? t.scalar<int16_t>(0, 1) : 1;
            const int32_t bits = t.ok ? t.scalar<int32_t>(1, 32) : 32;
            f->unit = unit;
            if (unit < 0 || unit > 3) make_unsupported(f, "Time of unknown unit");
            else if (bits == 32 && unit <= 1) f->type = ARROW_TIME32;
            else if (bits == 64 && unit >= 2) f->type = ARROW_TIME64;
            else make_unsupported(f, "Time with an invalid unit/bit width");
            break;
        }
        case 10:
            f->type = ARROW_TIMESTAMP;
            f->unit = t.ok ? t.scalar<int16_t>(0, 0) : 0;
            if (f->unit < 0 || f->unit > 3) f->unit = 0;
            decode_timestamp_zone(t, f);
            break;
        case 11: {
            const int16_t unit = t.ok ? t.scalar<int16_t>(0, 0) : 0;
            if (unit == 0) f->type = ARROW_INTERVAL_YEAR_MONTH;
            else if (unit == 1) f->type = ARROW_INTERVAL_DAY_TIME;
            else if (unit == 2) f->type = ARROW_INTERVAL_MONTH_DAY_NANO;
            else make_unsupported(f, "Interval of unknown unit");
            break;
        }
        case 12: f->type = ARROW_LIST; break;
        case 13: f->type = ARROW_STRUCT; break;
        case 17: f->type = ARROW_MAP; break;
        case 14: make_unsupported(f, "Union"); break;
        case 15: {
            const int32_t w = t.ok ? t.scalar<int32_t>(0, 0) : 0;
            if (w > 0) {
                f->type = ARROW_FIXED_SIZE_BINARY;
                f->width = w;
            } else {
                make_unsupported(f, "FixedSizeBinary without a width");
            }
            break;
        }
        // A size of 0 is a legal list size, so -1 marks the absent one and presence is tested
        // apart from the value.
        case 16: {
            const bool has = t.ok && t.present(0);
            const int32_t size = has ? t.scalar<int32_t>(0, 0) : -1;
            if (size >= 0) {
                f->type = ARROW_FIXED_SIZE_LIST;
                f->width = size;
            } else {
                make_unsupported(f, "FixedSizeList without a size");
            }
            break;
        }
        case 18: {
            const int16_t unit = t.ok ? t.scalar<int16_t>(0, 1) : 1;
            if (unit < 0 || unit > 3) {
                make_unsupported(f, "Duration of unknown unit");
            } else {
                f->type = ARROW_DURATION;
                f->unit = unit;
            }
            break;
        }
        case 19: f->type = ARROW_LARGE_BINARY; break;
        case 20: f->type = ARROW_LARGE_UTF8; break;
        case 21: f->type = ARROW_LARGE_LIST; break;
        case 22: make_unsupported(f, "RunEndEncoded"); break;
        case 23: make_unsupported(f, "BinaryView"); break;
        case 24: make_unsupported(f, "Utf8View"); break;
        case 25: make_unsupported(f, "ListView"); break;
        case 26: make_unsupported(f, "LargeListView"); break;
        default: make_unsupported(f, "unknown Arrow type");
    }
}

// Builds one field and, by recursion, its children. False means the schema cannot be used. The
// field may then be partly filled, and the owner of the tree releases it, which
// arrow_decode_schema does through arrow_free_schema.
bool decode_field(const fb_table& t, int depth, arrow_field* f) {
    field_init(f);
    // Bounds the recursion, since the nesting comes from the message. A top-level field has depth
    // 0, so depth 32 still passes and 33 fails.
    if (depth > kMaxDepth) {
        arrow_set_error("Arrow schema nests deeper than %d levels", kMaxDepth);
        return false;
    }
    const char* name = nullptr;
    uint32_t name_len = 0;
    if (!t.string(0, &name, &name_len)) name_len = 0;
    f->name = dup_text(name, name_len);
    if (f->name == nullptr) {
        arrow_set_error("out of memory decoding an Arrow schema field");
        return false;
    }
    const uint8_t tag = t.scalar<uint8_t>(2, 0);
    decode_type(tag, t.table(3), f);
    // Has to follow decode_type, because it overrides the type found there. The type describes the
    // dictionary's values, whereas the batch's buffers hold indices into it.
    if (t.present(4)) make_unsupported(f, "dictionary-encoded field");
    size_t first = 0;
    uint32_t count = 0;
    if (t.vector(5, 4, &first, &count) && count > 0) {
        // Checked before the allocation, so a bad count cannot ask for an enormous array.
        if (count > 100000) {
            arrow_set_error("Arrow field '%s' declares %d children", f->name, static_cast<int>(count));
            return false;
        }
        f->children = static_cast<arrow_field*>(std::calloc(count, sizeof(arrow_field)));
        if (f->children == nullptr) {
            arrow_set_error("out of memory decoding an Arrow schema field");
            return false;
        }
        // Set before the children are decoded so that a failure in the middle still frees those
        // already built. The rest are zero from calloc and clear to nothing.
        f->child_count = static_cast<int32_t>(count);
        for (uint32_t i = 0; i < count; ++i) {
            const fb_table child = t.element(first, i);
            if (!child.ok || !decode_field(child, depth + 1, &f->children[i])) {
                if (t.r->bad) arrow_set_error(kCorruptMetadata);
                return false;
            }
        }
    }
    // Failed reads above only mark the reader and yield fallback values, so this one check keeps a
    // field made of such values from being accepted.
    if (t.r->bad) {
        arrow_set_error(kCorruptMetadata);
        return false;
    }
    // The shape checks wait until the children exist, because they look at the children's count
    // and types. A mismatch marks this field unsupported and leaves the other columns usable.
    if ((f->type == ARROW_LIST || f->type == ARROW_LARGE_LIST || f->type == ARROW_FIXED_SIZE_LIST) &&
        f->child_count != 1)
        make_unsupported(f, "list without exactly one child");
    if (f->type == ARROW_MAP && (f->child_count != 1 || f->children[0].type != ARROW_STRUCT ||
                                 f->children[0].child_count != 2))
        make_unsupported(f, "map whose entries are not struct<key, value>");
    return true;
}

// A field built from the schema's parallel arrays (a synthesised schema).
arrow_field field_from_arrays(const arrow_schema* s, int i) {
    arrow_field f;
    field_init(&f);
    f.type = static_cast<arrow_type_id>(s->types[i]);
    // Numbers outside the enum range are turned into the unsupported type, because the arrays may
    // hold any int32.
    if (f.type < ARROW_NULL || f.type > ARROW_UNSUPPORTED) f.type = ARROW_UNSUPPORTED;
    f.precision = s->precisions[i];
    f.scale = s->scales[i];
    f.unit = s->units[i];
    f.tz_offset = s->tz_offsets[i];
    f.zone = s->zones != nullptr ? s->zones[i] : nullptr;
    f.width = f.type == ARROW_DECIMAL128 ? 16 : 0;
    // Borrowed from the schema, so the returned field must neither be cleared nor outlive the
    // schema.
    f.name = s->column_names != nullptr ? s->column_names[i] : nullptr;
    if (f.type == ARROW_UNSUPPORTED) f.unsupported_reason = "no field description";
    return f;
}

}  // namespace

// Text beyond 255 characters is cut, and the previous message is replaced.
void arrow_set_error(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(g_arrow_err, sizeof g_arrow_err, format, ap);
    va_end(ap);
}

// The pointer refers to the thread's own buffer, so its text changes with the next arrow_set_error
// on that thread and must be copied to be kept.
const char* arrow_get_last_error() { return g_arrow_err[0] != '\0' ? g_arrow_err : nullptr; }

void arrow_clear_last_error() { g_arrow_err[0] = '\0'; }

const char* arrow_type_name(int32_t type) {
    // Indexed by the type number, so the order must follow arrow_type_id, and a new type needs its
    // name at the matching position.
    static constexpr const char* kNames[] = {
        "Null",      "Bool",        "Int8",        "Int16",
        "Int32",     "Int64",       "Float32",     "Float64",
        "Utf8",      "Binary",      "Date32",      "Date64",
        "Timestamp", "Decimal128",  "List",        "Struct",
        "Map",       "UInt8",       "UInt16",      "UInt32",
        "UInt64",    "Float16",     "LargeUtf8",   "LargeBinary",
        "FixedSizeBinary", "Time32", "Time64",     "Duration",
        "Interval(YEAR_MONTH)", "Interval(DAY_TIME)", "Interval(MONTH_DAY_NANO)", "Decimal",
        "LargeList", "FixedSizeList",
    };
    if (type < 0 || type >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return "unsupported";
    return kNames[type];
}

// Gives one fixed offset per name and ignores daylight saving. False always leaves 0 in the
// offset, so a caller who ignores the result gets UTC.
bool arrow_tz_name_to_offset(const char* name, int32_t* offset) {
    if (offset == nullptr) return false;
    *offset = 0;
    const int fixed = fixed_forms(name, offset);
    if (fixed != 0) {
        if (fixed < 0) *offset = 0;
        return fixed > 0;
    }
    return table_offset(name, offset);
}

bool arrow_tz_resolve(const char* name, int32_t* offset, const arrow_zone** zone) {
    if (offset == nullptr || zone == nullptr) return false;
    *offset = 0;
    *zone = nullptr;
    // Fixed forms are settled first, and a malformed one such as "+25:00" ends the search here
    // instead of being looked up as a zone name.
    const int fixed = fixed_forms(name, offset);
    if (fixed != 0) {
        if (fixed < 0) *offset = 0;
        return fixed > 0;
    }
    const arrow_zone* z = zyl::platform::tz_find(name);
    // The offset stays 0 in this case, since it depends on the moment and has to come from
    // arrow_tz_offset_at.
    if (z != nullptr) {
        *zone = z;
        return true;
    }
    return table_offset(name, offset);
}

// The fixed offset counts only without a zone. With one, the instant decides, so values on either
// side of a clock change can differ.
int32_t arrow_tz_offset_at(const arrow_zone* zone, int32_t fixed_offset, int64_t utc_seconds) {
    return zone != nullptr ? zyl::platform::tz_offset_at(zone, utc_seconds) : fixed_offset;
}

// Returns 1 for a schema, 2 for a dictionary batch, 3 for a record batch and 0 for anything else,
// including unreadable input. It records no error, so it can be used as a probe.
int arrow_detect_message_type(const uint8_t* data, size_t length) {
    envelope e;
    fb_reader r{};
    fb_table msg;
    if (open_message(data, length, &e, &r, &msg) != message_state::ok) return 0;
    if (!msg.present(1)) return 0;
    const uint8_t ht = msg.scalar<uint8_t>(1, 0);
    if (r.bad || ht < 1 || ht > 3) return 0;
    return ht;
}

// Makes a schema of n columns with empty names and zeroed arrays, to be released by
// arrow_free_schema. The fields pointer stays null, which tells arrow_decode_batch to build its
// fields from the arrays.
arrow_schema* arrow_schema_alloc(int32_t n) {
    if (n < 0) return nullptr;
    auto* s = static_cast<arrow_schema*>(std::calloc(1, sizeof(arrow_schema)));
    if (s == nullptr) return nullptr;
    // calloc may return null for zero elements, which would look like a failed allocation, so a
    // schema without columns still gets arrays of one.
    const size_t k = n > 0 ? static_cast<size_t>(n) : 1;
    s->column_count = n;
    s->column_names = static_cast<char**>(std::calloc(k, sizeof(char*)));
    s->types = static_cast<int32_t*>(std::calloc(k, sizeof(int32_t)));
    s->precisions = static_cast<int32_t*>(std::calloc(k, sizeof(int32_t)));
    s->scales = static_cast<int32_t*>(std::calloc(k, sizeof(int32_t)));
    s->units = static_cast<int32_t*>(std::calloc(k, sizeof(int32_t)));
    s->tz_offsets = static_cast<int32_t*>(std::calloc(k, sizeof(int32_t)));
    s->zones = static_cast<const arrow_zone**>(std::calloc(k, sizeof(arrow_zone*)));
    bool ok = s->column_names && s->types && s->precisions && s->scales && s->units && s->tz_offsets && s->zones;
    for (int32_t i = 0; ok && i < n; ++i) {
        s->column_names[i] = dup_text("", 0);
        ok = s->column_names[i] != nullptr;
    }
    if (!ok) {
        // Handles the half-built schema, because the calloc above left the missing arrays and
        // names null.
        arrow_free_schema(s);
        return nullptr;
    }
    return s;
}

// Null does not always come with an error text: a malformed envelope, another header type or a
// schema without columns returns null silently.
arrow_schema* arrow_decode_schema(const uint8_t* data, size_t length) {
    envelope e;
    fb_reader r{};
    fb_table msg;
    const message_state state = open_message(data, length, &e, &r, &msg);
    if (state == message_state::malformed) {
        SPARK_LOG_DEBUG("arrow_decode_schema: envelope malformed or truncated (%zu bytes)", length);
        return nullptr;
    }
    if (state == message_state::corrupt) {
        arrow_set_error(kCorruptMetadata);
        return nullptr;
    }
    if (!msg.present(1) || msg.scalar<uint8_t>(1, 0) != kSchema) return nullptr;
    const fb_table header = msg.table(2);
    if (!header.ok) return nullptr;
    size_t first = 0;
    uint32_t count = 0;
    if (!header.vector(1, 4, &first, &count) || count == 0 || count > 100000) {
        if (r.bad) arrow_set_error(kCorruptMetadata);
        return nullptr;
    }
    arrow_schema* s = arrow_schema_alloc(static_cast<int32_t>(count));
    if (s == nullptr) return nullptr;
    // The field trees hold what the parallel arrays cannot, such as children and widths. The
    // arrays repeat the top level of each tree.
    s->fields = static_cast<arrow_field*>(std::calloc(count, sizeof(arrow_field)));
    if (s->fields == nullptr) {
        arrow_free_schema(s);
        return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const fb_table ft = header.element(first, i);
        if (!ft.ok || !decode_field(ft, 0, &s->fields[i])) {
            // decode_field may already have recorded a more exact message, which is kept.
            if (r.bad && arrow_get_last_error() == nullptr) arrow_set_error(kCorruptMetadata);
            SPARK_LOG_DEBUG("arrow_decode_schema: field %d could not be decoded: %s", static_cast<int>(i),
                            arrow_get_last_error() ? arrow_get_last_error() : "");
            arrow_free_schema(s);
            return nullptr;
        }
        const arrow_field& f = s->fields[i];
        // Drops the empty name from arrow_schema_alloc. The new one is a second copy, because
        // arrow_free_schema frees the field's name and the column's name separately.
        std::free(s->column_names[i]);
        s->column_names[i] = dup_text(f.name, std::strlen(f.name));
        if (s->column_names[i] == nullptr) {
            arrow_free_schema(s);
            return nullptr;
        }
        s->types[i] = f.type;
        s->precisions[i] = f.precision;
        s->scales[i] = f.scale;
        s->units[i] = f.unit;
        s->tz_offsets[i] = f.tz_offset;
        s->zones[i] = f.zone;
    }
    return s;
}

// Decodes one record batch against a schema from arrow_decode_schema or arrow_schema_alloc. The
// header is checked in full before anything is allocated, so the early returns have nothing to
// free.
arrow_batch* arrow_decode_batch(const uint8_t* data, size_t length, const arrow_schema* schema) {
    if (schema == nullptr || schema->column_count < 1) {
        arrow_set_error("no Arrow schema available to decode a record batch");
        return nullptr;
    }
    envelope e;
    fb_reader r{};
    fb_table msg;
    const message_state state = open_message(data, length, &e, &r, &msg);
    if (state == message_state::malformed) {
        arrow_set_error("Arrow record batch envelope is malformed or truncated (%zu bytes)", length);
        return nullptr;
    }
    if (state == message_state::corrupt) {
        arrow_set_error(kCorruptMetadata);
        return nullptr;
    }
    if (!msg.present(1)) {
        arrow_set_error(r.bad ? kCorruptMetadata : "Arrow message has no header type");
        return nullptr;
    }
    const uint8_t ht = msg.scalar<uint8_t>(1, 0);
    if (ht != kRecordBatch) {
        arrow_set_error("Arrow message is not a record batch (header type %d)", ht);
        return nullptr;
    }
    const fb_table rb = msg.table(2);
    if (!rb.ok) {
        arrow_set_error(r.bad ? kCorruptMetadata : "Arrow record batch has no header table");
        return nullptr;
    }
    const int64_t rows = rb.scalar<int64_t>(0, 0);
    if (rows < 0) {
        arrow_set_error("Arrow record batch declares a negative row count");
        return nullptr;
    }
    size_t nodes_at = 0, buffers_at = 0;
    uint32_t node_count = 0, buffer_count = 0;
    // Nodes and buffers are inline 16-byte structs: a length and null count, or an offset and
    // length. A missing vector counts as empty and is caught by the node check or the final layout
    // check.
    if (!rb.vector(1, 16, &nodes_at, &node_count)) node_count = 0;
    if (!rb.vector(2, 16, &buffers_at, &buffer_count)) buffer_count = 0;
    int32_t codec = -1;
    const fb_table comp = rb.table(3);
    if (comp.ok) {
        // In the format codec 0 is LZ4_FRAME, also the default when the field is absent, and 1 is
        // ZSTD. The table's presence is what marks the body as compressed.
        codec = comp.scalar<int8_t>(0, 0);
        SPARK_LOG_INFO("arrow_decode_batch: BodyCompression codec=%d (%s)", codec,
                       codec == 0 ? "LZ4_FRAME" : codec == 1 ? "ZSTD" : "unrecognised");
    }
    const bool has_body_len = msg.present(3);
    const int64_t body_len = msg.scalar<int64_t>(3, 0);
    if (r.bad) {
        arrow_set_error(kCorruptMetadata);
        return nullptr;
    }
    // Each top-level column uses at least one node. Nested columns need more, which the comparison
    // after the loop covers.
    if (node_count < static_cast<uint32_t>(schema->column_count)) {
        arrow_set_error("Arrow record batch has %d field nodes but the schema has %d columns",
                        static_cast<int>(node_count), schema->column_count);
        return nullptr;
    }
    // The row count is stored in an int32_t, so a larger one would be cut by the cast further
    // down.
    if (rows > 2147483647) {
        arrow_set_error("Arrow record batch declares %lld rows, more than this driver can hold in one batch",
                        static_cast<long long>(rows));
        return nullptr;
    }
    // Cannot wrap, because read_envelope made sure that length reaches body_start.
    const size_t avail = length - e.body_start;
    if (has_body_len && (body_len < 0 || static_cast<uint64_t>(body_len) > avail)) {
        arrow_set_error("Arrow message is truncated: body declares %lld bytes but only %zu were received",
                        static_cast<long long>(body_len), avail);
        return nullptr;
    }
    // Zeroed, so from here on arrow_free_batch can release the batch at any stage.
    auto* b = static_cast<arrow_batch*>(std::calloc(1, sizeof(arrow_batch)));
    if (b == nullptr) {
        arrow_set_error("out of memory decoding an Arrow record batch");
        return nullptr;
    }
    // A handed-over buffer that holds the message is kept instead of a copy.
    const uint8_t* base = nullptr;
    // Used when data points into the handed-over buffer and it is still free to take. One batch
    // can own it, so later batches of the same stream go on to the copy below.
    if (g_handed.data != nullptr && !g_handed.taken && data >= g_handed.data &&
        length <= g_handed.length - static_cast<size_t>(data - g_handed.data)) {
        b->owned = static_cast<void**>(std::malloc(sizeof(void*)));
        if (b->owned != nullptr) {
            // Records the start of the allocation and not data, which usually lies after the
            // schema message and could not be passed to free.
            b->owned[0] = g_handed.data;
            b->owned_count = 1;
            g_handed.taken = true;
            base = data;
        }
    }
    // Also reached when the small owned array could not be allocated; copying then still works.
    // The pointers set up below use base, so the batch does not depend on the caller's buffer.
    if (base == nullptr) {
        b->message = take_copy(length, &b->message_capacity);
        if (b->message == nullptr) {
            std::free(b->owned);
            std::free(b);
            arrow_set_error("out of memory copying a %zu-byte Arrow record batch", length);
            return nullptr;
        }
        std::memcpy(b->message, data, length);
        base = b->message;
    }
    b->message_length = length;
    b->row_count = static_cast<int32_t>(rows);
    b->columns = static_cast<arrow_column*>(std::calloc(static_cast<size_t>(schema->column_count), sizeof(arrow_column)));
    if (b->columns == nullptr) {
        arrow_free_batch(b);
        arrow_set_error("out of memory decoding an Arrow record batch");
        return nullptr;
    }
    // Set after the column array exists, so the count never promises columns that are not there.
    b->column_count = schema->column_count;
    // Node and buffer positions are offsets into the metadata, so they are added to the end of the
    // prefix. They point into the batch's own bytes, not into data.
    const uint8_t* meta = base + e.prefix;
    decode_ctx ctx{b, meta + nodes_at, node_count, 0, meta + buffers_at, buffer_count, 0,
                   base + e.body_start, avail, codec};
    if (node_count == 0) ctx.nodes = nullptr;
    if (buffer_count == 0) ctx.buffers = nullptr;
    // The columns share ctx, whose node and buffer positions move on as each is decoded. They must
    // be decoded in schema order, or a column would read the nodes and buffers of another.
    for (int32_t i = 0; i < schema->column_count; ++i) {
        bool ok;
        if (schema->fields != nullptr) {
            ok = zyl::arrow::decode_column(&ctx, &schema->fields[i], &b->columns[i], rows, i, 0);
        } else {
            const arrow_field f = field_from_arrays(schema, i);
            ok = zyl::arrow::decode_column(&ctx, &f, &b->columns[i], rows, i, 0);
        }
        if (!ok) {
            arrow_free_batch(b);
            return nullptr;
        }
    }
    // Leftovers mean the schema describes other types than the batch was written with. A utf8
    // column is written with three buffers and an int32 column is read with two, so that mix-up
    // reports 2 of 3 buffers used.
    if (ctx.buffer_pos != buffer_count || ctx.node_pos != node_count) {
        arrow_set_error("Arrow record batch layout does not match the schema (%d of %d buffers and %d of %d field "
                        "nodes used); the column types disagree",
                        static_cast<int>(ctx.buffer_pos), static_cast<int>(buffer_count),
                        static_cast<int>(ctx.node_pos), static_cast<int>(node_count));
        arrow_free_batch(b);
        return nullptr;
    }
    return b;
}

// Walks the messages in order and returns the batches, which the caller releases with
// arrow_free_batches. Null with a count of 0 means failure or a stream without batches; in the
// second case schema_out still receives the schema, if there was one.
arrow_batch** arrow_decode_stream(const uint8_t* data, size_t length, arrow_schema** schema_out, int32_t* count) {
    if (schema_out != nullptr) *schema_out = nullptr;
    if (data == nullptr || length == 0 || count == nullptr) return nullptr;
    *count = 0;
    size_t cap = 8;
    int32_t n = 0;
    auto** batches = static_cast<arrow_batch**>(std::malloc(cap * sizeof(arrow_batch*)));
    arrow_schema* schema = nullptr;
    // Captures by reference, so it sees the batch array after it has grown and the schema once it
    // is decoded. It sets no error, so the message must be recorded before the call.
    auto fail = [&]() -> arrow_batch** {
        for (int32_t i = 0; i < n; ++i) arrow_free_batch(batches[i]);
        std::free(batches);
        arrow_free_schema(schema);
        if (schema_out != nullptr) *schema_out = nullptr;
        *count = 0;
        return nullptr;
    };
    if (batches == nullptr) {
        arrow_set_error("out of memory collecting Arrow batches");
        return nullptr;
    }
    size_t pos = 0;
    for (;;) {
        while (length - pos >= 4 && arrow_load_i32(data + pos) == 0) pos += 4;
        if (pos == length) break;
        // Zero words were skipped above, so this accepts one to three zero bytes left at the end
        // as padding.
        bool all_zero = true;
        for (size_t i = pos; i < length && all_zero; ++i) all_zero = data[i] == 0;
        if (all_zero) break;
        const size_t left = length - pos;
        if (left < 8) {
            arrow_set_error("Arrow stream ends with %zu stray bytes at offset %zu (truncated message)", left, pos);
            return fail();
        }
        const uint8_t* m = data + pos;
        // A marker followed by length 0 ends the stream. Zero padding may follow, but other bytes
        // are an error, as dropping them silently could lose rows.
        if (arrow_load_i32(m) == -1 && arrow_load_i32(m + 4) == 0) {
            const size_t after = pos + 8;
            bool rest_zero = true;
            for (size_t i = after; i < length && rest_zero; ++i) rest_zero = data[i] == 0;
            if (rest_zero) break;
            arrow_set_error("Arrow payload continues after its end-of-stream marker (offset %zu of %zu); the data "
                            "after it cannot be placed",
                            after, length);
            return fail();
        }
        envelope e;
        fb_reader r{};
        fb_table msg;
        const message_state state = open_message(m, left, &e, &r, &msg);
        if (state == message_state::malformed) {
            arrow_set_error("Arrow stream has a malformed or truncated message at offset %zu of %zu", pos, length);
            return fail();
        }
        if (state == message_state::corrupt) {
            arrow_set_error("Arrow stream message at offset %zu has corrupt metadata", pos);
            return fail();
        }
        // Field 3 is the body length and field 1 the header type. Both are read before the check
        // of bad, which therefore covers both.
        const int64_t body_len = msg.scalar<int64_t>(3, 0);
        const uint8_t ht = msg.scalar<uint8_t>(1, 0);
        if (r.bad) {
            arrow_set_error("Arrow stream message at offset %zu has corrupt metadata", pos);
            return fail();
        }
        const size_t remain = left - e.body_start;
        if (body_len < 0 || static_cast<uint64_t>(body_len) > remain) {
            arrow_set_error("Arrow stream is truncated: message at offset %zu declares a %lld-byte body but only %zu "
                            "bytes remain",
                            pos, static_cast<long long>(body_len), remain);
            return fail();
        }
        // With metadata padded to byte 112 and a 64-byte body the message takes 176 bytes. The
        // check above keeps this within what is left, so pos never passes length.
        const size_t msg_len = e.body_start + static_cast<size_t>(body_len);
        if (ht == kSchema) {
            // The first schema holds for the whole stream, and a repeated schema message is
            // skipped.
            if (schema == nullptr) {
                // arrow_decode_schema keeps an error that is already recorded, so one from earlier
                // work on this thread must not be left standing.
                arrow_clear_last_error();
                schema = arrow_decode_schema(m, msg_len);
                if (schema == nullptr) {
                    arrow_set_error("Arrow stream schema could not be decoded");
                    return fail();
                }
            }
        } else if (ht == kRecordBatch) {
            if (schema == nullptr) {
                arrow_set_error("Arrow stream has a record batch before its schema");
                return fail();
            }
            arrow_batch* b = arrow_decode_batch(m, msg_len, schema);
            if (b == nullptr) return fail();
            if (n == static_cast<int32_t>(cap)) {
                auto** grown = static_cast<arrow_batch**>(std::realloc(batches, 2 * cap * sizeof(arrow_batch*)));
                if (grown == nullptr) {
                    // This batch is not in the array yet, so fail would miss it. A failed realloc
                    // leaves the old array valid, and fail frees that.
                    arrow_free_batch(b);
                    arrow_set_error("out of memory collecting Arrow batches");
                    return fail();
                }
                batches = grown;
                cap *= 2;
            }
            batches[n++] = b;
        } else {
            (void)kDictionaryBatch;
            // Dictionary batches end up here too, which matches decode_field marking
            // dictionary-encoded fields as unsupported.
            arrow_set_error("Arrow stream contains a message of type %d this driver cannot decode", ht);
            return fail();
        }
        pos += msg_len;
    }
    if (schema_out != nullptr) *schema_out = schema;
    else arrow_free_schema(schema);
    *count = n;
    if (n == 0) {
        // The array is released because the caller gets null and would have no pointer to free.
        std::free(batches);
        return nullptr;
    }
    return batches;
}

namespace {

// Fields and columns are trees of the same shape: a name and children.
template <typename T>
void clear_tree(T* node) {
    // Frees what hangs below the node but not the node itself, which is an element of its parent's
    // array or belongs to the caller. The resets at the end make a second clear harmless.
    if (node == nullptr) return;
    // Must come before the array is freed, since the children's own pointers are stored in it.
    for (int32_t i = 0; i < node->child_count; ++i) clear_tree(&node->children[i]);
    std::free(node->children);
    std::free(node->name);
    node->children = nullptr;
    node->name = nullptr;
    node->child_count = 0;
}

}  // namespace

void arrow_field_clear(arrow_field* f) { clear_tree(f); }

// Releases names and child columns only. The message bytes belong to the batch and go in
// arrow_free_batch.
void arrow_column_clear(arrow_column* c) { clear_tree(c); }

// Accepts null and half-built schemas, as the decoders call it on their failure paths. The zones
// array is freed but not the zones it points to.
void arrow_free_schema(arrow_schema* s) {
    if (s == nullptr) return;
    if (s->column_names != nullptr)
        for (int32_t i = 0; i < s->column_count; ++i) std::free(s->column_names[i]);
    if (s->fields != nullptr)
        for (int32_t i = 0; i < s->column_count; ++i) arrow_field_clear(&s->fields[i]);
    std::free(s->column_names);
    std::free(s->types);
    std::free(s->precisions);
    std::free(s->scales);
    std::free(s->units);
    std::free(s->tz_offsets);
    std::free(s->zones);
    std::free(s->fields);
    std::free(s);
}

void arrow_free_batch(arrow_batch* b) {
    if (b == nullptr) return;
    if (b->columns != nullptr)
        for (int32_t i = 0; i < b->column_count; ++i) arrow_column_clear(&b->columns[i]);
    std::free(b->columns);
    // Includes the handed-over buffer when this batch took it, so that buffer lives exactly as
    // long as this batch.
    for (int32_t i = 0; i < b->owned_count; ++i) std::free(b->owned[i]);
    std::free(b->owned);
    // The copy may stay with the thread as its spare instead of being freed. It is null for a
    // batch that took the handed-over buffer, and give_copy then does nothing.
    give_copy(b->message, b->message_capacity);
    std::free(b);
}

void arrow_free_batches(arrow_batch** batches, int32_t count) {
    if (batches == nullptr) return;
    for (int32_t i = 0; i < count; ++i) arrow_free_batch(batches[i]);
    std::free(batches);
}

// Like arrow_decode_stream, but the first batch may keep data itself instead of a copy, so data
// must come from malloc. When taken is true the caller must not free it, even if the result is
// null, because a failure has then freed it along with the batch. When taken is false it still
// belongs to the caller.
arrow_batch** arrow_decode_stream_taking(uint8_t* data, size_t length, arrow_schema** schema_out, int32_t* count,
                                         bool* taken) {
    g_handed = {data, length, false};
    arrow_batch** batches = arrow_decode_stream(data, length, schema_out, count);
    *taken = g_handed.taken;
    // Without this reset a later arrow_decode_batch on the thread could compare its input with a
    // buffer that is long gone and take ownership of it.
    g_handed = {};
    return batches;
}
