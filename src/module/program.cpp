#include "module/program.hpp"

#include "common/constants.hpp"
#include "common/ref.hpp"
#include "device/function.hpp"
#include "device/lookup.hpp"
#include "device/table.hpp"
#include "module/discovery.hpp"
#include "module/inspection.hpp"
#include "module/pickling.hpp"
#include "module/state.hpp"

namespace korvax {

namespace {

// A module that sys.modules holds and that has finished initialising is
// taken from there; anything else goes through the import machinery. None in
// sys.modules blocks an import: the machinery raises for it, as `import` does.
Owned import_module(PyObject* name, PyObject* globals) {
    Owned found{PyImport_GetModule(name)};
    if (found && found.get() != Py_None) {
        bool initialising = true;
        Owned spec{PyObject_GetAttr(found, pool.id.__spec__)};
        if (spec) {
            Owned flag{PyObject_GetAttr(spec, pool.id._initializing)};
            initialising = flag && PyObject_IsTrue(flag) != 0;
        }
        PyErr_Clear();  // a module without __spec__ or _initializing is a finished one
        if (!spec || !initialising) return found;
    } else if (PyErr_Occurred()) {
        return found;
    }
    return Owned{PyImport_ImportModuleLevelObject(name, globals, nullptr, nullptr, 0)};
}

// type(name, (), namespace), as a class statement without bases makes it.
Owned make_class(PyObject* name, PyObject* ns) {
    PyObject* args[] = {name, pool.empty_tuple, ns};
    return Owned{PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, nullptr)};
}

Owned class_namespace(PyObject* qualname) {
    Owned ns{PyDict_New()};
    if (!ns) return ns;
    if (PyDict_SetItem(ns, pool.id.__module__, pool.id.KORVAX) < 0 ||
        PyDict_SetItem(ns, pool.id.__qualname__, qualname) < 0) {
        return Owned{};
    }
    return ns;
}

}  // namespace

int run_module_program(PyObject* module, std::source_location& where) {
    PyObject* dict = PyModule_GetDict(module);
    const auto& n = pool.id;

    for (PyObject* name : {n.json, n.socket}) {
        Owned imported = import_module(name, dict);
        if (!imported || PyDict_SetItem(dict, name, imported) < 0) return failed_at(where);
    }

    // The class exists only if the discovery completes.
    Owned cfg_ns = class_namespace(n.korvaxcfg);
    if (!cfg_ns) return failed_at(where);
    int inspected = imported_to_inspect();
    if (inspected < 0) return failed_at(where);
    if (run_discovery(cfg_ns, dict, where, inspected != 0) < 0) return -1;
    Owned cfg = make_class(n.korvaxcfg, cfg_ns);
    if (!cfg || PyDict_SetItem(dict, n.korvaxcfg, cfg) < 0) return failed_at(where);

    Owned ns = class_namespace(n.korvax);
    if (!ns) return failed_at(where);
    for (FunctionConsts& fc : function_table) {
        Owned function{new_function(fc, n.KORVAX, dict)};
        if (!function || PyDict_SetItem(ns, fc.name, function) < 0) return failed_at(where);
    }
    Owned cls = make_class(n.korvax, ns);
    if (!cls || PyDict_SetItem(dict, n.korvax, cls) < 0) return failed_at(where);
    // Before any handle exists: the probe instance gives the class's shared
    // keys the constructor's first two names, in its order.
    if (check_inline_values(reinterpret_cast<PyTypeObject*>(cls.get()), n.IP, n.UUID) < 0) {
        return failed_at(where);
    }

    if (register_reducer(cls) < 0) return failed_at(where);

    Owned test{PyDict_New()};
    if (!test || PyDict_SetItem(dict, n.__test__, test) < 0) return failed_at(where);
    return 0;
}

}  // namespace korvax
