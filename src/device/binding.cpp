#include "device/binding.hpp"

#include "common/ref.hpp"

namespace korvax {

namespace {

int raise_count(const FunctionConsts& fc, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fc.row->name, "exactly", fc.nparams, fc.nparams == 1 ? "" : "s", given);
    return -1;
}

// 1 when a keyword name equals a parameter name, 0 when not, -1 on error.
// Exact strings compare by content; anything else through ==, which may run
// a str subclass's __eq__ (and raise).
int name_equals(PyObject* param, PyObject* key) {
    if (PyUnicode_CheckExact(key)) {
        if (PyUnicode_GET_LENGTH(param) != PyUnicode_GET_LENGTH(key)) return 0;
        return PyUnicode_Compare(param, key) == 0;
    }
    Owned eq{PyObject_RichCompare(param, key, Py_EQ)};
    if (!eq) return -1;
    return PyObject_IsTrue(eq);
}

// Content equality for step 5, where the names are only sorted, never run.
bool same_text(PyObject* param, PyObject* key) {
    return param == key || (PyUnicode_GET_LENGTH(param) == PyUnicode_GET_LENGTH(key) &&
                            PyUnicode_Compare(param, key) == 0);
}

// Index of keyword `param` in kwnames: identity first, then equality.
// -1 when absent, -2 on error.
Py_ssize_t find_keyword(PyObject* param, PyObject* kwnames, Py_ssize_t nkw) {
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (PyTuple_GET_ITEM(kwnames, k) == param) return k;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        int eq = name_equals(param, PyTuple_GET_ITEM(kwnames, k));
        if (eq < 0) return -2;
        if (eq) return k;
    }
    return -1;
}

// Some keyword was not used for a missing parameter: find the first such and
// say what is wrong with it.
int raise_leftover_keyword(const FunctionConsts& fc, Py_ssize_t nargs, PyObject* kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        bool by_keyword = false;
        for (Py_ssize_t i = nargs; i < fc.nparams && !by_keyword; ++i) {
            by_keyword = key == fc.params[i];
        }
        if (by_keyword) continue;
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fc.row->name);
            return -1;
        }
        for (Py_ssize_t i = nargs; i < fc.nparams && !by_keyword; ++i) {
            by_keyword = same_text(fc.params[i], key);
        }
        if (by_keyword) continue;
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            if (same_text(fc.params[i], key)) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             fc.row->name, key);
                return -1;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fc.row->name,
                     key);
        return -1;
    }
    return 0;
}

}  // namespace

int bind_arguments(const FunctionConsts& fc, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** values) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != fc.nparams) return raise_count(fc, nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
        return 0;
    }
    if (nargs > fc.nparams) return raise_count(fc, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t used = 0;
    for (Py_ssize_t i = nargs; i < fc.nparams; ++i) {
        Py_ssize_t k = find_keyword(fc.params[i], kwnames, nkw);
        if (k == -2) return -1;
        if (k == -1) return raise_count(fc, i);
        values[i] = kwvalues[k];
        ++used;
    }
    return used < nkw ? raise_leftover_keyword(fc, nargs, kwnames) : 0;
}

}  // namespace korvax
