#include "common/globals.hpp"

#include "common/constants.hpp"

namespace korvax {

Owned lookup_global(Borrowed globals, Borrowed name) {
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (found) return Owned::ref(found);
    if (PyErr_Occurred()) return Owned{};
    Owned builtin{PyObject_GetAttr(pool.builtins, name)};
    if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    }
    return builtin;
}

Owned global_attr(Borrowed globals, Borrowed module_name, Borrowed attr) {
    Owned module = lookup_global(globals, module_name);
    if (!module) return module;
    return Owned{PyObject_GetAttr(module, attr)};
}

}  // namespace korvax
