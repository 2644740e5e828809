// The callback_model extension module: its definition and entry point, the
// create and exec slots, and the module body that defines
// VelTarnCallbackModel.
//
// The lifecycle, per runtime (Py_Initialize to Py_FinalizeEx).  What the
// module keeps of a runtime is one record (runtime.h), which every import
// finds through the runtime's own mark.  Each slot first classifies
// (create_case, exec_case: one enum, from the record, the calling thread
// and, for create, the module table's entry under the full name), then acts
// (one switch).  Only the transitions of runtime.cpp write the record's
// lifecycle fields (runtime.h); the body writes only its own state.
//
// The record's states, and the events that move it on:
//   unpinned   made by the runtime's first import.  The first create or exec
//              pins the calling interpreter, which is to release the record
//              when it ends (check_single_interpreter)       -> idle
//   idle       no module.  An exec claims the body (runtime_claim), to run
//              it on its module M                             -> executing
//              The pinned interpreter ends                    -> released
//   executing  thread T runs the body on M.  It succeeds      -> ready
//              It fails: M is let go, its entries under both
//              names taken back                               -> idle
//   ready      M is initialised, and held.  The pinned interpreter ends
//              (runtime_release)                              -> released
//   released   nothing held.  Final, and unreachable: the main interpreter
//              took the runtime's mark along, and a sub-interpreter's end
//              leaves every other interpreter refused by the pin.
// The pinned interpreter ends with T parked inside the body: the record
// stays executing for good.  A runtime that ends takes its mark along; the
// next runtime's first import makes a record of its own, and the old one is
// neither read again nor freed.
//
// create (module spec S), the first case that matches.  For a module spec of
// another name (the short name), an import of the full name or an exec under
// way in another thread is waited out first, as that name's import would.
//   another interpreter is pinned            Failed   ImportError "Interpreter change detected ..."
//   (or the wait, or reading S's name, fails)         (or that failure)
//   ready                                    Ready    hand out M
//   executing, T is this thread              Own      hand out M unfinished (the body's own imports)
//   the full name's entry is this module (by
//   its definition); or S names another
//   module, the full name has no entry, and
//   it resolves to S's file (full_name.h)    Defer    the full name's module, its entry read under
//                                                     the import system's lock of that name (so a body
//                                                     running in another thread is waited for), the
//                                                     name imported first if it has none; if that is
//                                                     not this module, as Build
//   otherwise                                Build    a new module object named by S
// exec (module object X), the first case that matches, decided (and the
// body run) under the import system's lock of the full name, which the
// import of that name holds already; the ready M needs no lock (the record
// no longer changes), and is told without it:
//   another interpreter is pinned            Failed   (so does a failed wait for the lock)
//   idle, and this thread takes the claim    Run      the body on X, then ready, or idle and the error
//   ready, X is M                            Ready    nothing runs; X's __spec__ goes back to M's own
//                                                     where an import under another name replaced it
//   executing, X is M                        Partial  0: X unfinished.  In T, the body's own imports
//                                                     (X's __spec__ put back at once); elsewhere, a
//                                                     thread that met T in an import cycle, as for a
//                                                     plain module
//   otherwise (ready or executing)           Refused  RuntimeError "... Re-initialisation is not supported."
//
// Why no thread meets a dangling or stale record: M is held from the claim
// until the release, and the release runs only in the step that clears the
// pinned interpreter, when no other thread runs in it any more; so whoever
// reads M in the ready state takes its own reference first.  An import acts
// on the record its runtime's mark holds, never on one it read before a
// check.  No thread waits on anything of the module's own: every wait is on
// the import system's lock of the full name, which answers to Ctrl-C and to
// its deadlock detection.  In a cycle between threads the thread that finds
// the cycle goes on without the lock, as in the import system; the lock
// stays with a thread that waits, directly or not, for that one, so no
// third thread takes it before the body has ended.  Otherwise the body runs
// under that lock, so a thread that waits for it meets the module finished.
// Two threads that build an object each (an import under the short name
// that finds nothing under way and the models package not loaded, while
// another thread's import of the full name starts before its exec) end with
// one refused.  And the module
// never runs code a plain module would not: the packages above it are
// imported only by an import of the full name itself.
#include <atomic>
#include <utility>

#include "calls.h"
#include "full_name.h"
#include "module_state.h"
#include "name_import.h"
#include "py_compat.h"
#include "ref.h"
#include "runtime.h"

namespace callback_model {

namespace {

PyObject *module_create(PyObject *spec, PyModuleDef *);
int module_exec(PyObject *module);

PyMethodDef callback_model_methods[] = {
    {NULL, NULL, 0, NULL},  // sentinel: the module exports no functions
};

PyModuleDef_Slot callback_model_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    CALLBACK_MODEL_COMPAT_GIL_SLOT
    {0, NULL},
};

PyModuleDef callback_model_definition = {
    PyModuleDef_HEAD_INIT,
    kShortModuleName,        // m_name
    NULL,                    // m_doc: the module's __doc__ is None
    0,                       // m_size: all state is process-wide
    callback_model_methods,  // m_methods
    callback_model_slots,    // m_slots
    NULL,                    // m_traverse
    NULL,                    // m_clear
    NULL,                    // m_free
};

// --- create ---------------------------------------------------------------------

// Whether obj is a module object of this module: one that its create made
// (the interpreter gives each its definition), not another copy's.
bool is_this_module(PyObject *obj) {
    return obj != NULL && PyModule_Check(obj) && PyModule_GetDef(obj) == &callback_model_definition;
}

// Copies the module spec's <attribute> into dict[key].  A missing attribute
// is skipped; so is None when skip_none is set.
int module_copy_spec_attr(PyObject *spec, PyObject *dict, const char *attribute, const char *key,
                          bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(dict, key, value.get());
}

// A new module object named by spec, with the spec's attributes copied in.
Ref module_new(PyObject *spec) {
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    Ref module = name ? Ref::steal(PyModule_NewObject(name.get())) : Ref();
    PyObject *dict = module ? PyModule_GetDict(module.get()) : NULL;  // borrowed
    if (dict == NULL ||
        module_copy_spec_attr(spec, dict, "loader", "__loader__", false) < 0 ||
        module_copy_spec_attr(spec, dict, "origin", "__file__", false) < 0 ||
        module_copy_spec_attr(spec, dict, "parent", "__package__", false) < 0 ||
        module_copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", true) < 0) {
        module.reset();
    }
    return module;
}

// A module object that create hands out again (initialised, or on its way).
// The interpreter resets the per-module state pointer of whatever create
// returns without freeing it, and allocates a new one at the next exec: the
// one from the earlier exec is freed here, or each import after a removal
// from sys.modules would leak it.
Ref module_reused(Ref module) {
    if (module && PyModule_Check(module.get())) {
        compat_free_state_of_reused_module(module.get());
    }
    return module;
}

// Whether the module spec names another module than the full name (the
// short name, say): 1, 0, or -1 with an exception set.
int module_spec_names_another(PyObject *spec) {
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return -1;
    }
    return !PyUnicode_Check(name.get()) || PyUnicode_CompareWithASCIIString(name.get(), kFullModuleName) != 0;
}

// Whether create defers to the import of the full name: 1, 0, or -1 with an
// exception set.  The table's entry is looked up once; the name is resolved
// only for a module spec of another name when there is none.
int module_create_defers(PyObject *spec, bool another) {
    Ref entry;
    const int found = full_name_entry(&entry);
    return found > 0 ? is_this_module(entry.get()) : found < 0 ? -1 : another ? full_name_resolves_to(spec) : 0;
}

enum class Create { Failed, Ready, Own, Defer, Build };

// An import under another name first waits out an import of the full name
// (or an exec) that another thread has under way, as an import of the full
// name would: that import's module is then ready, or its entry there.
Create create_case(Runtime *rt, PyObject *spec) {
    const int another = check_single_interpreter(rt) < 0 ? -1 : module_spec_names_another(spec);
    const bool here = rt->ready.load() || rt->exec_thread.load() == compat_thread_id();
    Create found = Create::Failed;
    if (another < 0 || (another > 0 && !here && full_name_wait() < 0)) {
        found = Create::Failed;
    } else if (rt->ready.load()) {
        found = Create::Ready;
    } else if (rt->exec_thread.load() == compat_thread_id()) {
        found = Create::Own;
    } else {
        const int defers = module_create_defers(spec, another > 0);
        found = defers < 0 ? Create::Failed : defers > 0 ? Create::Defer : Create::Build;
    }
    return found;
}

// The create slot (the table at the top of this file).
PyObject *module_create(PyObject *spec, PyModuleDef *) {
    Runtime *rt = runtime_of_this_thread();
    Ref module;
    switch (rt != NULL ? create_case(rt, spec) : Create::Failed) {
    case Create::Failed:
        break;
    case Create::Ready:
    case Create::Own:
        module = module_reused(Ref::borrow(rt->module.load()));
        break;
    case Create::Defer:
        module = full_name_import();
        module = module && !is_this_module(module.get()) ? module_new(spec) : module_reused(std::move(module));
        break;
    case Create::Build:
        module = module_new(spec);
        break;
    }
    return module.release();
}

// --- exec -----------------------------------------------------------------------

// New reference to dict["__spec__"], or NULL (with nothing pending).
PyObject *module_spec_of(PyObject *dict) {
    Ref key = Ref::steal(PyUnicode_FromString("__spec__"));
    PyObject *spec = NULL;
    if (!key || compat_dict_get_item_ref(dict, key.get(), &spec) < 0) {
        PyErr_Clear();
    }
    return spec;
}

// Whether spec.name is module's __name__ (a failure to tell counts as no).
bool module_spec_names(PyObject *spec, PyObject *module) {
    Ref spec_name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    Ref name = spec_name ? Ref::steal(PyModule_GetNameObject(module)) : Ref();
    const int same = name ? PyObject_RichCompareBool(spec_name.get(), name.get(), Py_EQ) : 0;
    PyErr_Clear();
    return same > 0;
}

// Puts spec back as module's __spec__ where something has replaced it with
// a spec of another name: 0, or -1 with an exception set.
int module_spec_put_back(PyObject *module, PyObject *spec) {
    PyObject *dict = PyModule_GetDict(module);  // borrowed
    Ref current = dict != NULL ? Ref::steal(module_spec_of(dict)) : Ref();
    const bool stays = spec == NULL || current.get() == spec || (current && module_spec_names(current.get(), module));
    return stays ? 0 : PyDict_SetItemString(dict, "__spec__", spec);
}

// Sets spec._initializing (as the import system does for the import it runs)
// where it is not set yet: true when it did.  Another thread's import of
// the full name that meets the module's entry then waits on the name's lock,
// even where the exec runs outside that import (the loader called directly).
bool module_spec_mark_initializing(PyObject *spec) {
    Ref now = spec != NULL && spec != Py_None ? Ref::steal(PyObject_GetAttrString(spec, "_initializing")) : Ref();
    PyErr_Clear();
    const bool marked = spec != NULL && spec != Py_None && (!now || PyObject_IsTrue(now.get()) != 1) &&
                        PyObject_SetAttrString(spec, "_initializing", Py_True) == 0;
    PyErr_Clear();
    return marked;
}

void module_spec_unmark_initializing(PyObject *spec) {
    PendingError keep;
    (void)PyObject_SetAttrString(spec, "_initializing", Py_False);
    PyErr_Clear();
}

// Stores the new reference owned (which may be NULL) in *field and releases
// what the field held.  -1 when owned is NULL.
int module_state_store(PyObject **field, PyObject *owned) {
    Py_XSETREF(*field, owned);
    return owned != NULL ? 0 : -1;
}

// Set-up: the module state's objects, __builtins__, the version check and the
// string table.  Each step stores its result before testing it; the fields
// of earlier steps keep their values until a later run replaces them.
int module_body_setup(ModuleState &st, PyObject *module) {
    if (module_state_store(&st.dict, Ref::borrow(PyModule_GetDict(module)).release()) < 0 ||
        module_state_store(&st.builtins, compat_import_add_module_ref("builtins")) < 0 ||
        module_state_store(&st.runtime_module, compat_import_add_module_ref("cython_runtime")) < 0 ||
        PyObject_SetAttrString(module, "__builtins__", st.builtins) < 0 ||
        check_runtime_version(&st) < 0) {
        return -1;
    }
    return string_table_init(&st.strings);
}

int module_body_imports(const ModuleState &st, int *line) {
    const StringTable &s = st.strings;
    PyObject *const typing_names[] = {s[S_Any], s[S_Dict]};
    *line = 18;
    if (import_names(s[S_typing], typing_names, 2, st.dict, s[S_dot]) < 0) {
        return -1;
    }
    PyObject *const pydantic_names[] = {s[S_BaseModel]};
    *line = 20;
    return import_names(s[S_pydantic], pydantic_names, 1, st.dict, s[S_dot]);
}

// class VelTarnCallbackModel(BaseModel):
//     """Callback Data Model for kernels to send data to server"""
//     procedure: str
//     status: str
//     msg: str
//     successful: Dict[str, Any]
//     failed: Dict[str, Any]
int module_body_class(ModuleState &st, int *line) {
    const StringTable &s = st.strings;
    const Annotation fields[] = {
        {s[S_procedure], s[S_str]},
        {s[S_status], s[S_str]},
        {s[S_msg], s[S_str]},
        {s[S_successful], s[S_dict_str_any]},
        {s[S_failed], s[S_dict_str_any]},
    };
    ClassStatement statement;
    statement.globals = st.dict;
    statement.builtins = st.builtins;
    statement.cache = &st.base_lookup_cache;
    statement.strings = &st.strings;
    statement.name = s[S_VelTarnCallbackModel];
    statement.base_name = s[S_BaseModel];
    statement.module_name = s[S_module_name];
    statement.doc = s[S_model_doc];
    statement.annotations = fields;
    statement.annotation_count = sizeof fields / sizeof fields[0];
    *line = 23;
    return run_class_statement(&statement);
}

int module_bind_test_dict(const ModuleState &st, int *line) {
    *line = 1;
    Ref test = Ref::steal(PyDict_New());
    return test ? PyDict_SetItem(st.dict, st.strings[S_test_key], test.get()) : -1;
}

// Runs the body on module for the thread that holds the claim (and the
// full name's lock), and gives the claim back.  The module is registered
// under the full name before the class statement, which looks the names of
// its annotations up in the module table's entry of its __module__
// (pydantic 1 does); a failure takes that entry back, and one that an
// import under the short name made meanwhile.  The module keeps the
// __spec__ it had as the run began (the claim holds it).  A failure after
// the string table is decoded gets a traceback entry at the failing line.
int module_exec_run(Runtime *rt, PyObject *module) {
    ModuleState &st = rt->state;
    const bool marked = module_spec_mark_initializing(rt->spec);
    int line = 1;
    const bool set_up = module_body_setup(st, module) == 0;
    const bool done = set_up && full_name_register(module) == 0 && module_body_imports(st, &line) == 0 &&
                      module_body_class(st, &line) == 0 && module_bind_test_dict(st, &line) == 0 &&
                      module_spec_put_back(module, rt->spec) == 0;
    if (set_up && !done) {
        add_traceback(&st, line);
    }
    if (!done) {
        module_table_take_back(module);
    }
    if (marked) {
        module_spec_unmark_initializing(rt->spec);
    }
    runtime_end_exec(rt, done);
    return done ? 0 : -1;
}

enum class Exec { Failed, Run, Ready, Partial, Refused };

// The claim is the last test: Run means that this thread now holds it.
Exec exec_case(Runtime *rt, PyObject *module) {
    Exec found = Exec::Failed;
    if (check_single_interpreter(rt) == 0) {
        PyObject *dict = rt->ready.load() ? NULL : PyModule_GetDict(module);  // borrowed
        Ref spec = dict != NULL ? Ref::steal(module_spec_of(dict)) : Ref();
        if (!rt->ready.load() && runtime_claim(rt, module, spec.get())) {
            found = Exec::Run;
        } else if (rt->module.load() != module) {
            found = Exec::Refused;
        } else {
            found = rt->ready.load() ? Exec::Ready : Exec::Partial;
        }
    }
    return found;
}

// The exec slot (the table at the top of this file).  It decides, and runs
// the body, under the import system's lock of the full name: the import of
// that name holds it already; anywhere else (an import under another name
// that does not defer, the loader called directly) another thread's import
// of the full name that meets the module's entry waits there, as it would
// for that import, instead of taking the entry unfinished.  The ready
// module needs no lock: the record does not change once it is ready.
int module_exec(PyObject *module) {
    Runtime *rt = runtime_of_this_thread();
    const bool ready = rt != NULL && rt->ready.load() && rt->module.load() == module;
    Ref lock = rt != NULL && !ready ? full_name_lock() : Ref();
    int rc = -1;
    switch (rt != NULL && !PyErr_Occurred() ? exec_case(rt, module) : Exec::Failed) {
    case Exec::Failed:
        break;
    case Exec::Run:
        rc = module_exec_run(rt, module);
        break;
    case Exec::Ready:
        rc = module_spec_put_back(module, rt->spec);
        break;
    case Exec::Partial:
        // The body's own imports (an import under the short name, which has
        // just replaced __spec__) get the module unfinished; so does a thread
        // that met this one in an import cycle.
        rc = rt->exec_thread.load() == compat_thread_id() ? module_spec_put_back(module, rt->spec) : 0;
        break;
    case Exec::Refused:
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'callback_model' has already been imported. Re-initialisation is "
                        "not supported.");
        break;
    }
    return full_name_unlock(std::move(lock)) < 0 ? -1 : rc;
}

// PyModuleDef_Init writes the definition's header the first time: threads
// that import at once must not do that together (own-GIL sub-interpreters
// and free-threaded builds run PyInit_ in parallel), so the first caller
// does it and the others spin for the few instructions it takes; it runs no
// Python code and cannot block.  Every later call only reads.
std::atomic<int> definition_state{0};  // 0 untouched, 1 being readied, 2 ready

PyObject *definition_init() {
    int state = definition_state.load();
    if (state != 2) {
        if (state == 0 && definition_state.compare_exchange_strong(state, 1)) {
            PyModuleDef_Init(&callback_model_definition);
            definition_state.store(2);
        }
        while (definition_state.load() != 2) {
        }
    }
    return PyModuleDef_Init(&callback_model_definition);
}

}  // namespace

}  // namespace callback_model

// PyMODINIT_FUNC of this interpreter version does not mark the symbol visible
// on its own; everything else in the library stays hidden.
#if defined(_WIN32)
PyMODINIT_FUNC PyInit_callback_model(void) {
#else
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_callback_model(void) {
#endif
    return callback_model::definition_init();
}
