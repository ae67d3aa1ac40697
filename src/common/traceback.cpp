#include "common/traceback.hpp"

#include <frameobject.h>

#include "common/ref.hpp"

namespace korvax {

void add_traceback_entry(PyObject*& code_cache, const char* funcname, const char* filename,
                         int line, PyObject* globals) {
    PyObject* raised = PyErr_GetRaisedException();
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
    PyErr_SetRaisedException(raised);
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace korvax
