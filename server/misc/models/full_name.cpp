// The module's full dotted name: its module table entry, the registration,
// and the two things an import under another name (the short name
// callback_model, with the models folder on sys.path) needs for deferring
// to the import of that name: whether the name resolves to this file, found
// out without running any package code, and the import itself.
#include "full_name.h"

#include <initializer_list>
#include <utility>

#include "py_compat.h"

namespace callback_model {

namespace {

const char kModelsPackage[] = "vel_tarn.server.misc.models";

// The full name as a new str: always the constant's text, whatever the string
// table decoded.
Ref full_name() {
    return Ref::steal(PyUnicode_FromString(kFullModuleName));
}

// The import system's own module (importlib's bootstrap, as the interpreter
// installed it), or empty with an exception set.
Ref import_system() {
    Ref name = Ref::steal(PyUnicode_FromString("_frozen_importlib"));
    Ref module = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();
    if (!module && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "the import system's module locks are not available");
    }
    return module;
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

void module_table_take_back(PyObject *module) {
    PendingError keep;
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    for (const char *name : {kFullModuleName, kShortModuleName}) {
        Ref key = Ref::steal(PyUnicode_FromString(name));
        PyObject *found = NULL;
        const int rc = key && modules != NULL ? compat_dict_get_item_ref(modules, key.get(), &found) : -1;
        Ref entry = Ref::steal(found);
        if (rc > 0 && entry.get() == module) {
            (void)PyDict_DelItem(modules, key.get());
        }
        PyErr_Clear();
    }
}

Ref full_name_lock() {
    Ref bootstrap = import_system();
    Ref key = bootstrap ? full_name() : Ref();
    // What the import system's deadlock detection raises: a cycle of imports
    // between threads, which the import system ends by going on unlocked.
    Ref deadlock = key ? Ref::steal(PyObject_GetAttrString(bootstrap.get(), "_DeadlockError")) : Ref();
    Ref lock = deadlock ? Ref::steal(PyObject_CallMethod(bootstrap.get(), "_get_module_lock", "O", key.get()))
                        : Ref();
    Ref held = lock ? Ref::steal(PyObject_CallMethod(lock.get(), "acquire", NULL)) : Ref();
    if (!held) {
        lock.reset();
        if (deadlock && PyErr_ExceptionMatches(deadlock.get())) {
            PyErr_Clear();
        }
    }
    return lock;
}

int full_name_unlock(Ref lock) {
    SavedError earlier = compat_save_error();
    Ref done = lock ? Ref::steal(PyObject_CallMethod(lock.get(), "release", NULL)) : Ref();
    compat_chain_error(&earlier);
    return PyErr_Occurred() ? -1 : 0;
}

int full_name_wait() {
    Ref lock = full_name_lock();
    return PyErr_Occurred() ? -1 : full_name_unlock(std::move(lock));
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

// The entry is read while holding the name's lock, which whoever runs the
// body holds (the import of the full name, or an exec outside it) until it
// has ended: so a thread waits here, as in the import system, and never
// takes an unfinished entry (not even one without a module spec, whose
// import the import system cannot tell is still running).  In an import
// cycle between threads it goes on without the lock, as the import system
// does, and takes the module partial.  Without an entry it imports the
// name, then reads the entry again: an import that failed has left the
// module table (and another may have begun since), and its module object
// must never be handed out, since the interpreter skips the exec of an
// object whose exec has run.
Ref full_name_import() {
    Ref key = full_name();
    // A from-list makes the import hand back the module itself.
    Ref fromlist = key ? Ref::steal(PyTuple_Pack(1, key.get())) : Ref();
    Ref module;
    for (int attempt = 0; fromlist && !module && !PyErr_Occurred() && attempt < 8; ++attempt) {
        Ref lock = full_name_lock();
        Ref entry;
        int found = PyErr_Occurred() ? -1 : full_name_entry(&entry);
        found = full_name_unlock(std::move(lock)) < 0 ? -1 : found;
        if (found > 0) {
            module = std::move(entry);
        } else if (found == 0) {
            // Imported; its entry is read again, under the lock.
            Ref imported = Ref::steal(PyImport_ImportModuleLevelObject(key.get(), NULL, NULL, fromlist.get(), 0));
        }
    }
    if (!module && !PyErr_Occurred()) {
        PyErr_Format(PyExc_ImportError, "import of %s failed in other threads", kFullModuleName);
    }
    return module;
}

}  // namespace callback_model
