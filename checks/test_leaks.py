"""Reference and memory leaks: many calls of every member, on success and error
paths, leave the allocator and the garbage collector where they were."""

import gc
import logging
import sys
import threading
import time
import types
import warnings
import weakref

import pytest

from drellintools.drellins.drellin import AsyncioThread, Drellin
from drellintools.drellins.drellin import test as module_test

import hosts
from hosts import CallbackView, Entry, Methods, View

ROUNDS = 3000
WARMUP = 300
# Measured: a few blocks move with interpreter caches (type attribute cache,
# free lists) whatever the workload; a leak of one object per call would show
# thousands.
BLOCK_TOLERANCE = 200
OBJECT_TOLERANCE = 20


# The description every view of these checks is made with.
FORM = [Entry("a", lambda: [1]), Entry("b", [2]), Entry("module")]


class Target(hosts.Target):
    def yielding(self):
        class Awaitable:
            def __await__(self):
                received = yield "first"
                return received

        return Awaitable()

    def raising(self):
        raise LookupError("x")

    def stopping(self):
        raise StopIteration("becomes a RuntimeError")


def expect(error, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{fn} did not raise {error}")


def drive(coro, value=None):
    try:
        coro.send(None)
        while True:
            coro.send(value)
    except StopIteration as stop:
        return stop.value


def module_calls():
    module_test()
    Drellin.v(1)
    expect(Exception, Drellin.v, float("nan"))
    expect(TypeError, Drellin.v)
    expect(TypeError, Drellin.v, 1, x=2)
    expect(TypeError, Drellin.v, 1, v=2)
    expect(TypeError, module_test, 1)
    expect(TypeError, Drellin.t, a=1)
    AsyncioThread(None)


def dispatch_calls():
    target = Target()
    Drellin.s_e(target, "m", {"a": 1, "b": [2]})
    Drellin.s_e(target, "m", "text")
    Drellin.s_e(target, "m")
    Drellin.s_e(target, "m", 5)
    expect(AttributeError, Drellin.s_e, target, "missing")
    expect(TypeError, Drellin.s_e, target, "m", {1: 2})
    expect(LookupError, Drellin.s_e, target, "raising")


def coroutine_paths():
    target = Target()
    drive(Drellin.a_e(target, "am", {"x": 2}))  # finished with a value
    drive(Drellin.a_e(target, "yielding"), "sent")
    expect(LookupError, drive, Drellin.a_e(target, "raising"))  # finished with an exception
    expect(RuntimeError, drive, Drellin.a_e(target, "stopping"))
    expect(TypeError, drive, Drellin.a_e(target, "m"))  # not awaitable
    coro = Drellin.a_e(target, "yielding")
    coro.send(None)
    expect(ValueError, coro.throw, ValueError("thrown"))  # thrown into
    coro = Drellin.a_e(target, "yielding")
    coro.send(None)
    coro.close()  # closed while suspended
    Drellin.a_e(target, "am").close()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        Drellin.a_e(target, "am")  # never awaited
    assert drive(Drellin.a_e(target, "m", 3)) is None
    wrapper = Drellin.a_e(target, "am").__await__()
    expect(StopIteration, lambda: [next(wrapper) for _ in range(5)])


def form_calls():
    Drellin.add_from_data(View(FORM))
    Drellin.add_from_data(CallbackView(FORM))
    row = {"a": {"id": "7"}, "b": ["x", "二"], "module": "m"}
    form = [Entry("a", lambda: [1], "module"), Entry("b", [1], "a"), Entry("module")]
    Drellin.edit_form_data(View(FORM), row, form, Methods())
    second = [Entry("b", lambda: [1], "x"), Entry("x")]
    Drellin.edit_form_data(CallbackView(FORM), {"b": {"k": "值"}, "x": {}}, second, None)
    expect(KeyError, Drellin.edit_form_data, View(FORM), {}, form, Methods())
    expect(AttributeError, Drellin.edit_form_data, View(FORM), row, [Entry("a", None, "zz")], None)
    Drellin.put_save_data(View(FORM), {"id": 1}, {})
    Drellin.put_save_data(CallbackView(FORM), {}, {"id": 2})
    Drellin.post_save_data(View(FORM), {})
    expect(AttributeError, Drellin.post_save_data, object(), {})


@pytest.fixture(autouse=True)
def records_not_kept():
    # pytest's log capture keeps every record of a test until it ends: the
    # dropped reports' records would count as the module's blocks.
    logger = logging.getLogger("drellintools.drellins.drellin")
    logger.disabled = True
    yield
    logger.disabled = False


def notify_calls():
    expect(TypeError, Drellin.s, 1)
    expect(TypeError, Drellin.s, 1, 2, 3, func=4)
    # Without mail settings the notification thread drops the mail at once.
    Drellin.s(len, ValueError("x"), "tb", "user", 1, 2, k=3)
    Drellin.s(object(), ValueError("x"), "tb")  # composition fails halfway
    for thread in threading.enumerate():
        if thread.name.endswith("(ss)"):
            thread.join(10)


def measure(workload, rounds):
    for _ in range(WARMUP):
        workload()
    # What the interpreter keeps for reuse (free lists, caches) fills up over
    # many calls: a report's thread fills it for a few thousand (after 300
    # reports, each 1,500 more left 73, 57, 18, 6, then no blocks). Warmed
    # until a batch of calls leaves next to nothing, which a leak never does.
    for _ in range(20):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(WARMUP // 3):
            workload()
        gc.collect()
        if sys.getallocatedblocks() - before < BLOCK_TOLERANCE // 10:
            break
    gc.collect()
    blocks, objects = sys.getallocatedblocks(), len(gc.get_objects())
    for _ in range(rounds):
        workload()
    # A joined thread finishes tearing down its thread state in its own time,
    # later on a busy machine: what it still holds is waited for, a while. A
    # leak of anything per call stays.
    deadline = time.monotonic() + 10
    while True:
        gc.collect()
        grown = sys.getallocatedblocks() - blocks, len(gc.get_objects()) - objects
        if (grown[0] < BLOCK_TOLERANCE and grown[1] < OBJECT_TOLERANCE) or time.monotonic() > deadline:
            return grown
        time.sleep(0.05)


@pytest.mark.parametrize(
    "workload, rounds",
    [
        (module_calls, ROUNDS),
        (dispatch_calls, ROUNDS),
        (coroutine_paths, ROUNDS),
        (form_calls, ROUNDS),
        (notify_calls, ROUNDS // 10),
    ],
)
def test_no_leaks(workload, rounds):
    blocks, objects = measure(workload, rounds)
    # The threads alive say what else ran while the blocks were counted.
    assert blocks < BLOCK_TOLERANCE and objects < OBJECT_TOLERANCE, (
        blocks, objects, [t.name for t in threading.enumerate()])


def test_loop_threads_do_not_leak():
    def one_loop():
        loop = Drellin.t()
        thread = next(t for t in threading.enumerate() if getattr(t, "_loop", None) is loop)
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()

    blocks, objects = measure(one_loop, 300)
    assert blocks < BLOCK_TOLERANCE and objects < OBJECT_TOLERANCE, (blocks, objects)


class Arg:
    pass


@pytest.mark.parametrize(
    "call",
    [
        lambda a, b, c: Drellin.v(a, b),
        lambda a, b, c: Drellin.s_e(types.SimpleNamespace(m=lambda **k: None), "m", {"x": a}),
        lambda a, b, c: drive(Drellin.a_e(types.SimpleNamespace(m=lambda: None), "m", c)),
        lambda a, b, c: Drellin.post_save_data(types.SimpleNamespace(post=lambda d: None), a),
        lambda a, b, c: Drellin.put_save_data(View(FORM), {"id": a}, {}),
        lambda a, b, c: expect(TypeError, Drellin.v, a, b, c),
        lambda a, b, c: Drellin.a_e(a, "m", b).close(),
        lambda a, b, c: Drellin.s(len, a, b, c, a, key=b),
    ],
)
def test_arguments_are_released(call):
    a, b, c = Arg(), Arg(), Arg()
    refs = [weakref.ref(x) for x in (a, b, c)]
    call(a, b, c)
    del a, b, c
    for thread in threading.enumerate():
        if thread.name.endswith("(ss)"):
            thread.join(10)
    gc.collect()
    assert [r() for r in refs] == [None, None, None]
