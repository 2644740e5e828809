// What the module body keeps of one runtime (ModuleState), and the
// operations of its execution frame that use it: the version check and the
// traceback entries with their code-object cache.  There is no per-module-
// object state; the record that holds a ModuleState is in runtime.h.
#pragma once

#include <Python.h>
#include <stdint.h>

#include "class_construction.h"
#include "string_table.h"

namespace callback_model {

struct CodeCacheEntry {
    PyCodeObject *code;  // strong
    int32_t line;
};

// Code objects for traceback entries, sorted by line, kept until the
// interpreter the module is pinned to ends.
struct CodeObjectCache {
    int32_t count;
    int32_t capacity;
    CodeCacheEntry *entries;  // PyMem_Malloc'd, NULL before the first insertion
};

// Every reference is strong and kept until a later run of the body replaces
// it, except base_lookup_cache.value, which is borrowed from dict.  All of
// it is released when the interpreter ends (module_state_clear).
struct ModuleState {
    PyObject *dict;
    PyObject *builtins;
    PyObject *runtime_module;
    StringTable strings;
    uint32_t runtime_version;  // 0 until parsed
    CodeObjectCache code_cache;
    GlobalLookupCache base_lookup_cache;
};

// Releases every reference st holds and frees its cache: st is as new.
void module_state_clear(ModuleState *st);

// Parses "3.8.10 (...)" into 0x03080A00: up to four dot-separated components.
uint32_t parse_runtime_version(const char *version);

// Issues a RuntimeWarning when the running interpreter's major.minor is not
// the one the module was built for (parsing the version into st once).  0
// to go on, -1 when the warnings filter turned the warning into an exception.
int check_runtime_version(ModuleState *st);

// Adds one traceback entry at source_line to the pending exception, with
// st's dict as the frame's globals and st's code cache.
void add_traceback(ModuleState *st, int source_line);

PyCodeObject *code_cache_find(const CodeObjectCache *cache, int line);
void code_cache_insert(CodeObjectCache *cache, int line, PyCodeObject *code);

}  // namespace callback_model
