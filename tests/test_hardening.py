"""The second round of the hostile host: no borrowed pointer held across host
code, no call made with an exception set, keyword names that are one name as
text, nothing of a call kept after it, a collector that sees every reference.
Anything that could crash runs in a child interpreter."""

import gc
import itertools
import platform
import sys
import types
import weakref

import pytest

from drellintools.drellins import drellin as drellin_module
from drellintools.drellins.drellin import Drellin
from support import run_python, run_to_end


@pytest.fixture
def captured_ss(monkeypatch):
    """The notification callables that Drellin.s makes, kept instead of started."""
    made = []

    class Capture:
        def __init__(self, target):
            made.append(target)

        def start(self):
            pass

    monkeypatch.setattr(drellin_module, "threading", types.SimpleNamespace(Thread=Capture))
    return made


def test_a_format_that_reclasses_the_error_leaves_the_report_intact():
    # The error's class is formatted for the body; a metaclass __format__ that
    # re-classes the error drops the last reference to that class.
    result = run_python(
        """
        import gc, threading
        from drellintools.drellins.drellin import Drellin

        class Meta(type):
            def __format__(cls, format_spec):
                global Temporary
                err.__class__ = Plain
                Temporary = None
                gc.collect()
                raise ValueError("no format")

        class Temporary(Exception, metaclass=Meta):
            pass

        class Plain(Exception):
            pass

        err = Temporary("x")
        Drellin.s(len, err, "tb")
        del err
        for t in threading.enumerate()[1:]:
            t.join()
        print("ok")
        """,
        env={"DRELLIN_SMTP_HOST": "", "DRELLIN_MAIL_ACCOUNT": ""},
    )
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr


def test_a_prepare_that_frees_the_metaclass_fails_the_import_cleanly():
    result = run_python(
        """
        import gc, sys, threading

        class Other(type):
            pass

        class Namespace(dict):
            def __setitem__(self, key, value):
                gc.collect()  # frees the metaclass, which only a cycle of its own still held
                super().__setitem__(key, value)

        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                global Meta
                if name == "AsyncioThread":  # the module's class, not Base itself
                    bases[0].__class__ = Other  # the base's metaclass is now another
                    Meta = None
                    return Namespace()
                return {}

        class Base(threading.Thread, metaclass=Meta):
            pass

        threading.Thread = Base
        try:
            import drellintools.drellins.drellin
        except TypeError as e:
            print("TypeError", "drellintools.drellins.drellin" in sys.modules)
        else:
            print("imported")
        """
    )
    assert result.returncode == 0, result.stderr
    # As the class statement: the base's metaclass now conflicts with Meta.
    assert result.stdout == "TypeError False\n"


class CountingLookups:
    lookups = 0

    def __getattribute__(self, name):
        type(self).lookups += 1
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("member", ["s_e", "a_e"])
def test_a_failed_lookup_with_non_str_keys_raises_it_after_one_lookup(member):
    target = CountingLookups()
    call = getattr(Drellin, member)
    with pytest.raises(AttributeError, match="missing"):
        result = call(target, "missing", {1: 2})
        if member == "a_e":
            run_to_end(result)
    assert CountingLookups.lookups == 1
    CountingLookups.lookups = 0


class NoArgs:
    pass


@pytest.mark.parametrize("member", ["s_e", "a_e"])
@pytest.mark.parametrize("keywords", [{1: 2}, {"a": 1, 2: 3}])
def test_non_str_keys_go_to_the_callee_which_decides(member, keywords):
    target = types.SimpleNamespace(m=NoArgs)
    with pytest.raises(TypeError) as python:
        target.m(**keywords)
    with pytest.raises(TypeError) as native:
        result = getattr(Drellin, member)(target, "m", keywords)
        if member == "a_e":
            run_to_end(result)
    assert str(native.value) == str(python.value) == "NoArgs() takes no arguments"


def test_non_str_keys_reach_a_callee_that_takes_them():
    def accepting(*args, **kw):
        return kw

    target = types.SimpleNamespace(m=dict)  # dict(**{1: 2}) is refused by dict itself
    with pytest.raises(TypeError, match="keywords must be strings"):
        Drellin.s_e(target, "m", {1: 2})
    assert Drellin.s_e(types.SimpleNamespace(m=accepting), "m", {"a": 1}) == {"a": 1}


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


class Key(str):
    pass


def test_nothing_of_a_call_with_keywords_outlives_it():
    key = Key("a")
    seen = weakref.ref(key)
    async def later(**kw):
        return kw

    target = types.SimpleNamespace(m=lambda **kw: None, later=later)
    Drellin.s_e(target, "m", {key: 1})
    assert run_to_end(Drellin.a_e(target, "later", {key: 2})) == {"a": 2}
    del key
    gc.collect()
    assert seen() is None


def test_keyword_names_kept_between_calls_are_only_immortal_ones():
    target = types.SimpleNamespace(m=lambda **kw: kw)
    key = "".join(["k", "a"])  # made at run time: mortal
    before = sys.getrefcount(key)
    assert Drellin.s_e(target, "m", {key: 1}) == {"ka": 1}
    assert sys.getrefcount(key) == before


def test_each_call_gets_the_keyword_names_of_its_own_keys():
    target = types.SimpleNamespace(m=lambda **kw: kw)
    # Values that are text too: a name and a value must never trade places.
    calls = [{"a": 1, "b": 2}, {"a": "x", "b": "y"}, {"b": 5, "a": 6}, {"a": 7, "c": "z"}, {"a": "w"},
             {Key("a"): 10, "b": 11}, {"".join(["a", "a"]): "v", "b": 13}, {"a": 14, "b": 15},
             {f"k{i}": str(i) for i in range(12)}]
    for keywords in calls:
        assert list(Drellin.s_e(target, "m", dict(keywords)).items()) == list(keywords.items())


# --- every reference the collector must see ------------------------------------------------------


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
    assert any(item is error for item in closure)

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


# --- the coroutine's close and its free list -------------------------------------------------------


class ClosesRaising:
    """An awaited iterator whose close() raises `error`."""

    def __init__(self, error):
        self.error = error

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "step"

    def close(self):
        raise self.error


async def awaits(target):
    return await target.m()


@pytest.mark.parametrize("how", ["close", "throw GeneratorExit"])
def test_a_value_returned_while_closing_ends_the_coroutine_with_it(how):
    target = types.SimpleNamespace(m=lambda: ClosesRaising(StopIteration("x")))
    results = []
    for coroutine in (awaits(target), Drellin.a_e(target, "m")):
        assert coroutine.send(None) == "step"
        try:
            results.append(coroutine.close() if how == "close" else coroutine.throw(GeneratorExit))
        except StopIteration as stop:
            results.append(("returned", stop.value))
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coroutine.send(None)
    assert results[0] == results[1]


def test_no_never_awaited_warning_is_lost_after_the_collector_finalized_one():
    # The collector finalizes coroutines that sit in cycles; their memory must
    # not be reused with that mark on it, or the next coroutine never warns.
    import warnings

    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        for _ in range(20):
            target = types.SimpleNamespace()
            target.c = Drellin.a_e(target, "m")  # target -> coroutine -> target
            del target
        gc.collect()
        collected = len(seen)
        for _ in range(40):
            Drellin.a_e(object(), "m")  # dropped at once, unawaited
    never = [w for w in seen if "was never awaited" in str(w.message)]
    assert collected == 20 and len(never) == 60


# --- stacks and interpreter life cycles ----------------------------------------------------------


@pytest.mark.skipif(not (sys.platform == "linux" and platform.machine() == "x86_64"),
                    reason="the ucontext_t layout below is glibc's on x86_64")
def test_members_run_on_a_stack_allocated_by_an_embedder():
    # makecontext/swapcontext run the callback on a heap-allocated stack, as
    # coroutine libraries and some embedders do; the guard's test of the
    # thread's own stack does not apply there.
    result = run_python(
        """
        import ctypes, types
        from drellintools.drellins.drellin import Drellin

        libc = ctypes.CDLL(None)
        main, fiber = ctypes.create_string_buffer(4096), ctypes.create_string_buffer(4096)
        stack = ctypes.create_string_buffer(1 << 20)
        results = []

        @ctypes.CFUNCTYPE(None)
        def body():
            try:
                results.append(Drellin.v(1))
                results.append(Drellin.s_e(types.SimpleNamespace(m=lambda: "called"), "m"))
            except BaseException as e:
                results.append(repr(e))

        assert libc.getcontext(fiber) == 0
        ctypes.c_void_p.from_buffer(fiber, 8).value = ctypes.addressof(main)    # uc_link
        ctypes.c_void_p.from_buffer(fiber, 16).value = ctypes.addressof(stack)  # uc_stack.ss_sp
        ctypes.c_size_t.from_buffer(fiber, 32).value = len(stack)              # uc_stack.ss_size
        libc.makecontext(fiber, body, 0)
        assert libc.swapcontext(main, fiber) == 0
        print(results)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[None, 'called']\n"


# --- what the mutation campaign showed untested --------------------------------------------------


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
    [closure] = [r for r in gc.get_referents(ss) if isinstance(r, tuple)]
    assert closure[:4] == (len, values["error"], "tb", "u") and closure[5] == {"page": 3, "名字": "值"}


def test_the_never_awaited_warning_points_where_the_coroutine_was_dropped():
    import warnings

    async def native():
        pass

    def drop():
        Drellin.a_e(object(), "m")
        native()

    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        drop()
    ours, theirs = seen
    assert ours.filename == theirs.filename == __file__
    assert ours.lineno == theirs.lineno - 1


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


def outcome_of_close(coroutine):
    assert coroutine.send(None) == "step"
    try:
        return ("returned", coroutine.close())
    except BaseException as error:
        return ("raised", type(error), error.args)


@pytest.mark.parametrize("error", [GeneratorExit(), StopIteration("x"), ValueError("v")],
                         ids=["GeneratorExit", "StopIteration", "ValueError"])
def test_close_when_the_awaited_iterators_close_raises(error):
    target = types.SimpleNamespace(m=lambda: ClosesRaising(error))
    assert outcome_of_close(Drellin.a_e(target, "m")) == outcome_of_close(awaits(target))


def test_what_a_dropped_coroutine_reports_as_unraisable(monkeypatch):
    import warnings

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    failing = Drellin.a_e(types.SimpleNamespace(m=lambda: ClosesRaising(ValueError("v"))), "m")
    failing.send(None)
    del failing  # closed on the way out: its close failed
    assert [type(r.exc_value) for r in reported] == [ValueError]
    reported.clear()
    closing = Drellin.a_e(types.SimpleNamespace(m=lambda: ClosesRaising(GeneratorExit())), "m")
    closing.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        Drellin.a_e(object(), "m")  # never awaited: a warning, nothing unraisable
    del closing
    assert reported == []
