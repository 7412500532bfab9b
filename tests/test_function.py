"""The native function type every member is made of: arguments bound as
Python binds them (keywords from C callers too, one name given twice by
distinct keys), its attributes and module, and a collector that sees every
reference a function holds and breaks every cycle through it."""

import gc
import inspect
import itertools
import sys
import types
import weakref

import pytest

from drellintools.drellins import drellin as drellin_module
from drellintools.drellins.drellin import Drellin
from support import run_python

MODULE = "drellintools.drellins.drellin"


class OwnHash(str):
    """A name equal to a plain str as text, but a distinct dictionary key."""

    def __hash__(self):
        return 12345


@pytest.mark.parametrize(
    "member, args, name",
    [("s_e", (object(), "m"), "v"), ("v", (1,), "s"), ("edit_form_data", (1, 2, 3), "methods")],
)
@pytest.mark.parametrize("order", ["plain first", "subclass first", "after another name"])
def test_one_name_given_twice_by_distinct_keys(member, args, name, order):
    keys = [name, OwnHash(name)] if order != "subclass first" else [OwnHash(name), name]
    keywords = {keys[0]: "x", keys[1]: "y"}
    if order == "after another name":  # the pair is not the first of the keywords
        args, keywords = args[:-1], {{"s_e": "e", "v": "v", "edit_form_data": "form_data"}[member]: args[-1], **keywords}
    assert len(keywords) >= 2
    with pytest.raises(TypeError, match=f"{member}\\(\\) got multiple values for keyword argument '{name}'"):
        getattr(Drellin, member)(*args, **keywords)


class Name(str):
    pass


def test_a_functions_names_are_seen_by_the_collector():
    fn = Drellin.s_e
    name, qualname = Name("renamed"), Name("Drellin.renamed")
    old = fn.__name__, fn.__qualname__
    try:
        fn.__name__, fn.__qualname__ = name, qualname
        referents = gc.get_referents(fn)
        assert any(r is name for r in referents) and any(r is qualname for r in referents)
    finally:
        fn.__name__, fn.__qualname__ = old


def test_a_cycle_through_a_functions_name_is_collected():
    result = run_python(
        """
        import gc, weakref
        from drellintools.drellins.drellin import Drellin

        class Name(str):
            pass

        captured = []
        class Capture:
            def __init__(self, target):
                captured.append(target)
            def start(self):
                pass

        import drellintools.drellins.drellin as m
        m.threading = type("T", (), {"Thread": Capture})
        Drellin.s(len, ValueError(), "tb")
        ss = captured.pop()
        ss.__name__ = Name("ss")
        ss.__name__.back = ss  # ss -> its name -> ss
        gone = weakref.ref(ss)
        del ss
        gc.collect()
        print(gone() is None)
        """
    )
    assert result.stdout == "True\n", result.stderr


def test_the_collector_sees_a_closure_and_what_a_coroutine_holds(captured_ss):
    error = ValueError("x")
    Drellin.s(len, error, "tb")
    [ss] = captured_ss
    [closure] = [r for r in gc.get_referents(ss) if isinstance(r, tuple)]
    [record] = [r for r in gc.get_referents(closure) if isinstance(r, tuple)]  # beside its capsule
    assert any(item is error for item in record)

    target, name, value = types.SimpleNamespace(), "m", {"k": 1}
    coroutine = Drellin.a_e(target, name, value)
    referents = gc.get_referents(coroutine)
    assert all(any(r is o for r in referents) for o in (target, name, value))

    class Suspends:
        def __await__(self):
            yield "step"

    awaited = Suspends()
    target.m = lambda: awaited
    running = Drellin.a_e(target, "m")
    assert running.send(None) == "step"
    [iterator] = [r for r in gc.get_referents(running) if type(r).__name__ == "generator"]
    assert iterator.gi_frame.f_locals["self"] is awaited
    await_iterator = running.__await__()  # the third type: it drives the coroutine
    assert any(r is running for r in gc.get_referents(await_iterator))
    running.close()
    coroutine.close()


def test_a_cycle_through_a_functions_dict_is_collected(captured_ss):
    Drellin.s(len, ValueError(), "tb")
    [ss] = captured_ss
    ss.itself = ss  # ss -> its __dict__ -> ss
    assert any(r is vars(ss) for r in gc.get_referents(ss))
    gone = weakref.ref(ss)
    del ss, captured_ss[:]
    gc.collect()
    assert gone() is None


def test_a_dying_function_clears_its_weak_references(captured_ss):
    Drellin.s(len, ValueError(), "tb")
    [ss] = captured_ss
    called = []
    ref = weakref.ref(ss, called.append)
    del ss, captured_ss[:]
    gc.collect()
    assert ref() is None and called == [ref]


@pytest.mark.parametrize("order", list(itertools.permutations(["func", "error", "trace", "username"])))
def test_named_parameters_by_keyword_beside_extra_keywords(captured_ss, order):
    # Each keyword that names a parameter is compared with those before it;
    # only the same name given twice is an error.
    values = {"func": len, "error": ValueError("e"), "trace": "tb", "username": "u"}
    keywords = {name: values[name] for name in order}
    keywords.update(page=3, 名字="值")
    assert Drellin.s(**keywords) is None
    [ss] = captured_ss
    [(record, _)] = [r for r in gc.get_referents(ss) if isinstance(r, tuple)]
    assert record[:4] == (len, values["error"], "tb", "u") and record[5] == {"page": 3, "名字": "值"}


def test_a_dying_function_drops_its_names_and_its_type(captured_ss):
    function_type = type(Drellin.v)
    Drellin.s(len, ValueError(), "tb")  # warm up: the type's caches
    captured_ss.clear()
    gc.collect()  # functions of earlier tests that only the collector frees
    before = sys.getrefcount(function_type)
    names = []
    for _ in range(50):
        Drellin.s(len, ValueError(), "tb")
        ss = captured_ss.pop()
        ss.__name__, ss.__qualname__ = Name("ss"), Name("Drellin.s.<locals>.ss")
        names += [weakref.ref(ss.__name__), weakref.ref(ss.__qualname__)]
        del ss
    gc.collect()
    assert sys.getrefcount(function_type) == before
    assert all(name() is None for name in names)


@pytest.mark.parametrize(
    "values, kwnames, message",
    [
        ((1, 2, 3), ("s", "s"), "v() got multiple values for keyword argument 's'"),
        ((1, 2), ("v", "v"), "v() got multiple values for keyword argument 'v'"),
        ((1, 2), (1,), "keywords must be strings"),
        ((1, 2, 3), ("s", 2), "keywords must be strings"),
    ],
)
def test_keyword_names_from_c_are_checked(values, kwnames, message):
    # The last len(kwnames) values are the keyword arguments.
    _testcapi = pytest.importorskip("_testcapi")
    with pytest.raises(TypeError) as error:
        _testcapi.pyobject_vectorcall(Drellin.v, values, kwnames)
    assert str(error.value) == message


def test_function_type_belongs_to_the_module():
    function_type = type(Drellin.v)
    assert function_type.__module__ == MODULE
    assert inspect.getmodule(function_type) is drellin_module
    assert Drellin.v.__module__ == MODULE and Drellin.v.__doc__ is None
    assert inspect.getmodule(Drellin.v) is drellin_module
