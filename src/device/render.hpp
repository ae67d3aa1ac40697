// The three ways a value becomes text, each written into the message being
// built. Each leaves the interpreter's own exception (conversion,
// formatting) unchanged when it fails.
#pragma once

#include <Python.h>

#include <charconv>
#include <cstring>

#include "device/command.hpp"
#include "device/message.hpp"

namespace korvax {

// int(v) in decimal; an exact int is used as it is, and one that fits a
// machine word becomes digits without any temporary object.
int render_integer(PyObject* v, Message& out);
// format(v, ''), with exact str and int taken directly.
int render_as_is(PyObject* v, Message& out);
// str(v), then as-is.
int render_text(PyObject* v, Message& out);

int render(Rule rule, PyObject* v, Message& out);

inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Pointer values are mostly under 10000: those are written from a table of
// digit pairs, the rest by to_chars.
inline void write_digits(long long v, Message& out) {
    char* p = out.digits_room();
    unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : v;
    if (v < 0) *p++ = '-';
    if (u < 10) {
        *p++ = static_cast<char>('0' + u);
    } else if (u < 100) {
        std::memcpy(p, kPairs + 2 * u, 2);
        p += 2;
    } else if (u < 1000) {
        *p++ = static_cast<char>('0' + u / 100);
        std::memcpy(p, kPairs + 2 * (u % 100), 2);
        p += 2;
    } else if (u < 10000) {
        std::memcpy(p, kPairs + 2 * (u / 100), 2);
        std::memcpy(p + 2, kPairs + 2 * (u % 100), 2);
        p += 4;
    } else {
        p = std::to_chars(p, p + 20, u).ptr;  // 20 digits hold any 64-bit value
    }
    out.digits_written(p);
}

// An exact int that fits a machine word, written in decimal straight into
// the message: what both the integer and the as-is rule make of it. False
// for a larger one.
inline bool write_compact(PyLongObject* n, Message& out) {
    if (!PyUnstable_Long_IsCompact(n)) return false;
    write_digits(PyUnstable_Long_CompactValue(n), out);
    return true;
}

// The same for any value: false for anything that is not such an int, which
// takes the rule's own path.
inline bool render_compact(PyObject* v, Message& out) {
    return PyLong_CheckExact(v) && write_compact(reinterpret_cast<PyLongObject*>(v), out);
}

}  // namespace korvax
