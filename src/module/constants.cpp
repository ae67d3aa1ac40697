#include "module/constants.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/ref.hpp"
#include "device/function.hpp"
#include "device/transport.hpp"
#include "module/state.hpp"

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

int make_identifier(PyObject*& slot, std::string_view s) { return make_string(slot, s, true); }
int make_text(PyObject*& slot, std::string_view s) { return make_string(slot, s, false); }

int make_object(PyObject*& slot, PyObject* made) {
    if (!made) return -1;
    slot = made;
    return 0;
}

int fail_row(const Command& row, const char* what) {
    PyErr_Format(PyExc_SystemError, "command table: %s in %s", what, row.name);
    return -1;
}

// Space-separated names into interned strings.
int make_names(const Command& row, const char* list, PyObject** out, Py_ssize_t cap,
               Py_ssize_t& count) {
    count = 0;
    std::string_view rest(list);
    while (!rest.empty()) {
        auto end = rest.find(' ');
        std::string_view word = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (word.empty()) continue;
        if (count == cap) return fail_row(row, "too many names");
        if (make_identifier(out[count++], word) < 0) return -1;
    }
    return 0;
}

// A text without values is the same datagram every time: its bytes are a
// constant too (bytes are immutable, so every call may send this one object).
int make_fixed_bytes(const Command& row, FunctionConsts& fc) {
    if (fc.nvalues > 0 || fc.fixed_bytes) return 0;
    std::string_view text(row.text);
    return make_object(fc.fixed_bytes, PyBytes_FromStringAndSize(
                                           text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Splits the command text into fixed pieces around "{param}" holes.
int make_pieces(const Command& row, FunctionConsts& fc) {
    std::string_view text(row.text);
    Py_ssize_t next_param = 1;  // values follow parameter order
    fc.nvalues = 0;
    for (;;) {
        auto open = text.find('{');
        std::string_view piece = text.substr(0, open);
        for (char c : piece) {
            if (static_cast<unsigned char>(c) >= 0x80) return fail_row(row, "text not ASCII");
        }
        if (piece.size() > FunctionConsts::kPieceWidth) return fail_row(row, "piece too long");
        fc.pieces[fc.nvalues] = piece;
        std::memcpy(fc.padded[fc.nvalues], piece.data(), piece.size());
        if (open == std::string_view::npos) return make_fixed_bytes(row, fc);
        auto close = text.find('}', open);
        if (close == std::string_view::npos) return fail_row(row, "unclosed hole");
        std::string_view hole = text.substr(open + 1, close - open - 1);
        for (; next_param < fc.nparams; ++next_param) {
            Py_ssize_t size = 0;
            const char* param = PyUnicode_AsUTF8AndSize(fc.params[next_param], &size);
            if (!param) return -1;
            if (hole == std::string_view(param, static_cast<size_t>(size))) break;
        }
        if (next_param == fc.nparams || fc.nvalues == kMaxParams) {
            return fail_row(row, "hole out of parameter order");
        }
        fc.value_param[fc.nvalues++] = next_param++;
        text = text.substr(close + 1);
    }
}

int make_function_strings(const Command& row, FunctionConsts& fc) {
    fc.row = &row;
    if (make_identifier(fc.name, row.name) < 0) return -1;
    // "KORVAX.korvax.S_Mouse"; the qualified name is its tail, "korvax.S_Mouse".
    std::snprintf(fc.traceback_name, sizeof fc.traceback_name, "KORVAX.korvax.%s", row.name);
    if (make_text(fc.qualname, fc.traceback_name + sizeof "KORVAX." - 1) < 0) return -1;
    if (!fc.doc) {
        if (row.doc) {
            if (make_text(fc.doc, row.doc) < 0) return -1;
        } else {
            fc.doc = Py_NewRef(Py_None);
        }
    }
    if (make_identifier(fc.params[0], "self") < 0) return -1;
    Py_ssize_t n = 0;
    if (make_names(row, row.params, fc.params + 1, kMaxParams - 1, n) < 0) return -1;
    fc.nparams = n + 1;
    if (make_names(row, row.locals, fc.locals, 2, fc.nlocals) < 0) return -1;
    if (!row.text) return 0;
    if (make_pieces(row, fc) < 0) return -1;
    fc.run = command_run(fc);
    return 0;
}

int make_function_table() {
    // Their number and order are checked where the rows are written.
    const std::span<const Command> families[] = {constructor_rows(), pointer_rows(),
                                                 keyboard_rows(), admin_rows()};
    int i = 0;
    for (auto family : families) {
        for (const Command& row : family) {
            if (make_function_strings(row, pool.functions[i++]) < 0) return -1;
        }
    }
    return 0;
}

PyObject* pair(PyObject* a, PyObject* b) { return PyTuple_Pack(2, a, b); }
PyObject* single(PyObject* a) { return PyTuple_Pack(1, a); }

}  // namespace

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
    if (make_function_table() < 0) return -1;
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
    return make_codes();
}

}  // namespace korvax
