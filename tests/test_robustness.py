"""Concurrent imports, a sub-interpreter racing the main import, and the
memory that failed imports leave behind."""
import os
import signal
import sys
import sysconfig

import pytest

from conftest import FULL_NAME as FULL_NAME_VALUE, run_python

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

GUARD_TEXT = ("Interpreter change detected - this module can only be loaded "
              "into one interpreter per process.")


def test_eight_threads_importing_at_once_share_one_working_module():
    r = run_python("""
        import importlib, threading
        barrier = threading.Barrier(8)
        seen = [None] * 8
        def work(i):
            barrier.wait()
            m = importlib.import_module(FULL_NAME)
            seen[i] = (id(m), m.VelTarnCallbackModel(procedure="p", status=str(i), msg="m",
                                                     successful={}, failed={}).status)
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        result(ids=len({s[0] for s in seen}), statuses=[s[1] for s in seen],
               same=id(importlib.import_module(FULL_NAME)) == seen[0][0])
    """)
    assert r == {"ids": 1, "statuses": [str(i) for i in range(8)], "same": True}


# Threads released together by a barrier, each ending with the module it got
# (and whether it was finished when its call returned) or the exception it
# raised.  The stand-in pydantic's metaclass takes a while, as pydantic's
# does, so that the others arrive while the first exec runs; with FAIL it
# then raises, and a retry afterwards must work.
RACE = """
import importlib, importlib.abc, importlib.machinery, importlib.util, sys, threading, time, types
mode, fail = sys.argv[2], sys.argv[3] == "fail"
sys.path.insert(0, sys.argv[1])
gil_before = getattr(sys, "_is_gil_enabled", lambda: None)()
class SlowMeta(type):
    refuse = fail
    def __new__(mcs, name, bases, ns):
        if name == "VelTarnCallbackModel":
            time.sleep(0.05)
            if SlowMeta.refuse:
                raise LookupError("stand-in refuses")
        return super().__new__(mcs, name, bases, dict(ns))
fake = types.ModuleType("pydantic")
fake.BaseModel = SlowMeta("BaseModel", (), {})
sys.modules["pydantic"] = fake
# Which threads' imports reached the module's create (the rest found it in
# sys.modules, which the import system alone decides).
through_create = set()
class Recording(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name not in (FULL_NAME, "callback_model"):
            return None
        # The path finder itself: taking this finder out of sys.meta_path
        # while another thread's import walks it would make that walk skip
        # a finder, and the module would then not find its full name.
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        real = spec.loader
        class Loader(importlib.abc.Loader):
            def create_module(self, spec):
                through_create.add(threading.get_ident())
                return real.create_module(spec)
            def exec_module(self, module):
                real.exec_module(module)
        spec.loader = Loader()
        return spec
sys.meta_path.insert(0, Recording())
# Through the loader the threads need the module specs first, whose search
# imports the packages above: an import finds them not loaded yet.
specs = [importlib.util.find_spec(n) for n in (FULL_NAME, "callback_model")] if mode == "loader" else None
N = 8
barrier = threading.Barrier(N)
outcomes = [None] * N
def work(i):
    barrier.wait()
    try:
        if mode == "import":
            m = importlib.import_module((FULL_NAME, "callback_model")[i % 2])
        else:
            spec = specs[i % 2]
            m = spec.loader.create_module(spec)
            spec.loader.exec_module(m)
        outcomes[i] = ("module", id(m), hasattr(m, "VelTarnCallbackModel"), threading.get_ident() in through_create
                       or mode != "import")
    except Exception as exc:
        outcomes[i] = ("raised", type(exc).__name__, str(exc), True)
threads = [threading.Thread(target=work, args=(i,)) for i in range(N)]
for t in threads: t.start()
for t in threads: t.join()
# No module table entry may point at a module whose exec failed.
stale = sorted(n for n in (FULL_NAME, "callback_model")
               if sys.modules.get(n) is not None and not hasattr(sys.modules[n], "VelTarnCallbackModel"))
retry = None
if fail:
    SlowMeta.refuse = False
    for n in (FULL_NAME, "callback_model"):
        sys.modules.pop(n, None)
    retry = hasattr(importlib.import_module(FULL_NAME), "VelTarnCallbackModel")
gil_after = getattr(sys, "_is_gil_enabled", lambda: None)()
result(outcomes=outcomes, stale=stale, retry=retry, gil=[gil_before, gil_after])
"""

RACE_ROUNDS = 10


REINIT_TEXT = "Module 'callback_model' has already been imported. Re-initialisation is not supported."


@pytest.mark.parametrize("mode", ["import", "loader"])
@pytest.mark.parametrize("fail", [False, True], ids=["body_works", "body_fails"])
def test_threads_racing_through_create_and_exec_never_see_a_half_built_module(models_dir, mode, fail):
    # Half the threads use the full name, half the short one: by import, or
    # by calling the loader's create_module and exec_module themselves.  A
    # thread that made its module object before the first exec began cannot
    # have it initialised too: it gets the re-initialisation refusal.  The
    # short name and the direct calls defer to the import of the full name,
    # so a full-name import never meets an entry whose exec has not finished.
    shortcuts = refusals = 0
    for _ in range(RACE_ROUNDS):
        r = run_python(RACE, args=[models_dir, mode, "fail" if fail else "works"], timeout=600)
        finished = {o[1] for o in r["outcomes"] if o[0] == "module" and o[2]}
        refused = [o for o in r["outcomes"] if o[0] == "raised" and o[1:3] == ["RuntimeError", REINIT_TEXT]]
        # Imports wait for each other; only a short-name import whose create
        # ran just before a full-name import began can meet a body of
        # another object.  Loader calls each make an object of their own.
        assert mode == "loader" or len(refused) <= 1, r
        for outcome in r["outcomes"]:
            if outcome in refused:
                refusals += 1
            elif outcome[0] == "raised":
                assert fail and outcome[1:3] == ["LookupError", "stand-in refuses"], r
            elif not outcome[3]:
                # An import that found the module in sys.modules.
                shortcuts += not outcome[2]
            else:
                assert outcome[2], r  # reached the module: got it finished
        assert len(finished) <= 1, r  # one module object for every thread
        assert r["stale"] == [] and r["retry"] in (None, True), r
        if not fail:
            assert finished, r
        if FREE_THREADED:
            assert r["gil"] == [False, False], r
    assert shortcuts == 0
    print("%d refusals" % refusals)


# Thread A runs the module's exec outside the import of the full name, held
# inside its class statement for up to two seconds, while B imports the
# module: B must wait for A's module (the import system's wait), never take
# it unfinished nor get an object of its own.  A's import defers to nothing
# (here the packages above are hidden from A): by the short name; by the
# loader called directly, as importlib's documentation shows, with the
# module registered under the full name first, or not.  B imports the full
# name (importlib.import_module, or the import statement's __import__) or
# the short name.
OUTSIDE_THE_IMPORT = """
import importlib, importlib.machinery, importlib.util, sys, threading, types
sys.path.insert(0, sys.argv[1])
a_inside, b_done, got = threading.Event(), threading.Event(), {}
class HidesPackages:
    def find_spec(self, name, path=None, target=None):
        if name.startswith("vel_tarn") and threading.current_thread().name == "A":
            raise ImportError(name)
sys.meta_path.insert(0, HidesPackages())
class SlowMeta(type):
    def __new__(mcs, name, bases, ns):
        if name == "VelTarnCallbackModel" and threading.current_thread().name == "A":
            a_inside.set()
            b_done.wait(2)
        return super().__new__(mcs, name, bases, dict(ns))
sys.modules["pydantic"] = fake = types.ModuleType("pydantic")
fake.BaseModel = SlowMeta("BaseModel", (), {})
def a(how):
    if how == "short":
        return importlib.import_module("callback_model")
    path = importlib.machinery.FileFinder(sys.argv[1], (importlib.machinery.ExtensionFileLoader,
        importlib.machinery.EXTENSION_SUFFIXES)).find_spec("callback_model").origin
    spec = importlib.util.spec_from_file_location(FULL_NAME, path)
    m = importlib.util.module_from_spec(spec)
    if how == "loader_registered":
        sys.modules[FULL_NAME] = m
    spec.loader.exec_module(m)
    return m
def b(how):
    if how == "statement":
        return __import__(FULL_NAME, fromlist=["VelTarnCallbackModel"])
    return importlib.import_module(FULL_NAME if how == "full" else "callback_model")
def run(who, how):
    try:
        got[who] = (a if who == "A" else b)(how)
        got[who + " finished"] = hasattr(got[who], "VelTarnCallbackModel")
    except Exception as exc:
        got[who] = type(exc).__name__ + ": " + str(exc)
    b_done.set()
thread = threading.Thread(target=run, args=("A", sys.argv[2]), name="A")
thread.start()
a_inside.wait(30)
run("B", sys.argv[3])
thread.join(60)
result(a=got.get("A finished", got.get("A")), b=got.get("B finished", got["B"]), b_is_a=got["B"] is got["A"],
       entry_is_a=sys.modules.get(FULL_NAME) is got["A"])
"""


@pytest.mark.parametrize("a_how, b_how", [("short", "full"), ("loader_registered", "short"),
                                          ("loader", "statement")])
def test_an_import_meeting_an_exec_outside_the_full_names_import_waits_and_gets_that_module(models_dir, a_how,
                                                                                             b_how):
    r = run_python(OUTSIDE_THE_IMPORT, args=[models_dir, a_how, b_how])
    assert r == {"a": True, "b": True, "b_is_a": True, "entry_is_a": True}


def test_a_loader_call_that_waited_for_a_failed_import_gets_the_import_after_it():
    # X calls the loader while Y's import runs, and so waits for it (on the
    # name's lock, a profile hook tells when).  Y's body then fails, while W
    # imports too: X must get the module of the import after Y's, the one W
    # gets, never Y's failed object, whose exec the interpreter would skip
    # for a second thread.
    r = run_python("""
        import importlib, importlib.util, sys, threading, types
        events = {n: threading.Event() for n in ("y_in", "y_go", "x_waits")}
        class SlowMeta(type):
            def __new__(mcs, name, bases, ns):
                if name == "VelTarnCallbackModel" and threading.current_thread().name == "Y":
                    events["y_in"].set()
                    events["y_go"].wait(30)
                    raise LookupError("the first import fails")
                return super().__new__(mcs, name, bases, dict(ns))
        fake = types.ModuleType("pydantic")
        fake.BaseModel = SlowMeta("BaseModel", (), {})
        sys.modules["pydantic"] = fake
        got = {}
        def import_as(who):
            try:
                got[who] = importlib.import_module(FULL_NAME)
            except Exception as exc:
                got[who] = type(exc).__name__
        def hook(frame, event, arg):
            code = frame.f_code
            if event == "call" and code.co_name == "acquire" and "importlib._bootstrap" in code.co_filename:
                events["x_waits"].set()
        def direct():
            spec = importlib.util.find_spec(FULL_NAME)
            sys.setprofile(hook)
            try:
                m = spec.loader.create_module(spec)
                spec.loader.exec_module(m)
                got["X"] = m
            except Exception as exc:
                got["X"] = type(exc).__name__ + ": " + str(exc)
            sys.setprofile(None)
        threads = {n: threading.Thread(target=f, args=a, name=n)
                   for n, f, a in (("Y", import_as, ("Y",)), ("X", direct, ()), ("W", import_as, ("W",)))}
        for start, after in (("Y", "y_in"), ("X", "x_waits"), ("W", None)):
            threads[start].start()
            if after:
                events[after].wait(30)
        events["y_go"].set()
        for t in threads.values():
            t.join(60)
        result(y=str(got["Y"]), x_is_w=got["X"] is got["W"], done=hasattr(got["X"], "VelTarnCallbackModel"),
               waited=events["x_waits"].is_set())
    """)
    assert r == {"y": "LookupError", "x_is_w": True, "done": True, "waited": True}


def test_sub_interpreter_during_the_main_import_is_refused():
    # The main thread's import pauses while it executes pydantic (outside the
    # import system's global lock), while
    # another thread tries the module in a sub-interpreter.
    r = run_python("""
        import importlib, importlib.abc, importlib.util, sys, threading
        started, done = threading.Event(), threading.Event()
        outcome = {}
        class PauseLoader(importlib.abc.Loader):
            def __init__(self, real):
                self.real = real
            def create_module(self, spec):
                return self.real.create_module(spec)
            def exec_module(self, module):
                started.set()
                outcome["in_time"] = done.wait(60)
                self.real.exec_module(module)
        class Pause(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name != "pydantic":
                    return None
                sys.meta_path.remove(self)
                found = importlib.util.find_spec(name)
                found.loader = PauseLoader(found.loader)
                return found
        sys.meta_path.insert(0, Pause())
        def sub():
            started.wait(60)
            outcome["err"] = run_in_sub_interpreter("import vel_tarn.server.misc.models.callback_model")
            done.set()
        t = threading.Thread(target=sub)
        t.start()
        m = importlib.import_module(FULL_NAME)
        t.join()
        result(err=outcome["err"], paused=started.is_set(), in_time=outcome["in_time"],
               ok=m.VelTarnCallbackModel.__name__)
    """)
    assert r == {"err": "ImportError: " + GUARD_TEXT, "paused": True, "in_time": True, "ok": "VelTarnCallbackModel"}


# A failed import leaves its module dict and constants in the module state
# only until the next attempt replaces (and releases) them, so repeated
# failures do not accumulate: measured with tracemalloc at about 1 byte per
# attempt after warm-up (allocator and import-cache noise).  Were the replaced
# references kept, each attempt would cost about 1.1 KiB.
FAILED_IMPORT_BYTES = 256


@pytest.mark.skipif(os.environ.get("PYTHONMALLOC") == "malloc",
                    reason="measured with the interpreter's own allocator; the sanitizer run checks leaks itself")
def test_failed_imports_grow_memory_by_a_bounded_amount_each():
    r = run_python("""
        import gc, importlib, sys, tracemalloc
        sys.modules["pydantic"] = None
        def attempts(n):
            for _ in range(n):
                try:
                    importlib.import_module(FULL_NAME)
                except ImportError:
                    pass
            gc.collect()
        # Warm up caches (code object, interned names, import machinery) and let
        # 3.11+ specialise the import system's bytecode, which allocates once.
        # A free-threaded build keeps allocating for the import system itself
        # (a plain failing Python import too) for about a thousand attempts,
        # and replaces objects it made before tracing began: trace from the
        # start, measure after the warm-up.
        tracemalloc.start()
        attempts(int(sys.argv[1]))
        base = tracemalloc.get_traced_memory()[0]
        attempts(100)
        first = tracemalloc.get_traced_memory()[0] - base
        attempts(300)
        total = tracemalloc.get_traced_memory()[0] - base
        del sys.modules["pydantic"]
        m = importlib.import_module(FULL_NAME)
        result(first=first / 100, later=(total - first) / 300, ok=m.__test__ == {})
    """, args=["1500" if FREE_THREADED else "100"])
    assert r["ok"]
    # The interpreter may free a little of what the warm-up made: a small
    # shrink is no leak, a large one a measurement that went wrong.
    assert -FAILED_IMPORT_BYTES <= r["later"] <= FAILED_IMPORT_BYTES, r
    assert r["first"] <= FAILED_IMPORT_BYTES, r


@pytest.mark.skipif(not hasattr(os, "fork"), reason="the sweep forks a prepared interpreter per allocation")
def test_every_allocation_failure_during_exec_fails_cleanly_and_a_retry_works():
    # For every n up to the last allocation the exec makes, a forked copy of
    # a prepared interpreter (the module never imported; zlib, typing and a
    # stand-in pydantic already loaded, and the full name's lock held, as in
    # its import, so that the allocations swept are the module's own rather
    # than those of the interpreter's import machinery)
    # runs the exec with its nth allocation failing.  It must raise, or absorb the failure and
    # still give a working module, without crashing; after a failure, a
    # second exec in the same process must start over and succeed.
    r = run_python("""
        import collections, importlib._bootstrap, importlib.machinery, json, os, select, signal, sys, types, typing, zlib
        import _callback_model_probe as probe
        fake = types.ModuleType("pydantic")
        class BaseModel: pass
        fake.BaseModel = BaseModel
        sys.modules["pydantic"] = fake
        spec = importlib.machinery.ModuleSpec(FULL_NAME, None)
        def works(m):
            return (m.VelTarnCallbackModel.__module__ == FULL_NAME and m.__test__ == {}
                    and sys.modules[FULL_NAME] is m)
        def attempt(n):
            m = probe.definition_create(spec)
            try:
                # The full name's lock held, as in the import of that name.
                with importlib._bootstrap._ModuleLockManager(FULL_NAME):
                    fired = probe.exec_failing_at(m, n)
            except BaseException as exc:
                outcome = {"raised": type(exc).__name__, "lines": [l for _, l in module_entries(exc)]}
                del exc
                m = probe.definition_create(spec)
                probe.definition_exec(m)
                outcome["retry_works"] = works(m)
                return outcome
            return {"fired": fired, "works": works(m)}
        kinds, lines, absorbed, broken, crashed, n = collections.Counter(), set(), 0, [], [], 0
        while True:
            rfd, wfd = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(rfd)
                os.write(wfd, json.dumps(attempt(n)).encode())
                os._exit(0)
            os.close(wfd)
            if not select.select([rfd], [], [], 60)[0]:
                os.kill(pid, signal.SIGKILL)
            with os.fdopen(rfd) as f:
                data = f.read()
            _, status = os.waitpid(pid, 0)
            if status != 0 or not data:
                crashed.append((n, status))
                break
            outcome = json.loads(data)
            if "raised" in outcome:
                kinds[outcome["raised"]] += 1
                lines.update(outcome["lines"])
                if not outcome["retry_works"]:
                    broken.append(n)
            elif not outcome["works"]:
                broken.append(n)
            elif not outcome["fired"]:
                break
            else:
                absorbed += 1
            n += 1
        result(allocations=n, kinds=dict(kinds), lines=sorted(lines), absorbed=absorbed,
               broken=broken, crashed=crashed)
    """, timeout=1800)
    assert r["crashed"] == [] and r["broken"] == [], r
    assert set(r["kinds"]) <= {"MemoryError", "ImportError"}, r
    assert r["allocations"] > 30 and sum(r["kinds"].values()) + r["absorbed"] == r["allocations"], r
    # Entries only at the exec's own source lines; the class statement is the
    # step that allocates most once the string table is ready.
    assert 23 in r["lines"] and set(r["lines"]) <= {1, 18, 20, 23}, r


# Waits that a plain module would not hang in.  The main thread imports the
# full name; its body's pydantic (a stand-in) takes a while, or needs an
# application module ("plugin") that another thread is importing, and that
# thread reaches the module by its short name or through the loader.  With a
# cycle the import system's deadlock detection must end it, and both threads
# finish; Ctrl-C must interrupt a thread waiting for another thread's import.
WAITS = r"""
import importlib, importlib.util, os, signal, sys, tempfile, threading, time
models_dir, scenario = sys.argv[1], sys.argv[2]
tmp = tempfile.mkdtemp()
files = {
    "ctl.py": "import threading\nplugin_in = threading.Event()\nbody_in = threading.Event()\n"
              "release = threading.Event()\n",
    "plugin.py": "import ctl, importlib.util, sys\nctl.plugin_in.set()\nctl.body_in.wait(30)\n"
                 "if ctl.SCENARIO == 'cycle_short':\n    import callback_model as m\n"
                 "else:\n    spec = importlib.util.find_spec(%r)\n    m = spec.loader.create_module(spec)\n"
                 "    spec.loader.exec_module(m)\nGOT = m\n" % FULL_NAME,
    "pydantic.py": "import ctl\nctl.body_in.set()\nif ctl.SCENARIO == 'ctrl_c':\n    ctl.release.wait(20)\n"
                   "else:\n    import plugin\nclass BaseModel:\n    pass\n",
}
for name, text in files.items():
    with open(os.path.join(tmp, name), "w") as f:
        f.write(text)
sys.path[:0] = [tmp, models_dir]
import ctl
ctl.SCENARIO = scenario
got = {}
def other():
    try:
        if scenario == "ctrl_c":
            got["other"] = importlib.import_module(FULL_NAME).__name__
        else:
            import plugin
            got["other"] = [plugin.GOT.__name__, hasattr(plugin.GOT, "VelTarnCallbackModel")]
    except Exception as exc:
        got["other"] = type(exc).__name__ + ": " + str(exc)
thread = threading.Thread(target=other, daemon=True)
thread.start()
if scenario == "ctrl_c":
    # Python's handler even where the process started with SIGINT ignored
    # (a background job's): the interpreter then installs none.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    ctl.body_in.wait(30)
    main = threading.get_ident()
    threading.Timer(0.5, lambda: signal.pthread_kill(main, signal.SIGINT)).start()
    started = time.monotonic()
    try:
        import callback_model
        got["main"] = "imported"
    except KeyboardInterrupt:
        got["main"] = "KeyboardInterrupt"
    got["seconds"] = int(time.monotonic() - started)
    ctl.release.set()
else:
    ctl.plugin_in.wait(30)
    try:
        m = importlib.import_module(FULL_NAME)
        got["main"] = [m.__name__, hasattr(m, "VelTarnCallbackModel")]
    except Exception as exc:
        got["main"] = type(exc).__name__ + ": " + str(exc)
thread.join(30)
got["finished"] = not thread.is_alive()
result(**got)
"""


@pytest.mark.parametrize("scenario", [
    "cycle_short", "cycle_loader",
    pytest.param("ctrl_c", marks=pytest.mark.skipif(not hasattr(signal, "pthread_kill"),
                                                     reason="signals a thread (POSIX)")),
])
def test_a_wait_for_another_threads_import_ends_as_a_plain_modules_does(models_dir, scenario):
    r = run_python(WAITS, args=[models_dir, scenario], timeout=120)
    if scenario == "ctrl_c":
        # Interrupted at once (0.5 s in), not when the other thread's import
        # ends (20 s in); emulated builds take a while to unwind.
        assert r.pop("seconds") < 5, r
        assert r == {"main": "KeyboardInterrupt", "other": FULL_NAME_VALUE, "finished": True}
    else:
        # The cycle ends in the import system's deadlock detection: whichever
        # thread meets it goes on with the other's module partial (as with a
        # plain module), and the main thread's import ends with a whole one.
        assert r.pop("other") in ([FULL_NAME_VALUE, False], [FULL_NAME_VALUE, True]), r
        assert r == {"main": [FULL_NAME_VALUE, True], "finished": True}
