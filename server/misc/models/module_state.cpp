// The module state's operations: traceback entries for failures during
// module execution, with their cache of one code object per source line; the
// version check; and the release of everything the state holds.
#include <Python.h>
#include <frameobject.h>

#include "full_name.h"
#include "module_state.h"
#include "py_compat.h"
#include "ref.h"

namespace callback_model {

namespace {

// The file and function names shown by the traceback entries that add_traceback makes for a
// failure in the module body.
const char kTracebackFunction[] = "init vel_tarn.server.misc.models.callback_model";
const char kTracebackFile[] = "vel_tarn/server/misc/models/callback_model.py";
// The cache's first allocation holds this many entries, and each growth adds this many more.
constexpr int32_t kCodeCacheStep = 64;

// Index of line in the sorted entries, or where it would be inserted.
int32_t code_cache_position(const CodeObjectCache *cache, int32_t line) {
    const int32_t count = cache->count;
    const CodeCacheEntry *entries = cache->entries;
    if (count > 0 && line > entries[count - 1].line) {
        return count;
    }
    int32_t lo = 0;
    int32_t hi = count - 1;
    int32_t mid = 0;
    while (lo < hi) {
        mid = lo + (hi - lo) / 2;
        if (line < entries[mid].line) {
            hi = mid;
        } else if (line > entries[mid].line) {
            lo = mid + 1;
        } else {
            return mid;
        }
    }
    return line <= entries[mid].line ? mid : mid + 1;
}

}  // namespace

PyCodeObject *code_cache_find(const CodeObjectCache *cache, int line) {
    if (line == 0 || cache->entries == NULL) {
        return NULL;
    }
    const int32_t pos = code_cache_position(cache, line);
    if (pos >= cache->count || cache->entries[pos].line != line) {
        return NULL;
    }
    PyCodeObject *code = cache->entries[pos].code;
    Py_INCREF(code);
    return code;
}

void code_cache_insert(CodeObjectCache *cache, int line, PyCodeObject *code) {
    if (line == 0) {
        return;
    }
    // The first insert allocates the array and stores the entry directly, with no search.
    if (cache->entries == NULL) {
        auto *entries = static_cast<CodeCacheEntry *>(PyMem_Malloc(kCodeCacheStep * sizeof(CodeCacheEntry)));
        if (entries == NULL) {
            return;
        }
        Py_INCREF(code);
        entries[0].code = code;
        entries[0].line = line;
        cache->entries = entries;
        cache->capacity = kCodeCacheStep;
        cache->count = 1;
        return;
    }
    const int32_t pos = code_cache_position(cache, line);
    // If the line is already cached, its code object is replaced: the new one is referenced before
    // the old one is released.
    if (pos < cache->count && cache->entries[pos].line == line) {
        PyCodeObject *old = cache->entries[pos].code;
        Py_INCREF(code);
        cache->entries[pos].code = code;
        Py_DECREF(old);
        return;
    }
    // If the array cannot grow, the entry is simply not cached; the caller still owns its own
    // reference.
    if (cache->count == cache->capacity) {
        const int32_t capacity = cache->capacity + kCodeCacheStep;
        auto *entries = static_cast<CodeCacheEntry *>(
            PyMem_Realloc(cache->entries, static_cast<size_t>(capacity) * sizeof(CodeCacheEntry)));
        if (entries == NULL) {
            return;
        }
        cache->entries = entries;
        cache->capacity = capacity;
    }
    // Shifts the tail up one slot so the entries stay sorted by line.
    memmove(&cache->entries[pos + 1], &cache->entries[pos],
            static_cast<size_t>(cache->count - pos) * sizeof(CodeCacheEntry));
    Py_INCREF(code);
    cache->entries[pos].code = code;
    cache->entries[pos].line = line;
    cache->count += 1;
}

void add_traceback(ModuleState *st, int source_line) {
    PyThreadState *tstate = compat_thread_state();
    PyCodeObject *code = code_cache_find(&st->code_cache, source_line);
    if (code == NULL) {
        // Creating the code object must not disturb the exception being reported, so that
        // exception is set aside until creation succeeds.
        SavedError saved = compat_save_error();
        code = PyCode_NewEmpty(kTracebackFile, kTracebackFunction, source_line);
        if (code == NULL) {
            // The creation error is reported in place of the saved one.
            compat_drop_error(&saved);
            return;
        }
        compat_restore_error(&saved);
        code_cache_insert(&st->code_cache, source_line, code);
    }
    // Owns the reference that came from the cache or from PyCode_NewEmpty, and releases it when
    // the function returns.
    Ref code_ref = Ref::steal(reinterpret_cast<PyObject *>(code));
    // The frame uses the module's dict as its globals. PyTraceBack_Here appends the frame to the
    // traceback of the pending exception.
    PyFrameObject *frame = PyFrame_New(tstate, code, st->dict, NULL);
    if (frame != NULL) {
        compat_frame_set_line(frame, source_line);
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// Releases every reference and the cache array, then resets the state to its defaults, which
// zeroes runtime_version so a later check parses it again.
void module_state_clear(ModuleState *st) {
    Py_CLEAR(st->dict);
    Py_CLEAR(st->builtins);
    Py_CLEAR(st->runtime_module);
    for (PyObject *&entry : st->strings.entry) {
        Py_CLEAR(entry);
    }
    for (int32_t i = 0; i < st->code_cache.count; ++i) {
        Py_CLEAR(st->code_cache.entries[i].code);
    }
    PyMem_Free(st->code_cache.entries);
    *st = ModuleState();
}

// Packs up to four dot-separated numbers, one byte each with the major version highest. Parsing
// stops at the first character after a number that is not a dot. For example, "3.11.4 (main" gives
// 0x030B0400.
uint32_t parse_runtime_version(const char *version) {
    uint32_t result = 0;
    uint32_t factor = 0x01000000u;
    const char *p = version;
    while (factor != 0) {
        uint32_t component = 0;
        while (*p >= '0' && *p <= '9') {
            component = component * 10u + static_cast<uint32_t>(*p - '0');
            ++p;
        }
        result += factor * component;
        if (*p != '.') {
            break;
        }
        ++p;
        factor >>= 8;
    }
    return result;
}

int check_runtime_version(ModuleState *st) {
    if (st->runtime_version == 0) {
        st->runtime_version = parse_runtime_version(Py_GetVersion());
    }
    const uint32_t version = st->runtime_version;
    // Only the major and minor bytes are compared. A mismatch only warns, and fails just when the
    // warning itself raises.
    if ((version & 0xFFFF0000u) == kBuildVersion) {
        return 0;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, kFullModuleName, "does not match",
                  static_cast<int>(version >> 24), static_cast<int>((version >> 16) & 0xFFu));
    return PyErr_WarnEx(NULL, message, 1) < 0 ? -1 : 0;
}

}  // namespace callback_model
