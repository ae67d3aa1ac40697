#include "module/printable.hpp"

namespace korvax {

namespace {

// Characters a terminal acts on or that hide or reorder what is shown: C0,
// DEL and C1 controls; lone surrogates (a stdout with surrogateescape writes
// U+DC80-U+DC9F as raw C1 bytes, U+DC9B as an 8-bit CSI); bidirectional
// embeddings, overrides, isolates and marks; zero-width and invisible format
// characters; the line and paragraph separators; the byte order mark. Then
// what shows as nothing or as blank while being something else: the soft
// hyphen, the Mongolian vowel separator, the Hangul filler, the interlinear
// annotation marks and the tag characters (which hide a text inside another).
constexpr bool is_unsafe(Py_UCS4 c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad) return true;
    if (c < 0x061c) return false;
    return c == 0x061c || c == 0x180e || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0x3164 ||
           (c >= 0xd800 && c <= 0xdfff) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) ||
           (c >= 0xe0000 && c <= 0xe007f);
}

// \xNN up to U+00FF, \uNNNN up to U+FFFF, \UNNNNNNNN above: the escapes of a
// Python string literal.
constexpr Py_ssize_t escape_length(Py_UCS4 c) { return c <= 0xff ? 4 : c <= 0xffff ? 6 : 10; }

}  // namespace

Owned printable(Owned line) {
    if (!line) return line;
    const int kind = PyUnicode_KIND(line.get());
    const void* data = PyUnicode_DATA(line.get());
    const Py_ssize_t length = PyUnicode_GET_LENGTH(line.get());

    // First pass: the length of the result, and the widest character that
    // stays, which fixes the storage of the result (a str must use the narrowest).
    Py_ssize_t grown = 0;  // every escape is longer than what it replaces
    Py_UCS4 widest = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (is_unsafe(c)) {
            grown += escape_length(c) - 1;
        } else if (c > widest) {
            widest = c;
        }
    }
    if (grown == 0) return line;

    Owned safe{PyUnicode_New(length + grown, widest < 0x7f ? 0x7f : widest)};
    if (!safe) return safe;
    const int out_kind = PyUnicode_KIND(safe.get());
    void* out = PyUnicode_DATA(safe.get());
    static constexpr char hex[] = "0123456789abcdef";
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!is_unsafe(c)) {
            PyUnicode_WRITE(out_kind, out, j++, c);
            continue;
        }
        const Py_ssize_t digits = escape_length(c) - 2;
        PyUnicode_WRITE(out_kind, out, j++, '\\');
        PyUnicode_WRITE(out_kind, out, j++, digits == 2 ? 'x' : digits == 4 ? 'u' : 'U');
        for (Py_ssize_t d = digits - 1; d >= 0; --d) {
            PyUnicode_WRITE(out_kind, out, j++, static_cast<Py_UCS4>(hex[(c >> (4 * d)) & 0xf]));
        }
    }
    return safe;
}

}  // namespace korvax
