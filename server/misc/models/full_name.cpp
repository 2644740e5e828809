// The module's full dotted name: its module table entry, the registration,
// and the two things an import under another name (the short name
// callback_model, with the models folder on sys.path) needs for deferring
// to the import of that name: whether the name resolves to this file, found
// out without running any package code, and the import itself.
#include "full_name.h"

#include "py_compat.h"

namespace callback_model {

namespace {

const char kModelsPackage[] = "vel_tarn.server.misc.models";

// The full name as a new str: always the constant's text, whatever the string
// table decoded.
Ref full_name() {
    return Ref::steal(PyUnicode_FromString(kFullModuleName));
}

// obj.<name>, or empty (with nothing pending) when obj has no such
// attribute; empty with an exception set on any other failure.
Ref optional_attr(PyObject *obj, const char *name) {
    Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    }
    return value;
}

// Whether the two paths name one file: 1, 0, or -1 with an exception set.
int same_file(PyObject *a, PyObject *b) {
    const int equal = PyUnicode_Compare(a, b);
    if (equal == 0 || PyErr_Occurred()) {
        return equal == 0 ? 1 : -1;
    }
    Ref path = Ref::steal(PyImport_ImportModule("os.path"));
    Ref same = path ? Ref::steal(PyObject_CallMethod(path.get(), "samefile", "OO", a, b)) : Ref();
    return same ? PyObject_IsTrue(same.get()) : -1;
}

}  // namespace

int full_name_entry(Ref *entry) {
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    Ref key = full_name();
    if (modules == NULL || !key) {
        return -1;
    }
    PyObject *found = NULL;
    const int rc = compat_dict_get_item_ref(modules, key.get(), &found);
    *entry = Ref::steal(found);
    return rc;
}

int full_name_register(PyObject *module) {
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    Ref key = full_name();
    Ref entry = modules != NULL && key ? Ref::steal(compat_dict_setdefault_ref(modules, key.get(), module)) : Ref();
    return entry ? 0 : -1;
}

int full_name_resolves_to(PyObject *spec) {
    Ref origin = optional_attr(spec, "origin");
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    int resolves = 0;
    if (origin && PyUnicode_Check(origin.get()) && modules != NULL &&
        PyDict_GetItemString(modules, kModelsPackage) != NULL) {
        Ref util = Ref::steal(PyImport_ImportModule("importlib.util"));
        Ref found = util ? Ref::steal(PyObject_CallMethod(util.get(), "find_spec", "s", kFullModuleName)) : Ref();
        Ref file = found && found.get() != Py_None ? optional_attr(found.get(), "origin") : Ref();
        resolves = file && PyUnicode_Check(file.get()) ? same_file(origin.get(), file.get()) : 0;
    }
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return -1;
        }
        PyErr_Clear();
        resolves = 0;
    }
    return resolves;
}

// A wait for another thread's import counts only while what it waited for
// is still the entry: an import that failed has left the module table (and
// another may have begun since), and its module object must never be handed
// out, since the interpreter skips the exec of an object whose exec has run.
// The import is then tried again.
Ref full_name_import() {
    Ref key = full_name();
    // A from-list makes the import hand back the module itself.
    Ref fromlist = key ? Ref::steal(PyTuple_Pack(1, key.get())) : Ref();
    for (int attempt = 0; fromlist && attempt < 8; ++attempt) {
        Ref module = Ref::steal(PyImport_ImportModuleLevelObject(key.get(), NULL, NULL, fromlist.get(), 0));
        Ref current;
        if (!module || full_name_entry(&current) < 0) {
            return Ref();
        }
        if (current.get() == module.get()) {
            return module;
        }
    }
    if (fromlist) {
        PyErr_Format(PyExc_ImportError, "import of %s failed in other threads", kFullModuleName);
    }
    return Ref();
}

}  // namespace callback_model
