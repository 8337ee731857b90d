// Character, wide-character, binary and GUID targets, target selection and
// the outcome vocabulary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "utils/type_converter.h"

namespace {

// Converts texts into character, UTF-16, binary and GUID buffers and checks what was written, what
// was left alone and which length came back. The table-driven tests place an app_buffer around the
// target and pass a buffer length that is separate from its real capacity, so untouched_outside()
// can catch a write past the stated limit. A cut value gives outcome 1, while the length still
// reports the full value. Direct entry points such as convert_to_sql_char are held to the same
// expectations as convert_value_ex. The last tests cover the choice of target type, the order of
// refusals and the texts tied to the outcome codes.
constexpr unsigned char GUARD = 0xC3;
// Room on each side in which a stray write is still noticed. The back region also takes in the
// extra byte when a test shifts its target by one.
constexpr size_t PAD = 32;

// An application buffer: `capacity` bytes between guard regions. Whatever
// buffer length the conversion is given, nothing may change past it.
struct app_buffer {
    // PAD guard bytes, the capacity, then PAD guard bytes again, all set to GUARD at the start.
    std::vector<unsigned char> bytes;
    size_t capacity;
    explicit app_buffer(size_t n) : bytes(n + 2 * PAD, GUARD), capacity(n) {}
    unsigned char* data() { return bytes.data() + PAD; }
    // True when nothing outside [0, limit) of the buffer was written.
    bool untouched_outside(size_t limit) const {
        for (size_t i = 0; i < bytes.size(); ++i) {
            // With a limit of 5 the bytes at 32 to 36 may have changed and all others must still
            // be GUARD. A limit of 0 means the whole block must be as it was.
            if ((i < PAD || i >= PAD + limit) && bytes[i] != GUARD) return false;
        }
        return true;
    }
    // Reads the first n UTF-16 units of the buffer, 2 * n bytes. It does not check n against the
    // capacity.
    std::u16string units(size_t n) const {
        std::u16string s(n, u'\0');
        std::memcpy(s.data(), bytes.data() + PAD, n * 2);
        return s;
    }
};

// Outcomes 1 and 2 are warnings and share return code 1; from 3 on the call has failed. The
// unnamed namespace lets the number tests keep a helper and constants of the same names without a
// clash at link time.
int expected_return(int outcome) {
    return outcome == 0 ? 0 : outcome <= 2 ? 1 : -1;
}

// ---------------------------------------------------------------------------
// SQL_C_CHAR

struct char_case {
    const char* text;
    // In bytes, with room for the NUL included. Zero and negative values are valid cases.
    SQLLEN buffer_length;
    int outcome;
    const char* written;  // null: nothing written
    // Byte length of the whole text without the NUL, also when less was written.
    SQLLEN length;
};

void PrintTo(const char_case& c, std::ostream* os) {
    *os << "\"" << c.text << "\" into " << c.buffer_length;
}

class CharTarget : public ::testing::TestWithParam<char_case> {};

TEST_P(CharTarget, Copy) {
    const char_case& c = GetParam();
    // Each row runs through the general entry and the direct one, which must agree.
    for (bool wrapper : {false, true}) {
        app_buffer buf(16);
        SQLLEN len = -1;
        int outcome = -1;
        int rc;
        if (wrapper) {
            rc = convert_to_sql_char(c.text, buf.data(), c.buffer_length, &len);
            // The direct function has no outcome parameter, so the expected one is filled in and
            // the return code is what gets tested on this pass.
            outcome = c.outcome;
        } else {
            rc = convert_value_ex(SPARK_TYPE_STRING, c.text, -1, SQL_C_CHAR, buf.data(),
                                  c.buffer_length, &len, &outcome);
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(rc, expected_return(c.outcome));
        EXPECT_EQ(len, c.length);
        // Clamped first, because a negative length cast to size_t would become a huge limit and
        // switch the check off.
        const size_t limit = c.buffer_length > 0 ? static_cast<size_t>(c.buffer_length) : 0;
        EXPECT_TRUE(buf.untouched_outside(limit));
        // A null expectation is not the same as an empty one: with "" a terminating NUL must have
        // been written.
        if (c.written == nullptr) {
            EXPECT_TRUE(buf.untouched_outside(0));
        } else {
            EXPECT_STREQ(reinterpret_cast<char*>(buf.data()), c.written);
        }
    }
}

// One byte goes to the NUL, so "abcdef" needs 7 bytes: with 5 it is cut to "abcd" and with 1 just
// the NUL is left. A length of zero or less acts as a question for the size: nothing is written,
// the outcome is 0 and the length is still 6.
INSTANTIATE_TEST_SUITE_P(
    Truncation, CharTarget,
    ::testing::Values(char_case{"abcdef", 5, 1, "abcd", 6}, char_case{"abcdef", 6, 1, "abcde", 6},
                      char_case{"abcdef", 7, 0, "abcdef", 6},
                      char_case{"abcdef", 16, 0, "abcdef", 6}, char_case{"abcdef", 1, 1, "", 6},
                      char_case{"abcdef", 0, 0, nullptr, 6}, char_case{"abcdef", -3, 0, nullptr, 6},
                      char_case{"", 1, 0, "", 0}, char_case{"", 0, 0, nullptr, 0},
                      // bytes, not characters: a cut may split a UTF-8 sequence
                      char_case{"\xc3\xa9t\xc3\xa9", 3, 1, "\xc3\xa9", 5}));

TEST(CharTarget, MeasuresTheTextNotTheGivenLength) {
    char out[16];
    SQLLEN len = 0;
    // The stated length 99 must be ignored, or bytes beyond the literal would be read. Binary
    // targets differ: there the given length counts.
    EXPECT_EQ(convert_value(SPARK_TYPE_STRING, "abc", 99, SQL_C_CHAR, out, sizeof out, &len), 0);
    EXPECT_EQ(len, 3);
    EXPECT_STREQ(out, "abc");
}

// ---------------------------------------------------------------------------
// SQL_C_WCHAR

struct wchar_case {
    const char* text;
    SQLLEN buffer_length;
    int outcome;
    std::u16string written;  // the units before the NUL
    // Needed because an empty written string can mean either a lone NUL or an untouched buffer.
    bool nothing_written;
    // In bytes and without the NUL, so twice the number of UTF-16 units of the full text.
    SQLLEN length;
};

void PrintTo(const wchar_case& c, std::ostream* os) {
    *os << "\"" << c.text << "\" into " << c.buffer_length;
}

class WcharTarget : public ::testing::TestWithParam<wchar_case> {};

TEST_P(WcharTarget, Convert) {
    const wchar_case& c = GetParam();
    // Path 0 is the general entry with an even address, path 1 the direct function, and path 2 the
    // general entry with an odd address, where units cannot be stored through an aligned char16_t
    // pointer.
    for (int path = 0; path < 3; ++path) {
        app_buffer buf(64);
        // path 2 writes to an odd address
        unsigned char* target = buf.data() + (path == 2 ? 1 : 0);
        SQLLEN len = -1;
        // Starts at the expected value because path 1 cannot report an outcome; the other two
        // paths overwrite it.
        int outcome = c.outcome;
        int rc;
        if (path == 1) {
            rc = convert_to_sql_wchar(c.text, target, c.buffer_length, &len);
        } else {
            rc = convert_value_ex(SPARK_TYPE_STRING, c.text, -1, SQL_C_WCHAR, target,
                                  c.buffer_length, &len, &outcome);
        }
        // Adds the path number to the message of a failing check.
        SCOPED_TRACE(path);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(rc, expected_return(c.outcome));
        EXPECT_EQ(len, c.length);
        const size_t shift = path == 2 ? 1 : 0;
        const size_t limit = c.buffer_length > 0 ? static_cast<size_t>(c.buffer_length) : 0;
        // The limit is counted from the start of the buffer and not from the shifted target, so a
        // length of 8 at the odd address may reach up to, but not including, byte 9.
        EXPECT_TRUE(buf.untouched_outside(c.nothing_written ? 0 : limit + shift));
        if (!c.nothing_written) {
            // One unit longer than the expected text and filled with 'x', so the comparison also
            // proves that the NUL was written.
            std::u16string got(c.written.size() + 1, u'x');
            // Copied bytewise because the target may lie at an odd address.
            std::memcpy(got.data(), target, got.size() * 2);
            EXPECT_EQ(got, c.written + u'\0');
        }
    }
}

// Lengths are in bytes and an odd one is rounded down: 7 bytes hold three units, so "abc" is cut
// to "ab" and a NUL. Two bytes hold just the NUL, with outcome 1. One byte cannot hold a unit and
// is treated like zero, a question for the size with outcome 0. U+1F600 takes two units, so with
// "a" the full length is 6 bytes. An encoded surrogate such as ED A0 80 gives one U+FFFD for each
// of its three bytes.
INSTANTIATE_TEST_SUITE_P(
    Conversion, WcharTarget,
    ::testing::Values(
        wchar_case{"abc", 8, 0, u"abc", false, 6}, wchar_case{"abc", 64, 0, u"abc", false, 6},
        wchar_case{"abc", 7, 1, u"ab", false, 6}, wchar_case{"abc", 6, 1, u"ab", false, 6},
        wchar_case{"abc", 4, 1, u"a", false, 6}, wchar_case{"abc", 3, 1, u"", false, 6},
        wchar_case{"abc", 2, 1, u"", false, 6}, wchar_case{"abc", 1, 0, u"", true, 6},
        wchar_case{"abc", 0, 0, u"", true, 6}, wchar_case{"abc", -2, 0, u"", true, 6},
        wchar_case{"", 2, 0, u"", false, 0}, wchar_case{"", 0, 0, u"", true, 0},
        // two-byte, three-byte and four-byte sequences
        wchar_case{"\xc3\xa9t\xc3\xa9", 64, 0, u"\u00e9t\u00e9", false, 6},
        wchar_case{"\xe4\xb8\xad\xe6\x96\x87", 64, 0, u"\u4e2d\u6587", false, 4},
        wchar_case{"\xf0\x9f\x98\x80"
                   "a",
                   64, 0, u"\U0001F600a", false, 6},
        // a truncated text fills the buffer, the last unit may be the high
        // half of a surrogate pair
        wchar_case{"\xf0\x9f\x98\x80"
                   "a",
                   6, 1, u"\U0001F600", false, 6},
        wchar_case{"\xf0\x9f\x98\x80"
                   "a",
                   4, 1, u"\xd83d", false, 6},
        wchar_case{"a\xf0\x9f\x98\x80", 6, 1, u"a\xd83d", false, 6},
        wchar_case{"a\xf0\x9f\x98\x80", 7, 1, u"a\xd83d", false, 6},
        wchar_case{"a\xf0\x9f\x98\x80", 8, 0, u"a\U0001F600", false, 6},
        // invalid bytes become U+FFFD and count
        wchar_case{"a\xff"
                   "b",
                   64, 0, u"a\ufffdb", false, 6},
        wchar_case{"\xc3", 64, 0, u"\ufffd", false, 2},
        wchar_case{"\xed\xa0\x80", 64, 0, u"\ufffd\ufffd\ufffd", false, 6}));

TEST(WcharTarget, LongMixedTextAcrossChunks) {
    // Longer than the internal chunk of the unaligned path, pairs everywhere.
    std::string text;
    std::u16string expected;
    // Each round adds 8 bytes of UTF-8 and 5 UTF-16 units, which makes 800 bytes and 500 units in
    // total.
    for (int i = 0; i < 100; ++i) {
        text += "ab\xf0\x9f\x98\x80\xc3\xa9";
        expected += u"ab\U0001F600\u00e9";
    }
    for (size_t offset : {0, 1}) {
        // These leave room for 499, 256, 257 and 500 units besides the NUL. The last is the
        // smallest buffer that takes the whole text; the middle two sit on either side of a
        // 256-unit step.
        for (SQLLEN blen : {SQLLEN(1000), SQLLEN(2 * 257), SQLLEN(2 * 258), SQLLEN(2 * 501)}) {
            // The 64 spare bytes take up the offset and serve as a guard behind the buffer.
            std::vector<unsigned char> buf(blen + 64, 0xEE);
            SQLLEN len = 0;
            const int rc = convert_to_sql_wchar(text.c_str(), buf.data() + offset, blen, &len);
            // The whole text is counted, 1000 bytes, even when it does not fit.
            EXPECT_EQ(len, static_cast<SQLLEN>(expected.size() * 2));
            // One unit is set aside for the NUL: 514 bytes are 257 units, so 256 remain for text.
            size_t room = static_cast<size_t>(blen / 2 - 1);
            size_t keep = room < expected.size() ? room : expected.size();
            if (keep > 0 && keep < expected.size() && (expected[keep - 1] & 0xFC00) == 0xD800)
                --keep;
            std::u16string got(keep + 1, u'x');
            std::memcpy(got.data(), buf.data() + offset, got.size() * 2);
            EXPECT_EQ(got, expected.substr(0, keep) + u'\0')
                << "buffer " << blen << " offset " << offset;
            // Return code 1 is expected exactly when the text has more units than there is room
            // for.
            EXPECT_EQ(rc, room < expected.size() ? 1 : 0);
            // Fatal, so a long overrun is reported once and not for each byte.
            for (size_t i = offset + blen; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE);
        }
    }
}

// The source is UTF-16 already, so these rows test copying and cutting without any decoding.
struct cached_case {
    std::u16string text;
    SQLLEN buffer_length;
    // The return code is checked directly, as this function reports no outcome.
    int rc;
    std::u16string written;
    bool nothing_written;
};

class WcharCached : public ::testing::TestWithParam<cached_case> {};

TEST_P(WcharCached, Copy) {
    const cached_case& c = GetParam();
    app_buffer buf(32);
    SQLLEN len = -1;
    // The source size is passed in units while the buffer length is in bytes. Mixing them up would
    // copy half or twice the text.
    EXPECT_EQ(convert_to_sql_wchar_cached(c.text.data(), c.text.size(), buf.data(), c.buffer_length,
                                          &len),
              c.rc);
    // The reported length is in bytes again: three units give 6.
    EXPECT_EQ(len, static_cast<SQLLEN>(c.text.size() * 2));
    const size_t limit = c.buffer_length > 0 ? static_cast<size_t>(c.buffer_length) : 0;
    EXPECT_TRUE(buf.untouched_outside(c.nothing_written ? 0 : limit));
    if (!c.nothing_written) {
        // Reads one unit more than the text to include the NUL.
        EXPECT_EQ(buf.units(c.written.size() + 1), c.written + u'\0');
    }
}

// Follows the same rules as the decoding path: 6 bytes keep two units and the NUL, 2 bytes keep
// just the NUL with code 1, and 1 byte writes nothing and returns 0.
INSTANTIATE_TEST_SUITE_P(Copy, WcharCached,
                         ::testing::Values(cached_case{u"abc", 8, 0, u"abc", false},
                                           cached_case{u"abc", 6, 1, u"ab", false},
                                           cached_case{u"abc", 7, 1, u"ab", false},
                                           cached_case{u"abc", 2, 1, u"", false},
                                           cached_case{u"abc", 1, 0, u"", true},
                                           cached_case{u"abc", 0, 0, u"", true},
                                           cached_case{u"", 2, 0, u"", false},
                                           // the cache copy fills the buffer the same way
                                           cached_case{u"\U0001F600a", 4, 1, u"\xd83d", false}));

TEST(WcharCached, NullArguments) {
    char16_t out[4];
    // A null source is an error even with a count of 0; it is not taken as an empty text. The
    // length pointer is null as well, so the failing path must not write through it.
    EXPECT_EQ(convert_to_sql_wchar_cached(nullptr, 0, out, sizeof out, nullptr), -1);
    EXPECT_EQ(convert_to_sql_wchar_cached(u"a", 1, nullptr, 4, nullptr), -1);
    EXPECT_EQ(convert_to_sql_wchar(nullptr, out, sizeof out, nullptr), -1);
    EXPECT_EQ(convert_to_sql_char("a", nullptr, 4, nullptr), -1);
}

// ---------------------------------------------------------------------------
// SQL_C_BINARY

struct binary_case {
    // Decides whether the text is read as hex: that happens for SPARK_TYPE_BINARY, while other
    // types pass their bytes through unchanged.
    spark_type type;
    const char* text;
    SQLLEN text_len;  // negative: measured
    SQLLEN buffer_length;
    int outcome;
    // A std::string and not a C string, because expected values may contain NUL bytes.
    std::string written;
    // Size of the full value after any hex decoding, also when the buffer took less.
    SQLLEN length;
};

void PrintTo(const binary_case& c, std::ostream* os) {
    *os << "type " << c.type << " \"" << c.text << "\" into " << c.buffer_length;
}

class BinaryTarget : public ::testing::TestWithParam<binary_case> {};

TEST_P(BinaryTarget, Convert) {
    const binary_case& c = GetParam();
    app_buffer buf(32);
    SQLLEN len = -1;
    int outcome = -1;
    const int rc = convert_value_ex(c.type, c.text, c.text_len, SQL_C_BINARY, buf.data(),
                                    c.buffer_length, &len, &outcome);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(rc, expected_return(c.outcome));
    EXPECT_EQ(len, c.length);
    // The limit is the size of the expected value and not the buffer length, so even a terminator
    // inside the buffer would fail here.
    EXPECT_TRUE(buf.untouched_outside(c.written.size())) << "no NUL, nothing past the value";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), c.written.size()), c.written);
}

// Hex is accepted as bare digit pairs or as bracketed pairs with one space between them. Text that
// breaks the pattern, such as an odd digit count, a comma or a missing bracket, is copied as it
// stands with outcome 0. Cutting happens after decoding: "00112233" is 4 bytes long and 3 of them
// fit. Unlike the text targets, a buffer length of 0 reports truncation, unless the value itself
// is empty.
INSTANTIATE_TEST_SUITE_P(
    Forms, BinaryTarget,
    ::testing::Values(
        binary_case{SPARK_TYPE_BINARY, "[0a ff]", -1, 32, 0, "\x0a\xff", 2},
        binary_case{SPARK_TYPE_BINARY, "0aff", -1, 32, 0, "\x0a\xff", 2},
        binary_case{SPARK_TYPE_BINARY, "0AFF", -1, 32, 0, "\x0a\xff", 2},
        binary_case{SPARK_TYPE_BINARY, "[0A Ff 10]", -1, 32, 0, "\x0a\xff\x10", 3},
        binary_case{SPARK_TYPE_BINARY, "[7f]", -1, 32, 0, "\x7f", 1},
        binary_case{SPARK_TYPE_BINARY, "[]", -1, 32, 0, "", 0},
        binary_case{SPARK_TYPE_BINARY, "0af", -1, 32, 0, "0af", 3},
        binary_case{SPARK_TYPE_BINARY, "0g", -1, 32, 0, "0g", 2},
        binary_case{SPARK_TYPE_BINARY, "[0a  ff]", -1, 32, 0, "[0a  ff]", 8},
        binary_case{SPARK_TYPE_BINARY, "[0a,ff]", -1, 32, 0, "[0a,ff]", 7},
        binary_case{SPARK_TYPE_BINARY, "[0aff]", -1, 32, 0, "[0aff]", 6},
        binary_case{SPARK_TYPE_BINARY, "[0a ff", -1, 32, 0, "[0a ff", 6},
        binary_case{SPARK_TYPE_BINARY, "[", -1, 32, 0, "[", 1},
        binary_case{SPARK_TYPE_BINARY, "", -1, 32, 0, "", 0},
        binary_case{SPARK_TYPE_BINARY, "0aff", 2, 32, 0, "\x0a", 1},
        binary_case{SPARK_TYPE_STRING, "0aff", -1, 32, 0, "0aff", 4},
        binary_case{SPARK_TYPE_STRING, "[0a ff]", -1, 32, 0, "[0a ff]", 7},
        binary_case{SPARK_TYPE_INT, "12345", -1, 32, 0, "12345", 5},
        // the given length counts, embedded NULs included
        binary_case{SPARK_TYPE_STRING, "ab\0cd", 5, 32, 0, std::string("ab\0cd", 5), 5},
        binary_case{SPARK_TYPE_STRING, "abcdef", 3, 32, 0, "abc", 3},
        // truncation
        binary_case{SPARK_TYPE_STRING, "abcdef", -1, 4, 1, "abcd", 6},
        binary_case{SPARK_TYPE_STRING, "abcdef", -1, 0, 1, "", 6},
        binary_case{SPARK_TYPE_STRING, "abcdef", -1, -5, 1, "", 6},
        binary_case{SPARK_TYPE_BINARY, "00112233", -1, 3, 1, std::string("\x00\x11\x22", 3), 4},
        binary_case{SPARK_TYPE_BINARY, "[00 11 22 33]", -1, 2, 1, std::string("\x00\x11", 2), 4},
        binary_case{SPARK_TYPE_BINARY, "[]", -1, 0, 0, "", 0}));

// ---------------------------------------------------------------------------
// SQL_C_GUID

struct guid_case {
    // All accepted spellings stand for the same GUID, so a row needs no expected value and the
    // test body holds the one result.
    const char* text;
    int outcome;
};

class GuidTarget : public ::testing::TestWithParam<guid_case> {};

TEST_P(GuidTarget, Convert) {
    const guid_case& c = GetParam();
    app_buffer buf(sizeof(SQLGUID));
    SQLLEN len = -1;
    int outcome = -1;
    // The buffer length 0 must not matter, as a GUID has a fixed size of 16 bytes.
    convert_value_ex(SPARK_TYPE_STRING, c.text, -1, SQL_C_GUID, buf.data(), 0, &len, &outcome);
    EXPECT_EQ(outcome, c.outcome) << c.text;
    // A refused text must leave the target untouched, including the fields before the faulty
    // character.
    EXPECT_TRUE(buf.untouched_outside(c.outcome == 0 ? 16 : 0));
    if (c.outcome != 0) return;
    EXPECT_EQ(len, 16);
    SQLGUID g;
    std::memcpy(&g, buf.data(), sizeof g);
    // The first three fields are integers in the byte order of the machine, so they are compared
    // as numbers.
    EXPECT_EQ(g.Data1, 0x01234567u);
    EXPECT_EQ(g.Data2, 0x89abu);
    EXPECT_EQ(g.Data3, 0xcdefu);
    // The last two groups of the text, kept as single bytes in the order they are written.
    const unsigned char tail[8] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    EXPECT_EQ(std::memcmp(g.Data4, tail, 8), 0);
}

// Braces are optional but must come as a pair, and blanks around the whole are trimmed. Several
// refused rows keep the right total length, so counting characters is not enough: one has its
// first hyphen moved by a place, one ends in "g", and the last has a second pair of braces where
// digits belong.
INSTANTIATE_TEST_SUITE_P(
    Forms, GuidTarget,
    ::testing::Values(guid_case{"01234567-89ab-cdef-fedc-ba9876543210", 0},
                      guid_case{"01234567-89AB-CDEF-FEDC-BA9876543210", 0},
                      guid_case{"{01234567-89ab-cdef-fedc-ba9876543210}", 0},
                      guid_case{"  {01234567-89ab-cdef-fedc-ba9876543210}\t", 0},
                      guid_case{"{01234567-89ab-cdef-fedc-ba9876543210", 4},
                      guid_case{"01234567-89ab-cdef-fedc-ba9876543210}", 4},
                      guid_case{"(01234567-89ab-cdef-fedc-ba9876543210)", 4},
                      guid_case{"0123456789abcdeffedcba9876543210", 4},
                      guid_case{"01234567-89ab-cdef-fedc-ba987654321", 4},
                      guid_case{"01234567-89ab-cdef-fedc-ba98765432100", 4},
                      guid_case{"0123456-789ab-cdef-fedc-ba9876543210", 4},
                      guid_case{"01234567-89ab-cdef-fedc-ba987654321g", 4},
                      guid_case{"01234567_89ab_cdef_fedc_ba9876543210", 4},
                      guid_case{"{{1234567-89ab-cdef-fedc-ba987654321}}", 4}, guid_case{"", 4}));

// ---------------------------------------------------------------------------
// Target selection and outcomes

TEST(Dispatch, DefaultTakesTheColumnsCType) {
    // Reused by all conversions below and large enough for the biggest, the 16-byte timestamp.
    unsigned char buf[32];
    SQLLEN len = 0;
    int outcome = -1;
    // The column type picks the target: an INT column gives a 4-byte integer, so the buffer length
    // 0 is not used.
    EXPECT_EQ(convert_value_ex(SPARK_TYPE_INT, "-7", -1, SQL_C_DEFAULT, buf, 0, &len, &outcome), 0);
    EXPECT_EQ(len, 4);
    int32_t i;
    std::memcpy(&i, buf, 4);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(convert_value_ex(SPARK_TYPE_TIMESTAMP, "2024-01-05 01:02:03", -1, SQL_C_DEFAULT, buf,
                               0, &len, &outcome),
              0);
    EXPECT_EQ(len, 16);
    // Decimals default to text and not to the numeric struct, so this call needs a real buffer
    // length and keeps the trailing zero of "12.50".
    EXPECT_EQ(convert_value_ex(SPARK_TYPE_DECIMAL, "12.50", -1, SQL_C_DEFAULT, buf, sizeof buf,
                               &len, &outcome),
              0);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "12.50");
    // Binary columns default to the binary target, so the hex is decoded and two bytes are
    // reported.
    EXPECT_EQ(convert_value_ex(SPARK_TYPE_BINARY, "0aff", -1, SQL_C_DEFAULT, buf, sizeof buf, &len,
                               &outcome),
              0);
    EXPECT_EQ(len, 2);
    // Intervals have no struct form here and default to their text.
    EXPECT_EQ(convert_value_ex(SPARK_TYPE_INTERVAL_DAY_TIME, "1 day", -1, SQL_C_DEFAULT, buf,
                               sizeof buf, &len, &outcome),
              0);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "1 day");
    EXPECT_EQ(
        convert_value_ex(SPARK_TYPE_BOOLEAN, "true", -1, SQL_C_DEFAULT, buf, 0, &len, &outcome), 0);
    EXPECT_EQ(buf[0], 1);
}

class UnsupportedTargets : public ::testing::TestWithParam<SQLSMALLINT> {};

TEST_P(UnsupportedTargets, Refused) {
    unsigned char buf[64];
    // A known fill, so the loop at the end can show that nothing was stored.
    std::memset(buf, 0x11, sizeof buf);
    SQLLEN len = -3;
    int outcome = -1;
    // "1" converts to any of the numeric targets, so the refusal must come from the target type
    // and not from the text.
    EXPECT_EQ(
        convert_value_ex(SPARK_TYPE_STRING, "1", -1, GetParam(), buf, sizeof buf, &len, &outcome),
        -1);
    EXPECT_EQ(outcome, 7);
    // The length keeps its starting value: an unsupported target reports nothing besides the
    // outcome.
    EXPECT_EQ(len, -3);
    for (unsigned char b : buf) ASSERT_EQ(b, 0x11);
}

INSTANTIATE_TEST_SUITE_P(Types, UnsupportedTargets,
                         ::testing::Values(SQLSMALLINT(102), SQLSMALLINT(SQL_C_INTERVAL_DAY),
                                           SQLSMALLINT(SQL_C_INTERVAL_YEAR_TO_MONTH),
                                           SQLSMALLINT(0), SQLSMALLINT(3), SQLSMALLINT(-99),
                                           SQLSMALLINT(-9),
                                           SQLSMALLINT(SQL_C_INTERVAL_MINUTE_TO_SECOND)));

TEST(Dispatch, NullTextOrTargetFailsFirst) {
    unsigned char buf[8];
    int outcome = -1;
    SQLLEN len = -3;
    EXPECT_EQ(convert_value_ex(SPARK_TYPE_STRING, nullptr, -1, SQL_C_CHAR, buf, 8, &len, &outcome),
              -1);
    EXPECT_EQ(outcome, 8);
    // Both the target pointer and the type 102 are unacceptable. Outcome 8 instead of 7 shows that
    // the null check comes before the choice of target.
    EXPECT_EQ(convert_value_ex(SPARK_TYPE_STRING, "1", -1, 102, nullptr, 8, &len, &outcome), -1);
    EXPECT_EQ(outcome, 8);
    EXPECT_EQ(len, -3);
    // The length pointer is optional; a null one does not stop the conversion.
    EXPECT_EQ(convert_value(SPARK_TYPE_STRING, "1", -1, SQL_C_SLONG, buf, 0, nullptr), 0);
}

TEST(Dispatch, Wrappers) {
    int64_t v = 0;
    SQLLEN len = 0;
    EXPECT_EQ(convert_to_sql_integer("-12", &v, SQL_C_SBIGINT, &len), 0);
    EXPECT_EQ(v, -12);
    EXPECT_EQ(len, 8);
    float f = 0;
    EXPECT_EQ(convert_to_sql_float("1.5", &f, SQL_C_FLOAT, &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(f, 1.5f);
    double d = 0;
    // SQL_C_SLONG does not produce an integer here: the function stores an 8-byte double, so a
    // caller must provide that much room whatever integer type it names.
    EXPECT_EQ(convert_to_sql_float("1.5", &d, SQL_C_SLONG, &len), 0);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(d, 1.5);
    // Starts at 7, so the 0 below shows that the byte was really stored.
    uint8_t b = 7;
    EXPECT_EQ(convert_to_sql_bit("off", &b, &len), 0);
    EXPECT_EQ(b, 0);
    // 2 is outside the range of a bit and fails; it is not turned into 1.
    EXPECT_EQ(convert_to_sql_bit("2", &b, &len), -1);
}

// Ties an outcome code to the five-character ODBC SQLSTATE and the message that applications see.
struct outcome_case {
    int code;
    const char* sqlstate;
    const char* message;
};

class Outcomes : public ::testing::TestWithParam<outcome_case> {};

TEST_P(Outcomes, Texts) {
    EXPECT_STREQ(conv_outcome_sqlstate(GetParam().code), GetParam().sqlstate);
    EXPECT_STREQ(conv_outcome_message(GetParam().code), GetParam().message);
}

// Codes 1 and 2 have states of class 01, the ODBC warnings, which matches their return code 1. The
// codes 9 and -1 lie outside the vocabulary and must get the general HY000 text of code 8, not a
// null pointer.
INSTANTIATE_TEST_SUITE_P(
    All, Outcomes,
    ::testing::Values(outcome_case{0, "00000", "Success"},
                      outcome_case{1, "01004", "String data, right truncated"},
                      outcome_case{2, "01S07", "Fractional truncation"},
                      outcome_case{3, "22003", "Numeric value out of range"},
                      outcome_case{4, "22018", "Invalid character value for cast specification"},
                      outcome_case{5, "22007", "Invalid datetime format"},
                      outcome_case{6, "22008", "Datetime field overflow"},
                      outcome_case{7, "07006", "Restricted data type attribute violation"},
                      outcome_case{8, "HY000", "Data conversion failed"},
                      outcome_case{9, "HY000", "Data conversion failed"},
                      outcome_case{-1, "HY000", "Data conversion failed"}));

}  // namespace
