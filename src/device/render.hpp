// The three ways a value becomes text, each written into the message being
// built. Each leaves the interpreter's own exception (conversion,
// formatting) unchanged when it fails.
#pragma once

#include <Python.h>

#include <charconv>
#include <cstring>

#include "common/inline.hpp"
#include "common/ref.hpp"
#include "device/command.hpp"
#include "device/message.hpp"
#include "device/table.hpp"

namespace korvax {

// int(v) in decimal; an exact int is used as it is, and one that fits a
// machine word becomes digits without any temporary object.
int render_integer(PyObject* v, Message& out);
// format(v, ''), with exact str and int taken directly.
int render_as_is(PyObject* v, Message& out);
// str(v), then as-is.
int render_text(PyObject* v, Message& out);

int render(Rule rule, PyObject* v, Message& out);

// A command's values in parameter order, with the fixed pieces around
// them; the first failure ends it.
int render_values(const FunctionConsts& fc, PyObject* const* values, Message& out);

inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Pointer values are mostly under 10000: those are written from a table of
// digit pairs, the rest by to_chars. Returns the end of the digits.
KORVAX_ALWAYS_INLINE char* write_digits(long long v, char* p) {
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
    return p;
}

inline void write_digits(long long v, Message& out) {
    out.digits_written(write_digits(v, out.digits_room()));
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

// A value as int() writes it, when that needs no conversion: an exact int
// of one machine word, or (where the rule is int()) an exact float that a
// cast truncates as int() does. False for anything else.
KORVAX_ALWAYS_INLINE bool plain_number(PyObject* v, Rule rule, long long& out) {
    if (PyLong_CheckExact(v)) {
        auto* n = reinterpret_cast<PyLongObject*>(v);
        if (!PyUnstable_Long_IsCompact(n)) return false;
        out = PyUnstable_Long_CompactValue(n);
        return true;
    }
    if (rule != Rule::Integer || !PyFloat_CheckExact(v)) return false;
    const double d = PyFloat_AS_DOUBLE(v);
    const bool in_range = d > -9.2e18 && d < 9.2e18;  // false for NaN too
    if (!in_range) return false;
    out = static_cast<long long>(d);
    return true;
}

// The datagram of a command with N values that are all plain numbers,
// written with its fixed pieces straight into the spare datagram: no
// buffer, no copy. Null when a value is anything else or the spare is in
// use; nothing here runs Python code or raises, so the general path then
// starts afresh.
inline constexpr Py_ssize_t kNumberDatagramRoom =
    (kMaxParams + 1) * static_cast<Py_ssize_t>(FunctionConsts::kPieceWidth) +
    Py_ssize_t{kMaxParams} * 21;
static_assert(kNumberDatagramRoom < kSpareCapacity);

template <int N>
KORVAX_ALWAYS_INLINE Owned number_datagram(const FunctionConsts& fc, PyObject* const* values) {
    long long v[N];
    const Rule rule = fc.row->rule;
    for (int i = 0; i < N; ++i) {
        if (!plain_number(values[fc.value_param[i]], rule, v[i])) return Owned{};
    }
    PyObject* bytes = take_spare();
    if (!bytes) return Owned{};
    char* const start = PyBytes_AS_STRING(bytes);
    char* p = start;
    for (int i = 0; i < N; ++i) {
        std::memcpy(p, fc.padded[i], FunctionConsts::kPieceWidth);
        p = write_digits(v[i], p + fc.pieces[i].size());
    }
    std::memcpy(p, fc.padded[N], FunctionConsts::kPieceWidth);
    p += fc.pieces[N].size();
    *p = '\0';
    Py_SET_SIZE(bytes, p - start);
    forget_hash(bytes);
    return Owned{bytes};
}

}  // namespace korvax
