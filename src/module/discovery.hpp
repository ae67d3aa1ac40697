// The body of class korvaxcfg: wait once for the box's announcement on UDP
// 59188, print what it says, and leave every value computed on the way in
// the class namespace.
#pragma once

#include <Python.h>

#include <source_location>

namespace korvax {

// Runs with `ns` as the class namespace and `globals` as the module dict
// (socket and json are read from there at the moment of use). Returns 0 when
// the discovery completed, whatever it found; -1 with an exception set and
// `where` at the failing statement when the exception must fail the import.
// `unheard` (an import by a tool that only looks, see inspection.hpp): the
// socket is made and closed and server_address stored, as after a wait
// that heard nothing, but nothing is bound, printed or received.
int run_discovery(PyObject* ns, PyObject* globals, std::source_location& where, bool unheard);

}  // namespace korvax
