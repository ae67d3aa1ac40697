#include "common/constants.hpp"

#include <string_view>

#include "common/ref.hpp"

namespace korvax {

Pool pool;

namespace {

// Makes a string where the slot is empty and computes its hash right away,
// so dict stores and attribute look-ups never hash it again.
int make_string(PyObject*& slot, std::string_view s, bool interned) {
    if (slot) return 0;
    PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    if (!u) return -1;
    if (interned) PyUnicode_InternInPlace(&u);
    if (PyObject_Hash(u) == -1) {
        Py_DECREF(u);
        return -1;
    }
    slot = u;
    return 0;
}

int make_object(PyObject*& slot, PyObject* made) {
    if (!made) return -1;
    slot = made;
    return 0;
}

PyObject* pair(PyObject* a, PyObject* b) { return PyTuple_Pack(2, a, b); }
PyObject* single(PyObject* a) { return PyTuple_Pack(1, a); }

}  // namespace

int make_identifier(PyObject*& slot, std::string_view s) { return make_string(slot, s, true); }
int make_text(PyObject*& slot, std::string_view s) { return make_string(slot, s, false); }

int make_basic_constants() {
    if (!pool.empty_tuple && make_object(pool.empty_tuple, PyTuple_New(0)) < 0) return -1;
    if (!pool.empty_bytes && make_object(pool.empty_bytes, PyBytes_FromStringAndSize("", 0)) < 0)
        return -1;
    if (make_text(pool.empty_str, "") < 0) return -1;
#define KORVAX_MAKE(n) \
    if (make_identifier(pool.id.n, #n) < 0) return -1;
    KORVAX_IDENTIFIERS(KORVAX_MAKE)
#undef KORVAX_MAKE
#define KORVAX_MAKE(n, s) \
    if (make_text(pool.text.n, s) < 0) return -1;
    KORVAX_TEXTS(KORVAX_MAKE)
#undef KORVAX_MAKE
#define KORVAX_MAKE(n, v) \
    if (!pool.num.n && make_object(pool.num.n, PyLong_FromLong(v)) < 0) return -1;
    KORVAX_INTEGERS(KORVAX_MAKE)
#undef KORVAX_MAKE
    return 0;
}

int make_object_constants() {
    auto& a = pool.args;
    auto& t = pool.text;
    if (!a.server_address &&
        make_object(a.server_address, pair(t.any_host, pool.num.announce_port)) < 0)
        return -1;
    if (!a.line_init && make_object(a.line_init, single(t.line_init)) < 0) return -1;
    if (!a.line_wait && make_object(a.line_wait, single(t.line_wait)) < 0) return -1;
    if (!a.get_cid && make_object(a.get_cid, pair(pool.id.cid, t.not_available)) < 0) return -1;
    if (!a.get_lan && make_object(a.get_lan, pair(pool.id.LAN, t.not_available)) < 0) return -1;
    if (!a.utf_8 && make_object(a.utf_8, single(t.utf_8)) < 0) return -1;
    if (!a.errors_kw && make_object(a.errors_kw, single(pool.id.errors)) < 0) return -1;
    if (!a.line_timeout && make_object(a.line_timeout, single(t.line_timeout)) < 0) return -1;
    if (!a.line_read_error && make_object(a.line_read_error, single(t.line_read_error)) < 0)
        return -1;
    return 0;
}

}  // namespace korvax
