// Module globals read as Python code reads them, at the moment of use.
#pragma once

#include <Python.h>

#include "common/ref.hpp"

namespace korvax {

// A module global by name, falling back to the builtins, as Python code
// reads a global: NameError "name '...' is not defined" when neither has it.
Owned lookup_global(Borrowed globals, Borrowed name);

// `module.attr` where `module` is a global read at this moment (socket.AF_INET).
Owned global_attr(Borrowed globals, Borrowed module_name, Borrowed attr);

}  // namespace korvax
