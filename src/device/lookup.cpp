#include "device/lookup.hpp"

namespace korvax {

namespace {

using Found = LookupSite::Found;

// What the type's own look-up finds for `name`, recorded under its tag.
void refill(LookupSite& site, PyTypeObject* type, PyObject* name) {
    site.type = nullptr;  // unusable until filled again
    if (type->tp_getattro != PyObject_GenericGetAttr || !PyUnstable_Type_AssignVersionTag(type)) {
        return;
    }
    unsigned int tag = type->tp_version_tag;
    PyObject* descr = _PyType_Lookup(type, name);  // borrowed, never raises
    Found found = Found::Generic;
    if (!descr) {
        found = has_instance_dict(type) ? Found::Nothing : Found::Generic;
    } else if (PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR) &&
               Py_TYPE(descr)->tp_descr_set == nullptr) {
        found = Found::Method;
    }
    if (tag == 0 || type->tp_version_tag != tag) return;
    Py_XSETREF(site.method, Py_XNewRef(found == Found::Method ? descr : nullptr));
    site.found = found;
    site.tag = tag;
    site.type = type;
}

// The site for obj's type, refilled when the type is new or has changed.
Found consult(LookupSite& site, PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (site.type != type || site.tag != type->tp_version_tag) refill(site, type, name);
    return site.type == type ? site.found : Found::Generic;
}

// The instance's own value for `name` (borrowed); null, with or without an
// exception, when it has none.
PyObject* instance_value(LookupSite& site, PyObject* obj, PyObject* name) {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    PyObject* dict = slot ? *slot : nullptr;
    if (!dict) return nullptr;
    const std::uint64_t version = dict_version(dict);
    if (kDictVersions && dict == site.dict && version == site.dict_version) return site.value;
    PyObject* value = PyDict_GetItemWithError(dict, name);
    // Kept only if the look-up itself left the dict as it was.
    if (value && kDictVersions && dict_version(dict) == version) {
        site.dict = dict;
        site.dict_version = version;
        site.value = value;
    }
    return value;
}

}  // namespace

PyObject* get_attr_slow(LookupSite& site, PyObject* obj, PyObject* name) {
    if (consult(site, obj, name) == Found::Nothing) {
        PyObject* value = instance_value(site, obj, name);
        if (value) return Py_NewRef(value);
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GetAttr(obj, name);
}

PyObject* get_method_slow(LookupSite& site, PyObject* obj, PyObject* name, bool& unbound) {
    unbound = false;
    Found found = consult(site, obj, name);
    if (found == Found::Generic) return PyObject_GetAttr(obj, name);
    // Taken before anything can run Python code that might refill the site.
    PyObject* method = Py_XNewRef(site.method);
    if (has_instance_dict(Py_TYPE(obj))) {
        PyObject* value = instance_value(site, obj, name);
        if (value || PyErr_Occurred()) {
            Py_XDECREF(method);
            return Py_XNewRef(value);
        }
    }
    if (found == Found::Nothing) return PyObject_GetAttr(obj, name);
    unbound = true;
    return method;
}

}  // namespace korvax
