#include "device/message.hpp"

#include <algorithm>
#include <cstring>

namespace korvax {

namespace {

// Visits the text's parts in order: fixed pieces as str, values as rendered.
template <class Piece, class Value>
void for_each_part(const FunctionConsts& fc, const Rendered* values, Piece on_piece,
                   Value on_value) {
    for (Py_ssize_t i = 0; i <= fc.nvalues; ++i) {
        if (fc.pieces[i]) on_piece(fc.pieces[i]);
        if (i < fc.nvalues) on_value(values[i]);
    }
}

}  // namespace

Owned Message::encode() const {
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 127;
    auto measure_str = [&](PyObject* s) {
        length += PyUnicode_GET_LENGTH(s);
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(s));
    };
    for_each_part(fc_, values_, measure_str, [&](const Rendered& v) {
        if (v.text) {
            measure_str(v.text.get());
        } else {
            length += v.ndigits;
        }
    });

    if (maxchar > 127) {
        Owned text = build_str(length, maxchar);
        if (!text) return text;
        return Owned{PyUnicode_AsEncodedString(text.get(), nullptr, nullptr)};
    }

    Owned bytes{PyBytes_FromStringAndSize(nullptr, length)};
    if (!bytes) return bytes;
    char* out = PyBytes_AS_STRING(bytes.get());
    auto copy_str = [&](PyObject* s) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        std::memcpy(out, PyUnicode_DATA(s), static_cast<size_t>(n));
        out += n;
    };
    for_each_part(fc_, values_, copy_str, [&](const Rendered& v) {
        if (v.text) {
            copy_str(v.text.get());
        } else {
            std::memcpy(out, v.digits, static_cast<size_t>(v.ndigits));
            out += v.ndigits;
        }
    });
    return bytes;
}

Owned Message::build_str(Py_ssize_t length, Py_UCS4 maxchar) const {
    Owned text{PyUnicode_New(length, maxchar)};
    if (!text) return text;
    int kind = PyUnicode_KIND(text.get());
    void* data = PyUnicode_DATA(text.get());
    Py_ssize_t pos = 0;
    bool failed = false;
    auto copy_str = [&](PyObject* s) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        if (!failed && PyUnicode_CopyCharacters(text.get(), pos, s, 0, n) < 0) failed = true;
        pos += n;
    };
    for_each_part(fc_, values_, copy_str, [&](const Rendered& v) {
        if (v.text) {
            copy_str(v.text.get());
            return;
        }
        for (Py_ssize_t i = 0; i < v.ndigits; ++i) {
            PyUnicode_WRITE(kind, data, pos++, static_cast<Py_UCS4>(v.digits[i]));
        }
    });
    if (failed) return Owned{};
    return text;
}

}  // namespace korvax
