#include "device/render.hpp"

#include <charconv>

#include "module/constants.hpp"

namespace korvax {

namespace {

// `n` is an exact int.
int write_int(Borrowed n, Rendered& out) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (!overflow) {
        if (v == -1 && PyErr_Occurred()) return -1;
        auto [end, ec] = std::to_chars(out.digits, out.digits + sizeof out.digits, v);
        (void)ec;  // 24 chars hold every long long
        out.ndigits = end - out.digits;
        return 0;
    }
    // Beyond 64 bits: the interpreter's own conversion, with its digit limit.
    out.text.reset(PyObject_Str(n));
    return out.text ? 0 : -1;
}

}  // namespace

int render_integer(Borrowed v, Rendered& out) {
    if (PyLong_CheckExact(v)) return write_int(v, out);
    Owned n{PyNumber_Long(v)};
    if (!n) return -1;
    return write_int(n.get(), out);
}

int render_as_is(Borrowed v, Rendered& out) {
    if (PyUnicode_CheckExact(v)) {
        out.text = Owned::ref(v);
        return 0;
    }
    if (PyLong_CheckExact(v)) return write_int(v, out);
    if (PyFloat_CheckExact(v)) {
        out.text.reset(PyObject_Repr(v));
    } else {
        out.text.reset(PyObject_Format(v, pool.empty_str));
    }
    return out.text ? 0 : -1;
}

int render_text(Borrowed v, Rendered& out) {
    if (PyUnicode_CheckExact(v)) {
        out.text = Owned::ref(v);
        return 0;
    }
    Owned s{PyObject_Str(v)};
    if (!s) return -1;
    return render_as_is(s.get(), out);
}

int render(Rule rule, Borrowed v, Rendered& out) {
    switch (rule) {
        case Rule::Integer: return render_integer(v, out);
        case Rule::AsIs: return render_as_is(v, out);
        case Rule::Text: return render_text(v, out);
        case Rule::None: break;
    }
    PyErr_SetString(PyExc_SystemError, "command renders no values");
    return -1;
}

}  // namespace korvax
