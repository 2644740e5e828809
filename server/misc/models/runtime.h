// The record the module keeps of one runtime (Py_Initialize to
// Py_FinalizeEx): how an import finds it, the transitions that write it, and
// the release of what it holds when the interpreter it is pinned to ends.
// The lifecycle those transitions make up, and which slot takes which, is
// written out at the top of callback_model.cpp.
#pragma once

#include <Python.h>
#include <stdint.h>

#include <atomic>

#include "module_state.h"

namespace callback_model {

// One runtime's record.  Only the transitions below write the first five
// fields; the rules, one per field:
//   interpreter_id  the interpreter the module is pinned to, -1 before the
//                   first create or exec; set once, by compare-and-set
//                   (check_single_interpreter).
//   exec_thread     the thread that runs the body, 0 when none; claimed by
//                   compare-and-set (runtime_claim) and given back by that
//                   thread (runtime_end_exec).  Nobody waits for it.
//   module          strong: the object the body runs on, from the claim; if
//                   that run fails, released at its end; if it succeeds, the
//                   initialised module, kept until the release.
//   ready           whether module is initialised: set once, by the thread
//                   that ran the body, after module and spec; cleared only
//                   by the release.
//   spec            strong: module's __spec__ as the body's run began, from
//                   the claim (exec puts it back where an import under
//                   another name has replaced it); released with module if
//                   that run fails.
//   state           the body's: written by the thread holding exec_thread
//                   only; nobody else reads it.
//   previous        the record made before this one in the process, if any
//                   (constant): every record stays reachable, and none is
//                   freed, since a thread that an ended runtime left inside
//                   the body may still hold its own.
struct Runtime {
    std::atomic<int64_t> interpreter_id{-1};
    std::atomic<unsigned long> exec_thread{0};
    std::atomic<PyObject *> module{nullptr};
    std::atomic<bool> ready{false};
    PyObject *spec{nullptr};
    ModuleState state{};
    Runtime *previous{nullptr};
};

// The record of the runtime the calling thread runs in: the one the
// runtime's mark names.  The mark is an entry in the main interpreter's own
// dictionary, which the interpreter clears when the runtime ends, so each
// runtime finds a record of its own: the first import of a runtime makes it
// and marks the runtime.  NULL with an exception set.
Runtime *runtime_of_this_thread();

// Pins rt to the calling interpreter the first time (and has that
// interpreter release rt when it ends): 0 when the module may live in the
// calling interpreter, or -1 with ImportError "Interpreter change detected
// - ..." (or the interpreter's own error) set.
int check_single_interpreter(Runtime *rt);

// Claims the body for the calling thread, to run it on module, whose
// __spec__ is spec (borrowed; may be NULL): true when it has (both are then
// held), false when another thread holds the claim or the module is
// already initialised.
bool runtime_claim(Runtime *rt, PyObject *module, PyObject *spec);

// Gives the claim back.  With ok the body has initialised the module, which
// is ready from now on; otherwise the body failed, and the module and its
// spec are let go.
void runtime_end_exec(Runtime *rt, bool ok);

}  // namespace callback_model
