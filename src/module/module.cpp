// Module definition, entry point and the create and exec steps.
#include <Python.h>

#include <cstring>
#include <source_location>
#include <string_view>

#include "common/constants.hpp"
#include "common/ref.hpp"
#include "common/traceback.hpp"
#include "device/function.hpp"
#include "device/table.hpp"
#include "device/transport.hpp"
#include "module/program.hpp"
#include "module/state.hpp"

namespace korvax {

namespace {

// The failing statement's file as the repository names it, not the build
// machine's absolute path.
const char* source_path(const char* file) {
    std::string_view path(file);
    for (std::string_view marker : {"/src/", "\\src\\"}) {
        auto at = path.rfind(marker);
        if (at != std::string_view::npos) return file + at + 1;
    }
    return file;
}

// Only the first interpreter that loads the module may use it: the state
// above is process-wide. An embedding program that finalises the interpreter
// and initialises a new one gets the same ID again, and everything the first
// one made is gone with it: what tells them apart is a mark in the owner's
// own interpreter dict, which dies with it.
int check_interpreter() {
    PyInterpreterState* interp = PyThreadState_GetInterpreter(PyThreadState_Get());
    std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) return -1;
    PyObject* interp_dict = PyInterpreterState_GetDict(interp);
    if (!interp_dict) {
        PyErr_NoMemory();  // made on first use, and that failed
        return -1;
    }
    Owned mark{PyUnicode_FromString("KORVAX")};
    if (!mark) return -1;
    if (state.owner_interpreter == -1) {
        if (PyDict_SetItem(interp_dict, mark, Py_True) < 0) return -1;
        state.owner_interpreter = id;
        return 0;
    }
    PyObject* owned = PyDict_GetItemWithError(interp_dict, mark);
    if (!owned && PyErr_Occurred()) return -1;
    if (id != state.owner_interpreter || !owned) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    return 0;
}

// Copies spec.<from> to the module dict; a missing attribute is skipped.
int copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to,
                   bool allow_none) {
    Owned value{PyObject_GetAttrString(spec, from)};
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!allow_none && value.get() == Py_None) return 0;
    return PyDict_SetItemString(dict, to, value);
}

PyObject* create(PyObject* spec, PyModuleDef* /*def*/) {
    if (check_interpreter() < 0) return nullptr;
    // Once loaded, every later import (after removal from sys.modules, or a
    // reload) gets this same module back and runs nothing.
    if (state.loaded_module) return Py_NewRef(state.loaded_module);
    Owned name{PyObject_GetAttrString(spec, "name")};
    if (!name) return nullptr;
    Owned module{PyModule_NewObject(name)};
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module);
    if (copy_spec_attr(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attr(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attr(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

// The module was built for the headers it was compiled with; warn when
// loaded by another release (any micro version passes).
int check_version() {
    int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, "KORVAX", "does not match", major, minor);
    return PyErr_WarnEx(nullptr, message, 1);
}

int initialise(PyObject* module, std::source_location& where) {
    Owned builtins{PyImport_ImportModule("builtins")};
    if (!builtins) return failed_at(where);
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) return failed_at(where);
    Py_XSETREF(pool.builtins, Py_NewRef(builtins.get()));

    if (check_version() < 0) return failed_at(where);

    if (make_basic_constants() < 0 || make_function_table() < 0) return failed_at(where);
    choose_command_runs();
    state.constants_ready = true;

    // Registered under the bare name, whatever name the import used.
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* registered = PyDict_GetItemWithError(modules, pool.id.KORVAX);
    if (!registered) {
        if (PyErr_Occurred() || PyDict_SetItem(modules, pool.id.KORVAX, module) < 0) {
            return failed_at(where);
        }
    }

    Owned print{PyObject_GetAttr(builtins, pool.id.print)};
    if (!print) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", pool.id.print);
        }
        return failed_at(where);
    }
    Py_XSETREF(state.print, print.release());

    if (make_object_constants() < 0 || make_codes() < 0) return failed_at(where);

    return run_module_program(module, where);
}

int exec(PyObject* module) {
    if (state.loaded_module) {
        if (state.loaded_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'KORVAX' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    state.loaded_module = Py_NewRef(module);
    std::source_location where;
    if (initialise(module, where) == 0) return 0;

    if (state.constants_ready) {
        PyObject* code = nullptr;
        add_traceback_entry(code, "init KORVAX", source_path(where.file_name()),
                            static_cast<int>(where.line()), PyModule_GetDict(module));
        Py_XDECREF(code);
    }
    Py_CLEAR(state.loaded_module);
    return -1;
}

PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "KORVAX",
    .m_doc = nullptr,
    .m_size = 0,  // all state is process-wide
    .m_methods = no_functions,
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace korvax

// Free-threaded CPython is refused: the process-wide state and the send
// path's caches assume the GIL. A build for one stops at configure time
// (cmake/free_threading.cmake); a module built with the GIL and loaded into
// one anyway finds "free-threading" in the interpreter's version text, read
// without touching any object, whose layout differs there.
PyMODINIT_FUNC PyInit_KORVAX(void) {
    static constexpr char kFreeThreaded[] =
        "KORVAX does not support free-threaded CPython builds: use a CPython with the GIL";
#ifdef Py_GIL_DISABLED
    PyErr_SetString(PyExc_ImportError, kFreeThreaded);
    return nullptr;
#else
    if (std::strstr(Py_GetVersion(), "free-threading") != nullptr) {
        PyErr_SetString(PyExc_ImportError, kFreeThreaded);
        return nullptr;
    }
    return PyModuleDef_Init(&korvax::definition);
#endif
}
