#include "device/table.hpp"

#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "common/constants.hpp"

namespace korvax {

FunctionConsts function_table[kFunctionCount];

namespace {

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
    fc.fixed_bytes = PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    return fc.fixed_bytes ? 0 : -1;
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
    return row.text ? make_pieces(row, fc) : 0;
}

}  // namespace

int make_function_table() {
    // Their number and order are checked where the rows are written.
    const std::span<const Command> families[] = {constructor_rows(), pointer_rows(),
                                                 keyboard_rows(), admin_rows()};
    int i = 0;
    for (auto family : families) {
        for (const Command& row : family) {
            if (make_function_strings(row, function_table[i++]) < 0) return -1;
        }
    }
    return 0;
}

}  // namespace korvax
