// The runtime record: found through the runtime's mark, pinned to one
// interpreter, claimed for the body, and released when that interpreter
// ends.  These functions are the only writers of the record's lifecycle
// fields.
#include "runtime.h"

#include <new>

#include "py_compat.h"
#include "ref.h"

namespace callback_model {

namespace {

// The newest record of the process; each keeps the one made before it.
std::atomic<Runtime *> newest{nullptr};

const char kMarkName[] = "vel_tarn.server.misc.models.callback_model.runtime";
const char kReleaseName[] = "vel_tarn.server.misc.models.callback_model.release";

// The key of the runtime's mark: an address in this library, so that
// another copy of the module's code in the process (a copy of the file
// elsewhere, the tests' probe) keeps records of its own.
Ref mark_key() {
    return Ref::steal(PyLong_FromVoidPtr(&newest));
}

// A new record, linked to the ones before it; NULL when out of memory.
Runtime *runtime_new() {
    void *memory = PyMem_RawMalloc(sizeof(Runtime));
    if (memory == NULL) {
        return NULL;
    }
    Runtime *rt = new (memory) Runtime();
    Runtime *head = newest.load();
    do {
        rt->previous = head;
    } while (!newest.compare_exchange_weak(head, rt));
    return rt;
}

// Lets go of what the record holds of the interpreter it is pinned to,
// while that interpreter can still free it.  Runs once, in the step that
// clears that interpreter at its end (the runtime's end, or a
// sub-interpreter's), so no other thread runs in it any more: the
// finalizing thread holds it, and any other one is parked for good.  No
// import reaches the record there again either: the module table is gone,
// and so is the runtime's mark (or, for a sub-interpreter, every other
// interpreter is refused by the pin).  A thread parked inside the body keeps
// it all: the record then stays as it is.
void runtime_release(void *record) {
    auto *rt = static_cast<Runtime *>(record);
    if (rt == NULL || rt->exec_thread.load() != 0) {
        return;
    }
    rt->ready.store(false);
    Py_XDECREF(rt->module.exchange(nullptr));
    Py_CLEAR(rt->spec);
    module_state_clear(&rt->state);
}

void runtime_release_by(PyObject *hook) {
    runtime_release(PyCapsule_GetPointer(hook, kReleaseName));
}

// Has the calling interpreter run runtime_release(rt) when it ends: through
// the interpreter's own hook where it has one; elsewhere through an object
// in the interpreter's own dictionary whose destruction releases, since the
// interpreter clears that dictionary in the same step.  Neither imports
// anything.  Where neither can be made (no memory), the module works all
// the same and only keeps what it holds past the interpreter's end.
void release_at_interpreter_end(Runtime *rt) {
    int done = compat_at_interpreter_end(runtime_release, rt);
    if (done == 0) {
        PyObject *dict = compat_interpreter_dict(compat_current_interpreter());  // borrowed
        Ref hook = Ref::steal(PyCapsule_New(rt, kReleaseName, NULL));
        // Armed only once the dictionary holds it.
        done = dict != NULL && hook && PyDict_SetItem(dict, hook.get(), Py_None) == 0 &&
                       PyCapsule_SetDestructor(hook.get(), runtime_release_by) == 0
                   ? 1
                   : -1;
    }
    if (done < 0) {
        PyErr_Clear();
    }
}

}  // namespace

Runtime *runtime_of_this_thread() {
    PyObject *dict = compat_interpreter_dict(PyInterpreterState_Main());  // borrowed
    Ref key = mark_key();
    if (dict == NULL || !key) {
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
        return NULL;
    }
    PyObject *found;
    const int marked = compat_dict_get_item_ref(dict, key.get(), &found);
    Ref mark = Ref::steal(found);
    if (marked == 0) {
        // A runtime no import has met yet.  Of two threads that mark it at
        // once, one record wins; the other stays linked, unused.
        Runtime *fresh = runtime_new();
        Ref made = fresh != NULL ? Ref::steal(PyCapsule_New(fresh, kMarkName, NULL)) : Ref();
        if (fresh == NULL) {
            PyErr_NoMemory();
        }
        mark = made ? Ref::steal(compat_dict_setdefault_ref(dict, key.get(), made.get())) : Ref();
    }
    return mark ? static_cast<Runtime *>(PyCapsule_GetPointer(mark.get(), kMarkName)) : NULL;
}

int check_single_interpreter(Runtime *rt) {
    const int64_t id = PyInterpreterState_GetID(compat_current_interpreter());
    if (id == -1) {
        return -1;
    }
    int64_t pinned = -1;
    if (rt->interpreter_id.compare_exchange_strong(pinned, id)) {
        release_at_interpreter_end(rt);
        return 0;
    }
    if (pinned == id) {
        return 0;
    }
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return -1;
}

bool runtime_claim(Runtime *rt, PyObject *module, PyObject *spec) {
    unsigned long idle = 0;
    if (!rt->exec_thread.compare_exchange_strong(idle, compat_thread_id())) {
        return false;
    }
    if (rt->ready.load()) {
        // Another thread's body ended, and initialised the module, just now.
        rt->exec_thread.store(0);
        return false;
    }
    Py_XINCREF(spec);
    rt->spec = spec;
    Py_INCREF(module);
    rt->module.store(module);
    return true;
}

void runtime_end_exec(Runtime *rt, bool ok) {
    if (ok) {
        rt->ready.store(true);
    } else {
        Py_CLEAR(rt->spec);
        Py_XDECREF(rt->module.exchange(nullptr));
    }
    rt->exec_thread.store(0);
}

}  // namespace callback_model
