"""Every member from 8 threads at once on shared host objects, each result
compared with what the plain Python of reference/plain.py gives for the same
call. Run as a script (tests/test_threads.py runs it in a fresh interpreter):
on a free-threaded CPython the members then run truly in parallel. It prints
one line per case and "gil <enabled>" at the end; any mismatch or error raises."""

import asyncio
import pathlib
import sys
import threading
import time

here = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(here), str(here.parent / "reference")]

import plain  # noqa: E402
from hosts import CallbackView, Entry, Methods, Target, View  # noqa: E402

from drellintools.drellins import drellin as native  # noqa: E402

THREADS = 8
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 200


def drive(coro):
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


def together(work):
    """Runs work(k) on THREADS threads released at once; re-raises the first error."""
    start = threading.Barrier(THREADS)
    errors = []

    def run(k):
        start.wait()
        try:
            work(k)
        except BaseException as error:  # noqa: BLE001 - carried to the main thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


# Shared by every thread: the hosts are read (and their logs appended to) at once.
target = Target()
KEYWORDS = [{"a": 1}, {"b": 2, "c": 3}, {"a": 1, "b": 2}, {"x": [1]}, {}]
entries = [Entry("name"), Entry("kind", select=lambda: ["a", "b"]),
           Entry("product", subordinate="module", select=lambda: [1, 2]), Entry("module")]
row = {"name": "n", "kind": {"id": 7}, "product": 3, "module": ["m"]}
view, callback_view = View(entries, record=False), CallbackView(entries, record=False)
methods = Methods(record=False)


def members(m):
    """The calls of one round, by name, each result made comparable."""
    d = m.Drellin
    return {
        "test": lambda k: m.test(),
        "v": lambda k: (d.v(k), d.v(k, None)),
        "s_e text": lambda k: d.s_e(target, "m", f"t{k}"),
        "s_e dict": lambda k: [d.s_e(target, "m", kw) for kw in KEYWORDS],
        "s_e None": lambda k: d.s_e(target, "m"),
        "a_e": lambda k: [drive(d.a_e(target, "am", {"x": k})), drive(d.a_e(target, "am"))],
        "add_from_data": lambda k: [(e.key, e.select) for v in (view, callback_view)
                                    for e in d.add_from_data(v)],
        "edit_form_data": lambda k: [(e.key, e.value, e.select) for v in (view, callback_view)
                                     for e in d.edit_form_data(v, row, entries, methods)],
        "put_save_data": lambda k: (d.put_save_data(view, {"id": 1}, {"k": k}),
                                    d.put_save_data(callback_view, {"id": 1}, {"k": k})),
        "post_save_data": lambda k: (d.post_save_data(view, {"k": k}), d.post_save_data(callback_view, {"k": k})),
    }


def check_members():
    expected = {name: [call(k) for k in range(THREADS)] for name, call in members(plain).items()}
    calls = members(native)
    for name, call in calls.items():
        def work(k, name=name, call=call):
            for _ in range(ROUNDS):
                got = call(k)
                if got != expected[name][k]:
                    raise AssertionError(f"{name}: {got!r} != {expected[name][k]!r}")
        together(work)
        print(name, "ok", flush=True)


def check_one_coroutine_from_two_threads():
    # As for `async def`: one thread runs the step, the other is told the
    # coroutine is already executing (or already done); never anything else.
    entered = threading.Event()
    release = threading.Event()

    class Slow:
        def m(self):
            return self

        def __await__(self):
            entered.set()
            release.wait(5)
            yield "step"
            return "done"

    outcomes = []
    for _ in range(50):
        entered.clear()
        release.clear()
        coro = native.Drellin.a_e(Slow(), "m")
        first = threading.Thread(target=lambda c=coro: outcomes.append(("first", c.send(None))))
        first.start()
        entered.wait(5)
        try:
            coro.send(None)
        except ValueError as error:
            outcomes.append(("second", str(error)))
        release.set()
        first.join()
        try:
            coro.send(None)
        except StopIteration as stop:
            outcomes.append(("last", stop.value))
    assert set(outcomes) == {("first", "step"), ("second", "coroutine already executing"),
                             ("last", "done")}, set(outcomes)

    def racing(k):
        for _ in range(ROUNDS):
            coro = shared[k // 2]
            try:
                drive(coro)
            except ValueError as error:
                assert str(error) == "coroutine already executing", error
            except RuntimeError as error:
                assert str(error) == "cannot reuse already awaited coroutine", error

    for _ in range(5):
        shared = [native.Drellin.a_e(target, "am", {"x": i}) for i in range(THREADS // 2)]
        together(racing)
    print("one coroutine from two threads ok", flush=True)


def check_function_attributes():
    # A function's attributes set and read from every thread at once, as a
    # plain function's may be.
    fn = native.Drellin.s_e
    saved = fn.__qualname__, fn.__doc__

    def work(k):
        for i in range(ROUNDS):
            fn.__qualname__ = f"q{k}"
            fn.__doc__ = f"d{k}"
            setattr(fn, f"a{k}", i)
            fn.__dict__[f"b{k}"] = i
            assert fn.__qualname__.startswith("q") and fn.__doc__.startswith("d")
            assert getattr(fn, f"a{k}") == i and fn.__dict__[f"b{k}"] == i
            assert native.Drellin.s_e(target, "m", "x") == ((("x",), {}))

    together(work)
    fn.__qualname__, fn.__doc__ = saved
    for k in range(THREADS):
        delattr(fn, f"a{k}")
        del fn.__dict__[f"b{k}"]
    print("function attributes ok", flush=True)


def check_loops_and_reports():
    def work(k):
        for _ in range(max(1, ROUNDS // 20)):
            loop = native.Drellin.t()
            future = asyncio.run_coroutine_threadsafe(asyncio.sleep(0, result=k), loop)
            assert future.result(10) == k
            loop.call_soon_threadsafe(loop.stop)
            while loop.is_running():
                time.sleep(0.001)
            loop.close()
            # Without mail settings each report is dropped on its own thread.
            native.Drellin.s(work, ValueError(k), "tb", f"user{k}", k, key=k)

    together(work)
    print("t and s ok", flush=True)


if __name__ == "__main__":
    check_members()
    check_one_coroutine_from_two_threads()
    check_function_attributes()
    check_loops_and_reports()
    print("gil", sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True)
