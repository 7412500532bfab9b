"""The coroutine of `Drellin.a_e`: closing, throwing, the never-awaited
warning, what it reports as unraisable and its traceback entry, each
compared with an `async def` of the same body where there is one."""

import asyncio
import collections
import ctypes
import gc
import inspect
import sys
import time
import traceback
import types
import warnings
import weakref

import plain
import pytest
from coroutine_cases import METHODS, SCRIPTS, Awaitable, Target, outcome, reference_a_e, run_script

from drellintools.drellins.drellin import Drellin
from support import DEBUG_BUILD, Recorder, outcome_of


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
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for a_e in (Drellin.a_e, reference_a_e):
            a_e(object(), "m")  # the warning made an error: reported as unraisable, as async def's
    assert [(type(r.exc_value), str(r.exc_value)) for r in reported] == [
        (RuntimeWarning, "coroutine 'Drellin.a_e' was never awaited")] * 2


async def awaits(target):
    return await target.m()


def outcome_of_close(coroutine):
    assert coroutine.send(None) == "step"
    try:
        return ("returned", coroutine.close())
    except BaseException as error:
        return ("raised", type(error), error.args)


def test_a_e_failure_has_a_traceback_entry():
    class Host:
        async def boom(self):
            raise KeyError("x")

    coro = Drellin.a_e(Host(), "boom")
    with pytest.raises(KeyError) as error:
        coro.send(None)
    names = [frame.name for frame in traceback.extract_tb(error.value.__traceback__)]
    assert "Drellin.a_e" in names and names[-1] == "boom"

    coro = Drellin.a_e(Host(), "missing")
    with pytest.raises(AttributeError) as error:
        coro.send(None)
    assert traceback.extract_tb(error.value.__traceback__)[-1].name == "Drellin.a_e"


@pytest.mark.parametrize(
    "args, expected",
    [
        ((ValueError,), ValueError()),
        ((ValueError, "x"), ValueError("x")),
        ((ValueError, ("x", 1)), ValueError("x", 1)),
        ((KeyError, KeyError("k")), KeyError("k")),
        ((LookupError, KeyError("k")), KeyError("k")),
    ],
)
def test_three_argument_throw_instantiates_like_the_interpreter(args, expected):
    coro = Drellin.a_e(object(), "m")
    with pytest.warns(DeprecationWarning), pytest.raises(BaseException) as error:
        coro.throw(*args, None)
    assert type(error.value) is type(expected) and error.value.args == expected.args


# The same body as an `async def`, from the plain-Python baseline.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("script", SCRIPTS, ids=list(SCRIPTS))
@pytest.mark.parametrize("method, value", METHODS, ids=[f"{m}-{v!r}" for m, v in METHODS])
def test_a_e_matches_async_def(method, value, script):
    if script == "throw stop at start" and DEBUG_BUILD:
        pytest.skip("a debug CPython (3.13 to 3.15) asserts in genobject.c when StopIteration is "
                    "thrown into an unstarted coroutine, async def included: no reference to compare with")
    native = run_script(Drellin.a_e(Target(Drellin.a_e), method, value), SCRIPTS[script])
    reference = run_script(reference_a_e(Target(reference_a_e), method, value), SCRIPTS[script])
    assert native == reference


def test_a_e_three_argument_throw():
    results = []
    for a_e in (Drellin.a_e, reference_a_e):
        coro = a_e(Target(a_e), "throwing")
        coro.send(None)
        with pytest.warns(DeprecationWarning):
            results.append(outcome(lambda: coro.throw(ValueError, ValueError("x"), None)))
    assert results[0] == results[1] == ("return", ("caught", 3))


@pytest.mark.filterwarnings("ignore:coroutine 'Target.native' was never awaited")
def test_a_e_messages():
    target = Target(Drellin.a_e)
    coro = Drellin.a_e(target, "native")
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started coroutine$"):
        coro.send(1)
    assert coro.send(None) == "first"
    assert coro.cr_await is not None and not coro.cr_running
    with pytest.raises(StopIteration):
        coro.send(None), coro.send(None)
    assert coro.cr_await is None
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.send(None)

    # What await refuses, in the running interpreter's words: as an async def says it.
    for method in ("plain", "non_iterator", "returns_coroutine"):
        expected = outcome_of(lambda: plain.Drellin.a_e(target, method).send(None))
        assert expected[:2] == ("raised", TypeError)
        assert outcome_of(lambda: Drellin.a_e(target, method).send(None)) == expected


@pytest.mark.parametrize("step", ["send", "throw", "close"])
def test_a_e_already_executing(step):
    class Reentrant:
        def m(self):
            return Awaitable(self)

        def __iter__(self):
            return self

        def __next__(self):  # steps the coroutine from inside its own step
            if step == "throw":
                return self.coro.throw(KeyError("k"))
            if step == "close":
                return self.coro.close()
            return self.coro.send(None)

    target = Reentrant()
    target.coro = Drellin.a_e(target, "m")
    with pytest.raises(ValueError, match="^coroutine already executing$"):
        target.coro.send(None)


@pytest.mark.parametrize("a_e", [Drellin.a_e, reference_a_e], ids=["native", "async def"])
def test_a_coroutine_is_running_while_its_awaited_iterator_handles_a_throw(a_e):
    class Reentrant:
        def m(self):
            return Awaitable(self)

        def __iter__(self):
            return self

        def __next__(self):
            return "suspended"

        def throw(self, *args):  # steps the coroutine from inside the throw it delegates
            self.running = self.coro.cr_running
            return self.coro.send(None)

    target = Reentrant()
    target.coro = a_e(target, "m")
    assert target.coro.send(None) == "suspended"
    with pytest.raises(ValueError, match="^coroutine already executing$"):
        target.coro.throw(KeyError("k"))
    assert target.running


@pytest.mark.parametrize("make_inner", [lambda t: Drellin.a_e(t, "native"), lambda t: t.native()])
def test_a_e_coroutine_being_awaited_already(make_inner):
    target = Target(Drellin.a_e)
    inner = make_inner(target)
    outer = Drellin.a_e(types.SimpleNamespace(m=lambda: inner), "m")
    assert outer.send(None) == "first"
    second = Drellin.a_e(types.SimpleNamespace(m=lambda: inner), "m")
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        second.send(None)
    outer.close()


def test_a_e_is_a_coroutine():
    import inspect

    assert asyncio.iscoroutinefunction(Drellin.a_e) and inspect.iscoroutinefunction(Drellin.a_e)
    assert not inspect.iscoroutinefunction(Drellin.s_e)
    coro = Drellin.a_e(Recorder(), "am")
    try:
        assert isinstance(coro, collections.abc.Coroutine) and asyncio.iscoroutine(coro)
        assert coro.__name__ == "a_e" and coro.__qualname__ == "Drellin.a_e"
        assert repr(coro).startswith("<coroutine object Drellin.a_e at 0x")
        assert isinstance(coro.__await__(), collections.abc.Iterator)
    finally:
        coro.close()


def test_a_e_call_does_nothing_but_bind():
    target = Recorder()
    coro = Drellin.a_e(target, "missing", {"a": 1})
    assert target.calls == []
    with pytest.raises(AttributeError):
        coro.send(None)


def test_a_e_never_awaited_warns():
    with pytest.warns(RuntimeWarning, match="^coroutine 'Drellin.a_e' was never awaited$"):
        Drellin.a_e(Recorder(), "am")
        gc.collect()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Drellin.a_e(Recorder(), "am").close()  # closed: no warning
        gc.collect()


def test_a_e_releases_references_when_done():
    import weakref

    class Target:
        async def am(self):
            return 1

    target = Target()
    ref = weakref.ref(target)
    coro = Drellin.a_e(target, "am")
    del target
    with pytest.raises(StopIteration):
        coro.send(None)
    assert ref() is None
    del coro


@pytest.mark.parametrize("a_e", [Drellin.a_e, reference_a_e], ids=["native", "async def"])
@pytest.mark.parametrize("steps", [[], ["send"], ["send", "close"]], ids=["never started", "suspended", "closed"])
def test_a_coroutine_can_be_weakly_referenced(a_e, steps):
    import weakref

    dropped = []
    coro = a_e(Target(a_e), "native")
    ref = weakref.ref(coro, dropped.append)
    assert ref() is coro
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the never-started one warns
        for step in steps:
            coro.send(None) if step == "send" else coro.close()
        del coro
        gc.collect()
    assert ref() is None and dropped == [ref]


def closing_awaitable(closed):
    """An awaitable class whose iterator suspends once and records its closing in `closed`."""

    class Inner:
        def __await__(self):
            try:
                yield "x"
            finally:
                closed.append(True)

    return Inner


@pytest.mark.parametrize("a_e", [Drellin.a_e, reference_a_e], ids=["native", "async def"])
@pytest.mark.parametrize("started", [False, True], ids=["never started", "suspended"])
def test_an_unfinished_coroutine_dropped_is_released_without_a_collection(a_e, started):
    closed = []

    class Target:
        m = closing_awaitable(closed)

    target = Target()
    ref = weakref.ref(target)
    gc.disable()  # the last reference going must be enough
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the never-started one warns
            coro = a_e(target, "m")
            del target
            if started:
                coro.send(None)
            del coro
        assert ref() is None and closed == [True] * started
    finally:
        gc.enable()


def test_suspended_coroutine_closes_awaited_on_collection():
    closed = []
    coro = Drellin.a_e(types.SimpleNamespace(m=closing_awaitable(closed)), "m")
    coro.send(None)
    del coro
    gc.collect()
    assert closed == [True]


class Service:
    def __init__(self):
        self.loop_results = []

    async def slow(self, delay):
        await asyncio.sleep(float(delay))
        return f"slept {delay}"

    async def with_future(self, **kw):
        fut = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_later(0.01, fut.set_result, kw)
        return await fut

    def future(self):
        fut = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_soon(fut.set_result, "future value")
        return fut

    def task(self):
        return asyncio.ensure_future(self.slow("0"))


def test_a_e_runs_as_tasks():
    service = Service()

    async def main():
        results = await asyncio.gather(
            Drellin.a_e(service, "slow", "0.01"),
            Drellin.a_e(service, "with_future", {"a": 1}),
            Drellin.a_e(service, "future"),
            Drellin.a_e(service, "task"),
            Drellin.a_e(service, "slow", 5),  # not called
            asyncio.create_task(Drellin.a_e(service, "slow", "0")),
        )
        direct = await Drellin.a_e(service, "slow", "0")  # awaited from an async def
        return results, direct

    results, direct = asyncio.run(main())
    assert results == ["slept 0.01", {"a": 1}, "future value", "slept 0", None, "slept 0"]
    assert direct == "slept 0"


def test_a_e_task_cancellation():
    service = Service()

    async def main():
        task = asyncio.create_task(Drellin.a_e(service, "slow", "10"))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = asyncio.run(main())
    assert task.cancelled()


def test_a_e_on_the_loop_thread_of_t():
    loop = Drellin.t()
    try:
        future = asyncio.run_coroutine_threadsafe(Drellin.a_e(Service(), "slow", "0.01"), loop)
        assert future.result(timeout=10) == "slept 0.01"
    finally:
        loop.call_soon_threadsafe(loop.stop)
        while loop.is_running():
            time.sleep(0.01)
        loop.close()


def test_await_iterator_drives_the_same_coroutine():
    target = Target(Drellin.a_e)
    coro = Drellin.a_e(target, "native")
    it = coro.__await__()
    assert iter(it) is it
    assert next(it) == "first"
    assert it.send("one") == "second"
    with pytest.raises(StopIteration) as stop:
        it.send("two")
    assert stop.value.value == ("native", "n", ("one", "two"))
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        next(coro.__await__())

    coro = Drellin.a_e(target, "catches")
    it = coro.__await__()
    assert next(it) == "c1"
    with pytest.raises(StopIteration) as stop:
        it.throw(ValueError("via the iterator"))
    assert stop.value.value == ("caught", "via the iterator")

    coro = Drellin.a_e(target, "native")
    it = coro.__await__()
    next(it)
    assert it.close() is None and coro.cr_await is None


def test_tuple_results_are_not_unpacked():
    class T:
        async def pair(self):
            return (1, 2)

        async def error_value(self):
            return ValueError("a value, not raised")

    for name, expected in (("pair", (1, 2)), ("error_value", "a value, not raised")):
        with pytest.raises(StopIteration) as stop:
            Drellin.a_e(T(), name).send(None)
        value = stop.value.value
        assert value == expected or (isinstance(value, ValueError) and str(value) == expected)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize(
    "args",
    [(ValueError, None, 5), (ValueError("x"), "separate"), (5,), (ValueError, ("a", 1), None)],
    ids=["bad traceback", "instance with a value", "not an exception", "tuple of arguments"],
)
def test_a_e_throw_arguments_like_a_coroutine(args):
    def thrown(coro):
        try:
            coro.throw(*args)
        except BaseException as e:
            return type(e), e.args

    assert thrown(Drellin.a_e(Recorder(), "am")) == thrown(reference_a_e(Recorder(), "am"))


def test_a_e_awaits_another_coroutines_await_iterator():
    inner = Drellin.a_e(Recorder(), "am", {"x": 21})
    outer = Drellin.a_e(types.SimpleNamespace(m=lambda: Awaitable(inner.__await__())), "m")
    assert not outer.cr_suspended
    with pytest.raises(StopIteration) as stop:
        outer.send(None)
    assert stop.value.value == 42 and not outer.cr_suspended


def collector_clear(obj):
    """Runs the type's tp_clear on obj, as the collector does to break a cycle."""
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(obj), 51))  # GIL held
    assert tp_clear(obj) == 0


class Pending:
    def __await__(self):
        yield "pending"
        return "done"


class Suspends:
    def m(self):
        return Pending()


def suspended():
    coro = Drellin.a_e(Suspends(), "m")
    assert coro.send(None) == "pending"
    return coro


def created():
    return Drellin.a_e(Suspends(), "m")


@pytest.mark.parametrize("make", [created, suspended])
def test_a_coroutine_the_collector_cleared_is_finished(make):
    coro = make()
    collector_clear(coro)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert coro.cr_await is None and coro.cr_frame is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.throw(ValueError("x"))
    assert coro.close() is None
    del coro
    gc.collect()  # dropping it warns of nothing and frees nothing twice


def test_an_await_iterator_the_collector_cleared_drives_nothing():
    coro = suspended()
    iterator = coro.__await__()
    collector_clear(iterator)
    for step in (lambda: next(iterator), lambda: iterator.send(None), lambda: iterator.throw(KeyError)):
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            step()
    assert iterator.close() is None
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED  # its coroutine is untouched
    coro.close()


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_inspect_reads_the_state_of_a_coroutine():
    coro = created()
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    assert inspect.getcoroutinelocals(coro) == {}
    assert coro.cr_code is None and coro.cr_frame.f_code.co_name == "Drellin.a_e"
    assert coro.send(None) == "pending"
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    with pytest.raises(StopIteration):
        coro.send(None)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert inspect.getcoroutinelocals(coro) == {}
