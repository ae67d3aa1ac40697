// Imports asked for by a tool that only looks at the module: an editor's
// inference process, a shell's import completer, pydoc documenting it, a
// process pool's child re-running its parent's main module for its
// definitions, a handle arriving in a process by pickle. They get the module
// without the wait on UDP 59188: nothing is bound or printed, and korvaxcfg
// is left as after a discovery that heard nothing.
#pragma once

#include <Python.h>

namespace korvax {

// 1 when a frame of the importing thread belongs to one of those tools'
// functions, in a module that sys.modules holds under that name; 0 when
// none does; -1 with an exception set.
int imported_to_inspect();

}  // namespace korvax
