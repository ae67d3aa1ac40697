#include "module/printable.hpp"

namespace korvax {

namespace {

constexpr bool is_control(Py_UCS4 c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

Owned printable(Owned line) {
    if (!line) return line;
    const int kind = PyUnicode_KIND(line.get());
    const void* data = PyUnicode_DATA(line.get());
    const Py_ssize_t length = PyUnicode_GET_LENGTH(line.get());

    // First pass: how many to replace, and the widest character that stays,
    // which fixes the storage of the result (a str must use the narrowest).
    Py_ssize_t controls = 0;
    Py_UCS4 widest = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (is_control(c)) {
            ++controls;
        } else if (c > widest) {
            widest = c;
        }
    }
    if (controls == 0) return line;

    Owned safe{PyUnicode_New(length + 3 * controls, widest < 0x7f ? 0x7f : widest)};
    if (!safe) return safe;
    const int out_kind = PyUnicode_KIND(safe.get());
    void* out = PyUnicode_DATA(safe.get());
    static constexpr char hex[] = "0123456789abcdef";
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!is_control(c)) {
            PyUnicode_WRITE(out_kind, out, j++, c);
            continue;
        }
        PyUnicode_WRITE(out_kind, out, j++, '\\');
        PyUnicode_WRITE(out_kind, out, j++, 'x');
        PyUnicode_WRITE(out_kind, out, j++, static_cast<Py_UCS4>(hex[c >> 4]));
        PyUnicode_WRITE(out_kind, out, j++, static_cast<Py_UCS4>(hex[c & 0xf]));
    }
    return safe;
}

}  // namespace korvax
