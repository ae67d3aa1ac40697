#include "device/render.hpp"

#include <charconv>
#include <cstring>

#include "common/constants.hpp"
#include "common/ref.hpp"

namespace korvax {

namespace {

// An object's text, already made: a str stays as it is.
int write_made(Owned text, Message& out) {
    if (!text) return -1;
    out.append_str(text);
    return 0;
}

// `n` is an exact int.
int write_int(PyObject* n, Message& out) {
    if (write_compact(reinterpret_cast<PyLongObject*>(n), out)) return 0;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (!overflow) {
        if (v == -1 && PyErr_Occurred()) return -1;
        write_digits(v, out);
        return 0;
    }
    // Beyond 64 bits: the interpreter's own conversion, with its digit limit.
    return write_made(Owned{PyObject_Str(n)}, out);
}

}  // namespace

int render_integer(PyObject* v, Message& out) {
    if (PyLong_CheckExact(v)) return write_int(v, out);
    if (PyFloat_CheckExact(v)) {
        // int() of a float truncates toward zero; within 2**63 the cast does
        // the same. NaN, infinities and larger values take int()'s own path.
        double d = PyFloat_AS_DOUBLE(v);
        if (d > -9.2e18 && d < 9.2e18) {
            write_digits(static_cast<long long>(d), out);
            return 0;
        }
    }
    Owned n{PyNumber_Long(v)};
    if (!n) return -1;
    return write_int(n, out);
}

int render_as_is(PyObject* v, Message& out) {
    if (PyUnicode_CheckExact(v)) {
        out.append_str(v);
        return 0;
    }
    if (PyLong_CheckExact(v)) return write_int(v, out);
    if (PyFloat_CheckExact(v)) return write_made(Owned{PyObject_Repr(v)}, out);
    return write_made(Owned{PyObject_Format(v, pool.empty_str)}, out);
}

int render_text(PyObject* v, Message& out) {
    if (PyUnicode_CheckExact(v)) {
        out.append_str(v);
        return 0;
    }
    Owned s{PyObject_Str(v)};
    if (!s) return -1;
    return render_as_is(s, out);
}

int render_values(const FunctionConsts& fc, PyObject* const* values, Message& out) {
    const Rule rule = fc.row->rule;
    for (Py_ssize_t i = 0; i < fc.nvalues; ++i) {
        out.append_piece(fc.padded[i], fc.pieces[i].size());
        PyObject* v = values[fc.value_param[i]];
        if (rule != Rule::Text && render_compact(v, out)) continue;
        if (render(rule, v, out) < 0) return -1;
    }
    out.append_piece(fc.padded[fc.nvalues], fc.pieces[fc.nvalues].size());
    return 0;
}

int render(Rule rule, PyObject* v, Message& out) {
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
