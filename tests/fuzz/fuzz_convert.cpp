// Fuzzes the cell-text converter over arbitrary texts, column types, C types
// and buffer lengths. Input layout: byte 0 picks the C type, byte 1 the
// column type, byte 2 the buffer length, byte 3 whether the text length is
// given; the rest is the cell text. Checks: no crash, nothing written outside
// the target (guard bytes on both sides), nothing written on failure, and
// return code and outcome agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils/c_type_size.h"
#include "utils/type_converter.h"

namespace {

constexpr SQLSMALLINT C_TYPES[] = {
    SQL_C_CHAR,
    SQL_C_WCHAR,
    SQL_C_BIT,
    SQL_C_TINYINT,
    SQL_C_STINYINT,
    SQL_C_UTINYINT,
    SQL_C_SHORT,
    SQL_C_SSHORT,
    SQL_C_USHORT,
    SQL_C_LONG,
    SQL_C_SLONG,
    SQL_C_ULONG,
    SQL_C_SBIGINT,
    SQL_C_UBIGINT,
    SQL_C_FLOAT,
    SQL_C_DOUBLE,
    SQL_C_NUMERIC,
    SQL_C_DATE,
    SQL_C_TYPE_DATE,
    SQL_C_TIME,
    SQL_C_TYPE_TIME,
    SQL_C_TIMESTAMP,
    SQL_C_TYPE_TIMESTAMP,
    SQL_C_BINARY,
    SQL_C_GUID,
    SQL_C_DEFAULT,
    SQL_C_INTERVAL_DAY,
    0,
};

// Bytes the target must hold whatever the buffer length says; 0 for
// character, wide and binary targets, which the buffer length bounds.
size_t fixed_size(SQLSMALLINT c_type, spark_type type) {
    return conv_c_type_size(c_type == SQL_C_DEFAULT ? get_type_mapping(type)->c_type : c_type);
}

constexpr size_t GUARD = 64;
constexpr unsigned char FILL = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const SQLSMALLINT c_type = C_TYPES[data[0] % (sizeof C_TYPES / sizeof C_TYPES[0])];
    const auto type = static_cast<spark_type>(data[1] % 24);
    // -2 .. 253, so zero, one and negative lengths come up often
    const SQLLEN buffer_length = static_cast<SQLLEN>(data[2]) - 2;
    const bool give_length = data[3] & 1;
    const size_t text_size = size - 4;

    // The text, NUL-terminated, in a heap block of exactly that size.
    char* text = static_cast<char*>(std::malloc(text_size + 1));
    std::memcpy(text, data + 4, text_size);
    text[text_size] = '\0';

    const size_t fixed = fixed_size(c_type, type);
    const size_t region =
        fixed != 0 ? fixed : (buffer_length > 0 ? static_cast<size_t>(buffer_length) : 0);
    std::vector<unsigned char> buf(region + 2 * GUARD + 1, FILL);
    // An odd offset half of the time: targets need not be aligned.
    unsigned char* target = buf.data() + GUARD + (data[3] & 2 ? 1 : 0);
    const size_t shift = data[3] & 2 ? 1 : 0;

    SQLLEN len = -424242;
    int outcome = -1;
    const int rc = convert_value_ex(type, text, give_length ? static_cast<SQLLEN>(text_size) : -1,
                                    c_type, target, buffer_length, &len, &outcome);
    if (outcome < 0 || outcome > 8) std::abort();
    if (rc != (outcome == 0 ? 0 : outcome <= 2 ? 1 : -1)) std::abort();
    for (size_t i = 0; i < buf.size(); ++i) {
        const bool inside = i >= GUARD + shift && i < GUARD + shift + region;
        if (!inside && buf[i] != FILL) std::abort();   // written outside the target
        if (rc == -1 && buf[i] != FILL) std::abort();  // written on failure
    }
    if (rc == -1 && len != -424242) std::abort();
    if (rc != -1 && len < 0) std::abort();

    // The same cell with its length given (non-binary targets measure the
    // text, so nothing may change), and as a one-cell column run.
    const SQLSMALLINT effective = c_type == SQL_C_DEFAULT ? get_type_mapping(type)->c_type : c_type;
    if (effective != SQL_C_BINARY) {
        std::vector<unsigned char> again(buf.size(), FILL);
        SQLLEN len2 = -424242;
        int outcome2 = -1;
        const int rc2 =
            convert_value_ex(type, text, give_length ? -1 : static_cast<SQLLEN>(text_size), c_type,
                             again.data() + GUARD + shift, buffer_length, &len2, &outcome2);
        if (rc2 != rc || outcome2 != outcome || len2 != len) std::abort();
        if (std::memcmp(again.data(), buf.data(), buf.size()) != 0) std::abort();
    }
    {
        conv_column_plan plan;
        conv_column_plan_init(&plan, type, c_type, buffer_length, false);
        std::vector<unsigned char> col(buf.size(), FILL);
        const char* texts[1] = {text};
        const int64_t lengths[1] = {static_cast<int64_t>(text_size)};
        SQLLEN ind = -424242;
        uint8_t flags = 0;
        conv_column(&plan, texts, lengths, 1, reinterpret_cast<char*>(col.data() + GUARD + shift),
                    0, reinterpret_cast<char*>(&ind), 0, &flags);
        // The run gives the cell length; compare with that conversion.
        std::vector<unsigned char> alone(buf.size(), FILL);
        SQLLEN len3 = -424242;
        int outcome3 = -1;
        convert_value_ex(type, text, static_cast<SQLLEN>(text_size), c_type,
                         alone.data() + GUARD + shift, buffer_length, &len3, &outcome3);
        const uint8_t want = outcome3 == 0   ? 0
                             : outcome3 == 1 ? CONV_ROW_STRING_TRUNCATED
                             : outcome3 == 2 ? CONV_ROW_FRACTION_TRUNCATED
                                             : CONV_ROW_FAILED;
        if (flags != want || ind != len3) std::abort();
        if (std::memcmp(col.data(), alone.data(), col.size()) != 0) std::abort();
    }

    // The parsers over a span that is not NUL-terminated: any read past its
    // end is caught by the address sanitizer.
    char* span = static_cast<char*>(std::malloc(text_size ? text_size : 1));
    std::memcpy(span, data + 4, text_size);
    const char* end = nullptr;
    (void)conv_strtod_c(span, span + text_size, &end);
    if (end < span || end > span + text_size) std::abort();
    std::free(span);

    parsed_number pn;
    (void)conv_parse_number(text, &pn);
    parsed_datetime dt;
    const int drc = conv_parse_datetime(text, &dt);
    if (drc != 0 && drc != 4 && drc != 6) std::abort();

    std::free(text);
    return 0;
}
