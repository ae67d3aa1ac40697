#include "device/function.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include "common/constants.hpp"
#include "common/ref.hpp"
#include "device/entry.hpp"
#include "device/state.hpp"

namespace korvax {

namespace {

// The body entries as builtins; the code objects hold them for the life of
// the process.
PyMethodDef body_defs[kFunctionCount] = {};

// A text no row's names contain: the constant each body binds, replaced by
// the row's entry once compiled.
constexpr const char* kEntryMark =
    "\x01"
    "entry";

// One class statement with all 23 functions, each body binding the entry
// to its first local name (the others after it) and returning its call:
//     def S_Mouse(self, x, y):
//         message = <entry>
//         return message(self, x, y)
// Compiled in a class body, each code's qualified name is "korvax.<name>";
// the file name is no path, so no tool reads a user's file as its source.
std::string class_source() {
    // Space-separated names, each after ", " (or before " = ").
    const auto names = [](std::string_view list, std::string_view before, std::string_view after) {
        std::string out;
        while (!list.empty()) {
            const auto end = list.find(' ');
            const std::string_view word = list.substr(0, end);
            list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
            if (word.empty()) continue;
            out.append(before).append(word).append(after);
        }
        return out;
    };
    std::string text = "class korvax:\n";
    for (const FunctionConsts& fc : function_table) {
        const std::string params = "self" + names(fc.row->params, ", ", "");
        const std::string locals = names(fc.row->locals, "", " = ");
        const std::string first = locals.substr(0, locals.find(' '));
        text.append("    def ").append(fc.row->name).append("(").append(params).append("):\n");
        text.append("        ").append(locals).append("'\\x01entry'\n");
        text.append("        return ").append(first).append("(").append(params).append(")\n");
    }
    return text;
}

// The code constant named `name` among `code`'s constants (borrowed), or
// null with SystemError.
PyObject* code_constant(PyObject* consts, PyObject* name) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject* item = PyTuple_GET_ITEM(consts, i);
        if (!PyCode_Check(item)) continue;
        Owned item_name{PyObject_GetAttrString(item, "co_name")};
        if (!item_name) return nullptr;
        if (PyUnicode_Check(item_name) && PyUnicode_Compare(item_name, name) == 0) return item;
    }
    PyErr_Format(PyExc_SystemError, "compiled class has no code for %U", name);
    return nullptr;
}

// `code` with the mark among its constants replaced by `entry`.
PyObject* with_entry(PyObject* code, PyObject* entry) {
    Owned consts{PyObject_GetAttrString(code, "co_consts")};
    if (!consts) return nullptr;
    if (!PyTuple_Check(consts)) {
        PyErr_SetString(PyExc_SystemError, "co_consts is not a tuple");
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(consts.get());
    Owned replaced{PyTuple_New(n)};
    if (!replaced) return nullptr;
    int marks = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(consts.get(), i);
        const bool mark =
            PyUnicode_CheckExact(item) && PyUnicode_CompareWithASCIIString(item, kEntryMark) == 0;
        marks += mark;
        PyTuple_SET_ITEM(replaced.get(), i, Py_NewRef(mark ? entry : item));
    }
    if (marks != 1) {
        PyErr_SetString(PyExc_SystemError, "compiled body does not hold the entry once");
        return nullptr;
    }
    Owned replace{PyObject_GetAttrString(code, "replace")};
    if (!replace) return nullptr;
    Owned kwargs{PyDict_New()};
    if (!kwargs || PyDict_SetItemString(kwargs, "co_consts", replaced) < 0) return nullptr;
    return PyObject_Call(replace, pool.empty_tuple, kwargs);
}

}  // namespace

int make_codes() {
    bool missing = false;
    for (const FunctionConsts& fc : function_table) missing = missing || !fc.code;
    if (!missing) return 0;
    const std::string source = class_source();
    Owned module_code{Py_CompileString(source.c_str(), "<KORVAX>", Py_file_input)};
    if (!module_code) return -1;
    Owned module_consts{PyObject_GetAttrString(module_code, "co_consts")};
    if (!module_consts) return -1;
    PyObject* class_code = code_constant(module_consts, pool.id.korvax);
    if (!class_code) return -1;
    Owned class_consts{PyObject_GetAttrString(class_code, "co_consts")};
    if (!class_consts) return -1;
    for (std::size_t i = 0; i < static_cast<std::size_t>(kFunctionCount); ++i) {
        FunctionConsts& fc = function_table[i];
        if (fc.code) continue;
        PyObject* body = code_constant(class_consts, fc.name);
        if (!body) return -1;
        PyMethodDef& def = body_defs[i];
        def.ml_name = fc.row->name;
        def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(body_entry(i)));
        def.ml_flags = METH_FASTCALL;
        def.ml_doc = nullptr;
        Owned entry{PyCFunction_New(&def, nullptr)};
        if (!entry) return -1;
        fc.code = with_entry(body, entry);
        if (!fc.code) return -1;
    }
    return 0;
}

// A Python function of the row's code whose vectorcall is the row's entry.
// Setting the vectorcall also clears the function's version, so the
// interpreter never inlines an ordinary call to it.
PyObject* new_function(FunctionConsts& fc, PyObject* module_name, PyObject* globals) {
    const auto index = static_cast<std::size_t>(&fc - function_table);
    Owned f{PyFunction_NewWithQualName(fc.code, globals, fc.qualname)};
    if (!f) return nullptr;
    if (PyObject_SetAttr(f, pool.id.__module__, module_name) < 0 ||
        PyObject_SetAttr(f, pool.id.__doc__, fc.doc) < 0) {
        return nullptr;
    }
    PyFunction_SetVectorcall(reinterpret_cast<PyFunctionObject*>(f.get()), function_entry(index));
    Py_XSETREF(device_state.globals, Py_NewRef(globals));
    return f.release();
}

}  // namespace korvax
