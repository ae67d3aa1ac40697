// A handle pickles as what it is, an address and an ID: copyreg gets a
// reducer for class korvax, so a process pool's pickler sends the worker a
// handle it can rebuild without a discovery, and `pickle.dumps` works too.
// The class itself gets no names for it.
#pragma once

#include <Python.h>

namespace korvax {

// copyreg.pickle(cls, reducer); the reducer hands each handle to
// korvax_kit.pickling.reduce_handle, imported at the first pickle.
int register_reducer(PyObject* cls);

}  // namespace korvax
