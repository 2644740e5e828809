"""Module creation, execution, registration and the interpreter guard."""
import importlib
import sys

import pytest

from conftest import FULL_NAME, TB_FUNCTION, run_python

GUARD_TEXT = ("Interpreter change detected - this module can only be loaded into one "
              "interpreter per process.")
REINIT_TEXT = "Module 'callback_model' has already been imported. Re-initialisation is not supported."


def test_module_globals_after_import():
    m = importlib.import_module(FULL_NAME)
    import typing
    import pydantic
    assert m.__test__ == {} and type(m.__test__) is dict
    assert m.Any is typing.Any and m.Dict is typing.Dict and m.BaseModel is pydantic.BaseModel
    assert m.__doc__ is None
    assert m.__name__ == FULL_NAME and m.__package__ == "vel_tarn.server.misc.models"
    assert m.__file__ == m.__spec__.origin and m.__loader__ is m.__spec__.loader
    assert not hasattr(m, "__path__")
    assert m.__builtins__ is sys.modules["builtins"]
    assert set(vars(m)) == {
        "__name__", "__doc__", "__loader__", "__file__", "__package__", "__spec__", "__builtins__",
        "Any", "Dict", "BaseModel", "VelTarnCallbackModel", "__test__",
    }
    assert [n for n in dir(m) if not n.startswith("__")] == ["Any", "BaseModel", "Dict", "VelTarnCallbackModel"]
    assert "cython_runtime" in sys.modules


def test_reimport_reload_removal_and_exit_functions_keep_the_same_objects(models_dir):
    # A test harness or a forked worker runs the exit functions early; an
    # import under the short name afterwards still gets the module as it is,
    # its module spec its own, and waits for nothing (a Ctrl-C at any wait
    # on the full name's lock there would leave the short name's spec).
    r = run_python("""
        import _frozen_importlib, importlib, sys, types
        BODY = ("Any", "Dict", "BaseModel", "VelTarnCallbackModel", "__test__", "__builtins__")
        # A stand-in pydantic: pydantic 2 loads atexit itself.
        sys.modules["pydantic"] = fake = types.ModuleType("pydantic")
        fake.BaseModel = type("BaseModel", (), {})
        sys.modules.pop("atexit", None)
        m = importlib.import_module(FULL_NAME)
        atexit_imported = "atexit" in sys.modules
        cls, test, dict_ids = m.VelTarnCallbackModel, m.__test__, {k: id(v) for k, v in vars(m).items()}
        record = cls()
        again = importlib.import_module(FULL_NAME)
        reloaded = importlib.reload(m)
        del sys.modules[FULL_NAME]
        fresh = importlib.import_module(FULL_NAME)
        import atexit
        atexit._run_exitfuncs()
        sys.path.insert(0, sys.argv[1])
        acquire = _frozen_importlib._ModuleLock.acquire
        def interrupted(lock):
            if lock.name == FULL_NAME:
                raise KeyboardInterrupt
            return acquire(lock)
        _frozen_importlib._ModuleLock.acquire = interrupted
        import callback_model as short
        _frozen_importlib._ModuleLock.acquire = acquire
        result(same=[again is m, reloaded is m, fresh is m, short is m], spec=short.__spec__.name,
               cls_same=short.VelTarnCallbackModel is cls and isinstance(record, short.VelTarnCallbackModel),
               test_same=short.__test__ is test, atexit_imported=atexit_imported,
               values_same=all(id(vars(fresh)[k]) == v for k, v in dict_ids.items() if k in BODY))
    """, args=[models_dir])
    assert r == {"same": [True] * 4, "spec": FULL_NAME, "cls_same": True, "test_same": True,
                 "values_same": True, "atexit_imported": False}


def test_existing_cython_runtime_module_is_reused():
    r = run_python("""
        import sys, types
        rt = types.ModuleType("cython_runtime"); rt.marker = 1
        sys.modules["cython_runtime"] = rt
        import vel_tarn.server.misc.models.callback_model
        result(same=sys.modules["cython_runtime"] is rt, marker=getattr(sys.modules["cython_runtime"], "marker", None))
    """)
    assert r == {"same": True, "marker": 1}


# An import under the short name (the models folder on sys.path), after the
# set-up a case names.  It defers to the full name's import only where the
# models package is imported already and the full name resolves to this
# file; it never runs a package above the module, whatever those packages or
# the import system's finders do, and a failure to resolve the full name
# only means that it builds under its own name.
SHORT_NAME = """
import builtins, importlib, os, sys, tempfile, types
from pydantic import BaseModel
models_dir, case = sys.argv[1], sys.argv[2]
builtins.PACKAGE_RUNS = 0
if case.startswith("models_loaded"):
    import vel_tarn.server.misc.models
if case.startswith("init_raises"):
    # The host application's vel_tarn, whose __init__ raises.
    tmp = tempfile.mkdtemp()
    os.mkdir(os.path.join(tmp, "vel_tarn"))
    with open(os.path.join(tmp, "vel_tarn", "__init__.py"), "w") as f:
        f.write("import builtins\\nbuiltins.PACKAGE_RUNS += 1\\nraise %s('no')\\n" % case.split("_")[-1])
    sys.path.insert(0, tmp)
if case.endswith("finder_raises"):
    class Raising:
        def find_spec(self, name, path=None, target=None):
            if name.startswith("vel_tarn"):
                raise KeyError(name)
    sys.meta_path.insert(0, Raising())
if case.endswith("stub_util"):
    sys.modules["importlib.util"] = types.ModuleType("importlib.util")
sys.path.insert(0, models_dir)
before = set(sys.modules)
import callback_model as m
M = m.VelTarnCallbackModel
result(name=m.__name__, spec=[m.__spec__.name, m.__spec__.parent == m.__package__],
       full=sys.modules[FULL_NAME] is m, runs=builtins.PACKAGE_RUNS,
       added=sorted(n for n in set(sys.modules) - before if "vel_tarn" in n or "callback_model" in n),
       module_attr=M.__module__, works=M(procedure="p", status="s", msg="m", successful={}, failed={}).msg)
"""


@pytest.mark.parametrize("case", ["models_not_loaded", "models_loaded", "init_raises_KeyError",
                                  "init_raises_ImportError", "finder_raises", "stub_util",
                                  "models_loaded_finder_raises", "models_loaded_stub_util"])
def test_short_name_import_defers_only_where_no_package_code_runs(models_dir, case):
    r = run_python(SHORT_NAME, args=[models_dir, case])
    # Deferred, the module is the full name's: its __name__, __spec__ and
    # __package__ agree.  Built under the short name, it registers the full
    # name too.  Either way its class bears the full name.
    name = FULL_NAME if case == "models_loaded" else "callback_model"
    assert r == {"name": name, "spec": [name, True], "full": True, "runs": 0, "module_attr": FULL_NAME,
                 "added": sorted({"callback_model", FULL_NAME}), "works": "m"}


# The import fails (the stand-in pydantic has no BaseModel) after the module
# registered the full name.  nested: looking BaseModel up first imports the
# module under the short name, as the body's own imports can, and gets it
# with its own module spec.  interrupted: a Ctrl-C lands as the exec
# releases the full name's lock, and goes on as after a with statement.
# No entry of the failed module may stay, and a retry initialises a fresh one.
@pytest.mark.parametrize("outer, how", [("callback_model", "plain"), (FULL_NAME, "nested"),
                                        (FULL_NAME, "interrupted")])
def test_failed_import_leaves_no_entry_of_the_failed_module(models_dir, outer, how):
    r = run_python("""
        import _frozen_importlib, importlib, sys, types
        sys.path.insert(0, sys.argv[1])
        outer, how, seen = sys.argv[2], sys.argv[3], []
        sys.modules["pydantic"] = fake = types.ModuleType("pydantic")
        def __getattr__(name):
            import callback_model
            seen.append(callback_model.__spec__.name)
            raise AttributeError(name)
        if how == "nested":
            fake.__getattr__ = __getattr__
        release = _frozen_importlib._ModuleLock.release
        def interrupting_release(lock):
            release(lock)
            if lock.name == FULL_NAME:
                _frozen_importlib._ModuleLock.release = release
                raise KeyboardInterrupt
        if how == "interrupted":
            _frozen_importlib._ModuleLock.release = interrupting_release
        try:
            importlib.import_module(outer)
        except BaseException as exc:
            context = exc.__context__
            err = [type(exc).__name__, str(exc), module_entries(exc if context is None else context)]
        left = sorted(n for n in (FULL_NAME, "callback_model") if n in sys.modules)
        del sys.modules["pydantic"]
        import vel_tarn.server.misc.models.callback_model as m
        result(err=err, left=left, seen=sorted(set(seen)), has_model=hasattr(m, "VelTarnCallbackModel"), test=m.__test__)
    """, args=[models_dir, outer, how])
    raised = "KeyboardInterrupt" if how == "interrupted" else "ImportError"
    text = "" if how == "interrupted" else "cannot import name BaseModel"
    assert r == {"err": [raised, text, [[TB_FUNCTION, 20]]], "left": [],
                 "seen": [FULL_NAME] if how == "nested" else [], "has_model": True, "test": {}}


def test_failed_import_leaves_a_foreign_full_name_entry_alone(models_dir):
    r = run_python("""
        import sys, types
        sys.path.insert(0, sys.argv[1])
        sentinel = types.ModuleType("sentinel")
        sys.modules[FULL_NAME] = sentinel
        sys.modules["pydantic"] = types.ModuleType("pydantic")
        try:
            import callback_model
            failed = False
        except ImportError:
            failed = True
        result(failed=failed, kept=sys.modules.get(FULL_NAME) is sentinel)
    """, args=[models_dir])
    assert r == {"failed": True, "kept": True}


def test_successful_top_level_import_keeps_an_existing_full_name_entry(models_dir):
    r = run_python("""
        import sys, types
        sys.path.insert(0, sys.argv[1])
        sentinel = types.ModuleType("sentinel")
        sys.modules[FULL_NAME] = sentinel
        import callback_model
        result(kept=sys.modules[FULL_NAME] is sentinel, ok=hasattr(callback_model, "VelTarnCallbackModel"))
    """, args=[models_dir])
    assert r == {"kept": True, "ok": True}


@pytest.mark.parametrize("foreign", [False, True])
def test_registration_uses_the_fixed_full_name_not_the_decoded_table_text(models_dir, foreign):
    # decompress hands back the table with one byte of the dotted name changed
    # (same length, valid UTF-8): the registration key must stay the real name.
    r = run_python("""
        import sys, types, zlib
        import pydantic  # compiled pydantic 1 decompresses its own strings
        sys.path.insert(0, sys.argv[1])
        foreign = sys.argv[2] == "True"
        altered = FULL_NAME.replace(".misc.", ".mzsc.")
        fake = types.ModuleType("zlib")
        def decompress(data, *args):  # zipimport passes wbits; its data goes through unchanged
            block = zlib.decompress(data, *args)
            return block if args else block.replace(FULL_NAME.encode(), altered.encode())
        fake.decompress = decompress
        sentinel = types.ModuleType("sentinel")
        if foreign:
            sys.modules[FULL_NAME] = sentinel
        before = set(sys.modules)
        sys.modules["zlib"] = fake
        import callback_model
        sys.modules["zlib"] = zlib
        added = sorted(k for k in set(sys.modules) - before if "callback_model" in k or "vel_tarn" in k)
        result(added=added, full=(sys.modules[FULL_NAME] is sentinel) if foreign
               else sys.modules[FULL_NAME] is callback_model,
               module_attr=callback_model.VelTarnCallbackModel.__module__ == altered)
    """, args=[models_dir, str(foreign)])
    # The class's __module__ comes from the table, so it shows the altered text.
    assert r == {"added": ["callback_model"] if foreign else ["callback_model", FULL_NAME],
                 "full": True, "module_attr": True}


def test_sub_interpreter_is_refused_after_the_main_one():
    r = run_python("""
        import vel_tarn.server.misc.models.callback_model as m
        err = run_in_sub_interpreter("import vel_tarn.server.misc.models.callback_model")
        import importlib
        result(err=err, main_ok=importlib.import_module(FULL_NAME) is m)
    """)
    assert r["err"] == "ImportError: " + GUARD_TEXT
    assert r["main_ok"] is True


def test_main_interpreter_is_refused_after_a_sub_interpreter():
    r = run_python("""
        # A stand-in pydantic: the sub-interpreter's import must succeed
        # whether or not pydantic-core itself loads in sub-interpreters.
        assert run_in_sub_interpreter(
            "import sys, types\\n"
            "sys.modules['pydantic'] = fake = types.ModuleType('pydantic')\\n"
            "fake.BaseModel = type('BaseModel', (), {})\\n"
            "import vel_tarn.server.misc.models.callback_model") is None
        try:
            import vel_tarn.server.misc.models.callback_model
            err = None
        except ImportError as exc:
            err = str(exc)
        result(err=err)
    """)
    assert r == {"err": GUARD_TEXT}


def test_exec_with_another_module_object_is_refused(probe):
    r = run_python("""
        import importlib.machinery, types
        import _callback_model_probe as probe
        spec = importlib.machinery.ModuleSpec(FULL_NAME, None, origin="here")
        m = probe.definition_create(spec)
        probe.definition_exec(m)
        probe.definition_exec(m)  # the same object again: nothing to do
        try:
            probe.definition_exec(types.ModuleType("other"))
            err = None
        except RuntimeError as exc:
            err = str(exc)
        result(err=err, same=probe.definition_create(spec) is m, model=m.VelTarnCallbackModel.__name__)
    """)
    assert r == {"err": REINIT_TEXT, "same": True, "model": "VelTarnCallbackModel"}


@pytest.mark.skipif(sys.version_info < (3, 12), reason="an interpreter of its own GIL needs 3.12")
@pytest.mark.parametrize("main_first", [True, False])
def test_isolated_sub_interpreter_is_refused_by_the_interpreter_and_claims_nothing(main_first):
    # An interpreter with its own GIL refuses the module before it is created,
    # so it neither records itself as the module's interpreter nor blocks one.
    r = run_python("""
        import importlib, sys
        main_first = sys.argv[1] == "1"
        if main_first:
            m = importlib.import_module(FULL_NAME)
        err = run_in_sub_interpreter("import vel_tarn.server.misc.models.callback_model", isolated=True)
        m = importlib.import_module(FULL_NAME)
        legacy = run_in_sub_interpreter("import vel_tarn.server.misc.models.callback_model")
        result(err=err, ok=m.VelTarnCallbackModel.__name__, legacy=legacy)
    """, args=["1" if main_first else "0"])
    assert r == {"err": "ImportError: module %s does not support loading in subinterpreters" % FULL_NAME,
                 "ok": "VelTarnCallbackModel", "legacy": "ImportError: " + GUARD_TEXT}


class FakeModuleSpec:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class RaisingModuleSpec:
    name = "spec_test"

    @property
    def origin(self):
        raise KeyError("origin")


@pytest.mark.parametrize("attrs, expected", [
    (dict(name="a", loader="L", origin=None, parent="p", submodule_search_locations=None),
     {"__loader__": "L", "__file__": None, "__package__": "p"}),
    (dict(name="b", submodule_search_locations=["x"]), {"__path__": ["x"]}),
    (dict(name="c"), {}),
])
def test_create_copies_spec_attributes(probe, attrs, expected):
    m = probe.definition_create(FakeModuleSpec(**attrs))
    extra = {k: v for k, v in vars(m).items() if k not in ("__name__", "__doc__", "__spec__")}
    # A new module object starts with __loader__ and __package__ set to None.
    assert m.__name__ == attrs["name"] and extra == dict({"__loader__": None, "__package__": None}, **expected)


def test_create_propagates_spec_errors(probe):
    with pytest.raises(KeyError, match="origin"):
        probe.definition_create(RaisingModuleSpec())
    with pytest.raises(AttributeError):
        probe.definition_create(FakeModuleSpec())  # no name at all
