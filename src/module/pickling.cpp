#include "module/pickling.hpp"

#include "common/call.hpp"
#include "common/ref.hpp"

namespace korvax {

namespace {

// What to keep and what to leave is decided in Python, where the rebuilding
// half lives too; importing it only when a handle is pickled keeps it off
// the import.
PyObject* reduce(PyObject* /*self*/, PyObject* handle) {
    Owned kit{PyImport_ImportModule("korvax_kit.pickling")};
    if (!kit) return nullptr;
    Owned reduce_handle{PyObject_GetAttrString(kit, "reduce_handle")};
    if (!reduce_handle) return nullptr;
    return call(reduce_handle, {handle}).release();
}

PyMethodDef reduce_def = {"reduce_korvax", reduce, METH_O, nullptr};

}  // namespace

int register_reducer(PyObject* cls) {
    // Through the import machinery itself, as json and socket are: a
    // replaced builtins.__import__ does not see it.
    Owned name{PyUnicode_FromString("copyreg")};
    if (!name) return -1;
    Owned copyreg{PyImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0)};
    if (!copyreg) return -1;
    Owned pickle{PyObject_GetAttrString(copyreg, "pickle")};
    if (!pickle) return -1;
    Owned reducer{PyCFunction_New(&reduce_def, nullptr)};
    if (!reducer) return -1;
    return call(pickle, {cls, reducer.get()}) ? 0 : -1;
}

}  // namespace korvax
