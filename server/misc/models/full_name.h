// The module's full dotted name in the module table: its entry, the
// registration of the module there, whether an import under another name
// defers to the import of the full name, and that import itself.
#pragma once

#include <Python.h>

#include "ref.h"

namespace callback_model {

constexpr char kFullModuleName[] = "vel_tarn.server.misc.models.callback_model";

// The module table's entry under the full name: 1 with *entry set, 0 when
// there is none, or -1 with an exception set.
int full_name_entry(Ref *entry);

// Makes module the full name's entry unless the name has one already: 0, or
// -1 with an exception set.
int full_name_register(PyObject *module);

// The module's own name, which an import with the models folder on sys.path
// uses (the short name).
constexpr char kShortModuleName[] = "callback_model";

// Takes back the module table's entries under the full name and the short
// name that are module: the registration, and an import under the short
// name that the body's own imports made meanwhile (whatever that raises
// gives way to the pending exception).
void module_table_take_back(PyObject *module);

// Takes the import system's own lock of the full name (importlib's module
// lock, which the import of that name holds while it creates and executes
// the module): an import of the name in another thread waits there, and
// that wait answers to Ctrl-C and to the import system's deadlock
// detection.  New reference to the lock, now held; empty with an exception
// set; or empty with nothing pending where the wait would close a cycle of
// imports between threads (the import system then goes on unlocked too).
Ref full_name_lock();

// Releases the lock full_name_lock took, if any: 0, or -1 when an exception
// is pending on return.  As at the end of a with statement, what the release
// raises (a KeyboardInterrupt, say) goes on, with an exception that was
// pending already as its __context__.
int full_name_unlock(Ref lock);

// Waits until no other thread holds the full name's lock (an import of that
// name, or an exec, is over): 0, or -1 with an exception set.
int full_name_wait();

// Whether an import of the full name would load the file the module spec
// names.  Found out only where that runs no package code: the models
// package is already in the module table, so the import system's finders
// look in its __path__ and import nothing.  Any failure to find out means
// "no" (an Exception is cleared); an interruption (KeyboardInterrupt,
// SystemExit) passes on.  1, 0, or -1 with an exception set.
int full_name_resolves_to(PyObject *spec);

// The module as an import of the full name gets it: a thread waits, as for
// any module, while another thread imports that name or runs the body, and
// that wait answers to signals and to the import system's deadlock
// detection.  New reference, or empty with an exception set.
Ref full_name_import();

}  // namespace callback_model
