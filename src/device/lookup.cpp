#include "device/lookup.hpp"

#include "common/constants.hpp"
#include "common/ref.hpp"

namespace korvax {

namespace {

using Found = LookupSite::Found;

// What the type's own look-up finds for `name`: computed afresh when the
// site holds another type or an older tag, then published. `method` gets a
// reference of its own when the answer is Method.
Found consult(LookupSite& site, PyTypeObject* type, PyObject* name, Owned& method) {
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
    site.type = type;
    site.tag = tag;
    site.found = found;
    site.method = method.get();
    site.keys = nullptr;
    site.index = LookupSite::kUnknown;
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

// The name's value among an instance's inline values: where it sits in the
// shared keys, or that it is not among them, is remembered by the site.
Own look_up_inline(LookupSite& site, PyObject** values, PyTypeObject* type, PyObject* name,
                   PyObject*& value) {
    const void* keys = layout::shared_keys(type);
    const Py_ssize_t index = layout::find(keys, name);
    if (keys && matches(site, type)) {
        site.keys = keys;
        site.index = index < 0 ? LookupSite::kAbsent : index;
        site.nkeys = layout::count(keys);
    }
    // Inline values hold only names of the shared keys.
    if (index < 0) return Own::Absent;
    value = values[index];
    return value ? Own::Present : Own::Absent;
}

// The instance's own value for `name` (borrowed), looked up in full where no
// Python code can run, and remembered by the site. Unknown: let the
// interpreter look it up.
Own look_up_own(LookupSite& site, PyObject* obj, PyTypeObject* type, PyObject* name,
                PyObject*& value) {
    PyObject* dict = nullptr;
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        if (!device_state.inline_values) return Own::Unknown;
        if (PyObject** values = layout::values(obj)) {
            return look_up_inline(site, values, type, name, value);
        }
        dict = layout::managed_dict(obj);
    } else {
        dict = instance_dict(obj, type);
    }
    if (!dict) return Own::Absent;
    // Without versions only where the name sits can be remembered, to be
    // checked at the next read; the interpreter looks it up this time.
    if (!kDictVersions) {
        if (device_state.dict_hints && matches(site, type)) {
            site.dict_hint = layout::dict_index(dict, name);
        }
        return Own::Unknown;
    }
    if (!exact_str_keys(dict)) return Own::Unknown;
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

PyObject* get_attr_slow(LookupSite& site, PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    Owned method;
    if (consult(site, type, name, method) == Found::Nothing) {
        PyObject* value = nullptr;
        if (look_up_own(site, obj, type, name, value) == Own::Present) return Py_NewRef(value);
    }
    return PyObject_GetAttr(obj, name);
}

PyObject* get_method_slow(LookupSite& site, PyObject* obj, PyObject* name, bool& unbound) {
    unbound = false;
    PyTypeObject* type = Py_TYPE(obj);
    Owned method;
    const Found found = consult(site, type, name, method);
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

void learn_handle_shape(HandleShape& shape, const LookupSite& sock, const LookupSite& address,
                        PyTypeObject* type) {
    const bool known = matches(sock, type) && address.type == type && address.tag == sock.tag &&
                       sock.found == Found::Nothing && address.found == Found::Nothing &&
                       sock.index >= 0 && address.index >= 0 && sock.keys == address.keys &&
                       (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && device_state.inline_values &&
                       sock.keys == layout::shared_keys(type);
    if (!known) return;
    shape.type = type;
    shape.tag = sock.tag;
    shape.keys = sock.keys;
    shape.sock = sock.index;
    shape.address = address.index;
}

int check_inline_values(PyTypeObject* handle_class, PyObject* first, PyObject* second) {
    const int ok = layout::check(handle_class, first, second, pool.empty_tuple);
    if (ok < 0) return -1;
    device_state.inline_values = ok == 1;
    if (kDictVersions) return 0;
    const int hints = layout::check_dict_hints(first, second, pool.empty_tuple);
    if (hints < 0) return -1;
    device_state.dict_hints = hints == 1;
    return 0;
}

}  // namespace korvax
