#include "device/function.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "common/inline.hpp"
#include "common/ref.hpp"
#include "common/traceback.hpp"
#include "device/binding.hpp"
#include "device/state.hpp"
#include "device/transport.hpp"

namespace korvax {

namespace {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionConsts* fc;  // lives in the pool, for the life of the process
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* code;
    PyObject* globals;
    PyObject* weakrefs;  // weak references to this function, as Python functions allow
};

Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

// What a function runs once bound: the constructor or a command.
using Run = int (*)(const FunctionConsts& fc, PyObject* globals, PyObject* const* values);

KORVAX_ALWAYS_INLINE int run_constructor(const FunctionConsts& /*fc*/, PyObject* globals,
                                         PyObject* const* values) {
    return construct(globals, values);
}

KORVAX_ALWAYS_INLINE int run_a_command(const FunctionConsts& fc, PyObject* /*globals*/,
                                       PyObject* const* values) {
    return run_command(fc, values);
}

// A sink may call the handle again from its sendto. Every call made while
// another is running counts against the interpreter's recursion limit, so
// any depth of nesting ends in success or RecursionError, never a C stack
// overflow (a command's frame is small: device/message.hpp); the outermost
// call (almost every call) skips the guard.
template <Run run>
KORVAX_ALWAYS_INLINE int nested_run(const FunctionConsts& fc, PyObject* globals,
                                    PyObject* const* values) {
    // Counted up and down on both paths: calls on other threads (while a
    // send has released the interpreter lock) may end in any order.
    if (device_state.running == 0) {
        ++device_state.running;
        const int rc = run(fc, globals, values);
        --device_state.running;
        return rc;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) return -1;
    ++device_state.running;
    const int rc = run(fc, globals, values);
    --device_state.running;
    Py_LeaveRecursiveCall();
    return rc;
}

// bind -> run (render, build, send) -> None; every failure gets our entry.
// `globals` is the module dict, the function's globals.
template <Run run>
KORVAX_ALWAYS_INLINE PyObject* enter(FunctionConsts& fc, PyObject* globals, PyObject* const* args,
                                     size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // A positional call with the right count binds to the argument vector
    // as it is.
    PyObject* bound[kMaxParams];
    PyObject* const* values = args;
    int rc = 0;
    if (kwnames || nargs != fc.nparams) {
        rc = bind_arguments(fc, args, nargs, kwnames, bound);
        values = bound;
    }
    if (rc == 0) rc = nested_run<run>(fc, globals, values);
    if (rc < 0) {
        add_traceback_entry(fc.traceback_code, fc.traceback_name, fc.row->file, fc.row->line,
                            globals);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The constructor's entry: an instance of the type below.
PyObject* call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* f = as_function(self);
    return enter<run_constructor>(*f->fc, f->globals, args, nargsf, kwnames);
}

// A command's entry, installed as the vectorcall of its Python function:
// the row is known here, so a call looks nothing up.
template <std::size_t I>
PyObject* command_entry(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return enter<run_a_command>(pool.functions[I], PyFunction_GET_GLOBALS(self), args, nargsf,
                                kwnames);
}

template <std::size_t... I>
constexpr std::array<vectorcallfunc, sizeof...(I)> command_entries(
    std::index_sequence<I...> /*rows*/) {
    return {command_entry<I>...};
}

constexpr auto kCommandEntries =
    command_entries(std::make_index_sequence<static_cast<std::size_t>(kFunctionCount)>());

PyObject* descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    return 0;
}

int clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->code);
    Py_CLEAR(f->globals);
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* get_none(PyObject* /*self*/, void* /*closure*/) { Py_RETURN_NONE; }

// Pickled and copied by reference, as the interpreter's builtin functions
// are: the qualified name is found again on the module ("korvax.S_Mouse").
PyObject* reduce(PyObject* self, PyObject* /*unused*/) {
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__name__", Py_T_OBJECT_EX, offsetof(Function, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(Function, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(Function, doc), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(Function, code), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_members, members},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    .name = "KORVAX.function",
    .basicsize = sizeof(Function),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = slots,
};

}  // namespace

int make_function_type() {
    if (device_state.function_type) return 0;
    device_state.function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (device_state.function_type) return 0;
    // CPython 3.12 can fail an allocation for a type with a weak list
    // without raising; it is the allocation that failed.
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return -1;
}

namespace {

// The constructor stays an instance of the module's own type: from 3.13 on
// the interpreter specialises a class call whose __init__ is a Python
// function by running that function's code itself, bypassing its vectorcall.
PyObject* new_constructor(FunctionConsts& fc, PyObject* module_name, PyObject* globals) {
    Function* f = PyObject_GC_New(Function, device_state.function_type);
    if (!f) return nullptr;
    f->vectorcall = call;
    f->fc = &fc;
    f->name = Py_NewRef(fc.name);
    f->qualname = Py_NewRef(fc.qualname);
    f->module = Py_NewRef(module_name);
    f->doc = Py_NewRef(fc.doc);
    f->code = Py_NewRef(fc.code);
    f->globals = Py_NewRef(globals);
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

// A command is a Python function of its introspection code whose
// vectorcall is the command's entry. Setting the vectorcall also clears the
// function's version, so the interpreter never inlines a call to it.
PyObject* new_command(FunctionConsts& fc, PyObject* module_name, PyObject* globals) {
    const auto index = static_cast<std::size_t>(&fc - pool.functions);
    Owned f{PyFunction_NewWithQualName(fc.code, globals, fc.qualname)};
    if (!f) return nullptr;
    if (PyObject_SetAttr(f, pool.id.__module__, module_name) < 0 ||
        PyObject_SetAttr(f, pool.id.__doc__, fc.doc) < 0) {
        return nullptr;
    }
    PyFunction_SetVectorcall(reinterpret_cast<PyFunctionObject*>(f.get()), kCommandEntries[index]);
    return f.release();
}

}  // namespace

PyObject* new_function(FunctionConsts& fc, PyObject* module_name, PyObject* globals) {
    return fc.row->kind == Kind::Constructor ? new_constructor(fc, module_name, globals)
                                             : new_command(fc, module_name, globals);
}

}  // namespace korvax
