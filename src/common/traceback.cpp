#include "common/traceback.hpp"

#include <frameobject.h>

#include "common/ref.hpp"

namespace korvax {

void add_traceback_entry(PyObject*& code_cache, const char* funcname, const char* filename,
                         int line, PyObject* globals) {
    PyObject* raised = PyErr_GetRaisedException();
    if (!raised) return;  // nothing to add an entry to
    if (!code_cache) {
        code_cache = reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, funcname, line));
    }
    Owned frame;
    if (code_cache) {
        frame.reset(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code_cache), globals, nullptr)));
    }
    if (!frame) {
        PyErr_Clear();
        PyErr_SetRaisedException(raised);
        return;
    }
    // PyTraceBack_Here puts a MemoryError in the exception's place when it
    // cannot allocate the entry; the caller gets its own exception instead.
    PyErr_SetRaisedException(Py_NewRef(raised));
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) < 0) {
        PyErr_Clear();
        PyErr_SetRaisedException(raised);
        return;
    }
    Py_DECREF(raised);
}

}  // namespace korvax
