// A FlatBuffers reader over one message's metadata that never reads outside
// it: every position is checked against the metadata length, and a reference
// that leaves it marks the reader bad (the caller then treats the message as
// corrupt). Absent fields give the caller's default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zyl::arrow {

struct fb_reader {
    const uint8_t* d;
    size_t n;
    bool bad = false;

    bool has(size_t pos, size_t len) {
        if (pos > n || len > n - pos) {
            bad = true;
            return false;
        }
        return true;
    }
    uint32_t u32(size_t pos) {
        if (!has(pos, 4)) return 0;
        uint32_t v;
        std::memcpy(&v, d + pos, 4);
        return v;
    }
    uint16_t u16(size_t pos) {
        if (!has(pos, 2)) return 0;
        uint16_t v;
        std::memcpy(&v, d + pos, 2);
        return v;
    }
};

// A table: its position and its vtable.
struct fb_table {
    fb_reader* r = nullptr;
    size_t pos = 0;
    size_t vt = 0;
    uint16_t vt_size = 0;
    bool ok = false;

    static fb_table at(fb_reader* r, size_t pos) {
        fb_table t;
        t.r = r;
        if (!r->has(pos, 4)) return t;
        int32_t soff;
        std::memcpy(&soff, r->d + pos, 4);
        const int64_t vt = static_cast<int64_t>(pos) - soff;
        if (vt < 0 || !r->has(static_cast<size_t>(vt), 4)) {
            r->bad = true;
            return t;
        }
        t.vt = static_cast<size_t>(vt);
        t.vt_size = r->u16(t.vt);
        if (t.vt_size < 4 || (t.vt_size & 1) != 0 || !r->has(t.vt, t.vt_size)) {
            r->bad = true;
            return t;
        }
        t.pos = pos;
        t.ok = true;
        return t;
    }
    // Position of field i, or 0 when absent.
    size_t field(int i, size_t width) const {
        if (!ok) return 0;
        const size_t slot = 4 + 2 * static_cast<size_t>(i);
        if (slot + 2 > vt_size) return 0;
        const uint16_t fo = r->u16(vt + slot);
        if (fo == 0) return 0;
        if (!r->has(pos + fo, width)) return 0;
        return pos + fo;
    }
    bool present(int i) const { return field(i, 1) != 0; }
    template <typename T>
    T scalar(int i, T def) const {
        const size_t f = field(i, sizeof(T));
        if (f == 0) return def;
        T v;
        std::memcpy(&v, r->d + f, sizeof(T));
        return v;
    }
    // Target of the offset stored in field i, or 0 when absent or outside.
    size_t ref(int i) const {
        const size_t f = field(i, 4);
        if (f == 0) return 0;
        const uint64_t target = f + static_cast<uint64_t>(r->u32(f));
        if (target >= r->n) {
            r->bad = true;
            return 0;
        }
        return static_cast<size_t>(target);
    }
    fb_table table(int i) const {
        const size_t t = ref(i);
        if (t == 0) return fb_table{};
        return at(r, t);
    }
    // A vector of elements of elem_size bytes: its first element's position
    // and its length (false when absent or outside).
    bool vector(int i, size_t elem_size, size_t* first, uint32_t* count) const {
        const size_t v = ref(i);
        if (v == 0) return false;
        const uint32_t len = r->u32(v);
        if (r->bad || !r->has(v + 4, static_cast<size_t>(len) * elem_size)) return false;
        *first = v + 4;
        *count = len;
        return true;
    }
    // A string: bytes and length (false when absent or outside).
    bool string(int i, const char** s, uint32_t* len) const {
        size_t first = 0;
        if (!vector(i, 1, &first, len)) return false;
        *s = reinterpret_cast<const char*>(r->d + first);
        return true;
    }
    // Element j of a vector of tables.
    fb_table element(size_t first, uint32_t j) const {
        const size_t p = first + 4 * static_cast<size_t>(j);
        const uint64_t target = p + static_cast<uint64_t>(r->u32(p));
        if (target >= r->n) {
            r->bad = true;
            return fb_table{};
        }
        return at(r, static_cast<size_t>(target));
    }
};

}  // namespace zyl::arrow
