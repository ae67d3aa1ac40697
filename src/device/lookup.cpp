#include "device/lookup.hpp"

#include "common/ref.hpp"

namespace korvax {

namespace {

using Found = LookupSite::Found;

// What the type's own look-up finds for `name`: computed afresh when the
// site holds another type or an older tag, then published. `method` gets a
// reference of its own when the answer is Method. What the site held before
// goes to `replaced`, for the caller to release once its own look-up is
// complete: a release can run any Python code, which may use this site.
Found consult(LookupSite& site, PyTypeObject* type, PyObject* name, Owned& method,
              Owned& replaced) {
    if (matches(site, type)) {
        if (site.found == Found::Method) method = Owned::ref(site.method);
        return site.found;
    }
    if (type->tp_getattro != PyObject_GenericGetAttr || !PyUnstable_Type_AssignVersionTag(type)) {
        return Found::Generic;
    }
    const unsigned int tag = type->tp_version_tag;
    PyObject* descr = _PyType_Lookup(type, name);  // borrowed, never raises
    Found found = Found::Generic;
    if (!descr) {
        found = has_instance_dict(type) ? Found::Nothing : Found::Generic;
    } else if (PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR) &&
               Py_TYPE(descr)->tp_descr_set == nullptr) {
        found = Found::Method;
        method = Owned::ref(descr);
    }
    if (tag == 0 || type->tp_version_tag != tag) return found;
    replaced.reset(site.method);
    site.type = type;
    site.tag = tag;
    site.found = found;
    site.method = Py_XNewRef(method.get());
    site.keys = nullptr;
    site.index = -1;
    return found;
}

// True when every key of `dict` is an exact str: then a look-up in it
// compares strings only and runs no Python code.
bool exact_str_keys(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// The instance's own value for `name` (borrowed), looked up in full where no
// Python code can run, and remembered by the site. Unknown: let the
// interpreter look it up.
Own look_up_own(LookupSite& site, PyObject* obj, PyTypeObject* type, PyObject* name,
                PyObject*& value) {
    PyObject* dict = nullptr;
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        if (!state.inline_values) return Own::Unknown;
        if (PyObject** values = layout::values(obj)) {
            const void* keys = layout::shared_keys(type);
            const Py_ssize_t index = layout::find(keys, name);
            // Inline values hold only names of the shared keys.
            if (index < 0) return Own::Absent;
            if (matches(site, type)) {
                site.keys = keys;
                site.index = index;
            }
            value = values[index];
            return value ? Own::Present : Own::Absent;
        }
        dict = layout::managed_dict(obj);
    } else {
        dict = instance_dict(obj, type);
    }
    if (!dict) return Own::Absent;
    // Without versions nothing could be remembered: the interpreter's own
    // look-up is as cheap as ours.
    if (!kDictVersions || !exact_str_keys(dict)) return Own::Unknown;
    value = PyDict_GetItemWithError(dict, name);  // compares exact str only
    if (!value && PyErr_Occurred()) {
        PyErr_Clear();  // the interpreter's own look-up decides, and raises
        return Own::Unknown;
    }
    site.dict = dict;
    site.dict_version = dict_version(dict);
    site.value = value;
    return value ? Own::Present : Own::Absent;
}

}  // namespace

// In both, `replaced` is declared first so that it is released last, after
// the result has its own reference.
PyObject* get_attr_slow(LookupSite& site, PyObject* obj, PyObject* name) {
    Owned replaced;
    PyTypeObject* type = Py_TYPE(obj);
    Owned method;
    if (consult(site, type, name, method, replaced) == Found::Nothing) {
        PyObject* value = nullptr;
        if (look_up_own(site, obj, type, name, value) == Own::Present) return Py_NewRef(value);
    }
    return PyObject_GetAttr(obj, name);
}

PyObject* get_method_slow(LookupSite& site, PyObject* obj, PyObject* name, bool& unbound) {
    Owned replaced;
    unbound = false;
    PyTypeObject* type = Py_TYPE(obj);
    Owned method;
    const Found found = consult(site, type, name, method, replaced);
    if (found == Found::Generic) return PyObject_GetAttr(obj, name);
    if (has_instance_dict(type)) {
        PyObject* value = nullptr;
        const Own own = look_up_own(site, obj, type, name, value);
        if (own == Own::Present) return Py_NewRef(value);
        if (own == Own::Unknown) return PyObject_GetAttr(obj, name);
    }
    if (found == Found::Nothing) return PyObject_GetAttr(obj, name);
    unbound = true;
    return method.release();
}

int check_inline_values(PyTypeObject* handle_class, PyObject* first, PyObject* second) {
    const int ok = layout::check(handle_class, first, second, state.pool.empty_tuple);
    if (ok < 0) return -1;
    state.inline_values = ok == 1;
    return 0;
}

}  // namespace korvax
