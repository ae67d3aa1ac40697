#include "module/inspection.hpp"

#include <string_view>

#include "common/ref.hpp"

namespace korvax {

namespace {

struct Asker {
    std::string_view module;
    std::string_view qualname;
};

// Each one a tool's function that imports a module to read it or to rebuild
// what it was sent. A script's own import never runs inside one; the main
// script run again by multiprocessing does, but only to define its functions.
constexpr Asker askers[] = {
    {"jedi.inference.compiled.access", "load_module"},  // jedi's inference process
    {"IPython.core.completerlib", "try_import"},        // Tab after `import`/`from`
    {"pydoc", "safeimport"},                            // pydoc KORVAX, help("KORVAX")
    // A spawn or forkserver child runs the parent's main module again, under
    // the name __mp_main__, only to find the functions it was sent.
    {"multiprocessing.spawn", "_fixup_main_from_path"},
    {"multiprocessing.spawn", "_fixup_main_from_name"},
    {"korvax_kit.pickling", "rebuild_handle"},  // a pickled handle arriving
};

bool equals(PyObject* text, std::string_view expected) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (!utf8) {
        PyErr_Clear();  // not text, or not encodable: no name of ours
        return false;
    }
    return std::string_view(utf8, static_cast<size_t>(size)) == expected;
}

// The name the frame's module is known by: its spec's name (pydoc run with
// -m is __main__ by __name__), and only while sys.modules holds that very
// module under its __name__. nullptr when there is none.
Owned loaded_module_name(PyFrameObject* frame) {
    Owned globals{PyFrame_GetGlobals(frame)};
    if (!globals || !PyDict_Check(globals.get())) return Owned{};
    PyObject* name = PyDict_GetItemString(globals, "__name__");  // borrowed
    if (!name || !PyUnicode_Check(name)) return Owned{};
    Owned module{PyImport_GetModule(name)};
    if (!module) {
        PyErr_Clear();
        return Owned{};
    }
    if (!PyModule_Check(module.get()) || PyModule_GetDict(module) != globals.get()) {
        return Owned{};
    }
    PyObject* spec = PyDict_GetItemString(globals, "__spec__");  // borrowed
    if (spec && spec != Py_None) {
        Owned spec_name{PyObject_GetAttrString(spec, "name")};
        if (spec_name && PyUnicode_Check(spec_name.get())) return spec_name;
        PyErr_Clear();
    }
    return Owned::ref(name);
}

bool asks(PyFrameObject* frame) {
    Owned code{reinterpret_cast<PyObject*>(PyFrame_GetCode(frame))};
    Owned qualname{PyObject_GetAttrString(code, "co_qualname")};
    if (!qualname) {
        PyErr_Clear();
        return false;
    }
    Owned module;
    bool looked = false;
    for (const Asker& asker : askers) {
        if (!equals(qualname, asker.qualname)) continue;
        if (!looked) {
            module = loaded_module_name(frame);
            looked = true;
        }
        if (module && equals(module, asker.module)) return true;
    }
    return false;
}

}  // namespace

int imported_to_inspect() {
    // The current frame is borrowed; each one further back is a new reference.
    Owned frame = Owned::ref(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    while (frame) {
        auto* f = reinterpret_cast<PyFrameObject*>(frame.get());
        if (asks(f)) return 1;
        frame.reset(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace korvax
