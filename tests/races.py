"""Races that plain Python survives, run against the module and against the
plain Python of reference/plain.py in turn, in one fresh interpreter. On a
free-threaded CPython the threads run truly in parallel; with the GIL they
interleave at its switches. Run as a script (tests/test_threads.py does):

    python races.py CASE SECONDS

It prints "CASE native N plain M", N and M being the wrong results seen in
SECONDS for each; a crash ends the process. The cases:

- bases: one thread assigns a host class's __bases__ back and forth while
  four call s_e (a dict and a str) and a_e on an instance;
- keywords: one thread empties and refills the keyword dictionary while four
  call s_e and a_e with it: a call sees the keywords of one moment;
- close: two threads close the same fresh a_e coroutines: each is released
  once (the arguments' reference counts come back). Without the GIL plain
  Python's `async def` does not survive it (CPython 3.13t's own close of a
  coroutine races, and its heap is corrupted): plain is not run there, "-";
- first_failure: eight threads fail in s_e and a_e at once, for the first
  time in the process: each traceback names the member once, with one code.
"""

import pathlib
import sys
import sysconfig
import threading
import time

here = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(here), str(here.parent / "reference")]

import plain  # noqa: E402
from support import run_to_end as drive  # noqa: E402

from drellintools.drellins import drellin as native  # noqa: E402

CALLERS = 4


def for_a_while(seconds, writer, caller):
    """writer() on one thread and caller() on CALLERS, until `seconds` pass;
    the callers' wrong results, added up."""
    stop = threading.Event()
    wrong = [0] * CALLERS
    errors = []

    def write():
        while not stop.is_set():
            writer()

    def call(k):
        try:
            while not stop.is_set():
                wrong[k] += caller()
        except BaseException as error:  # noqa: BLE001 - re-raised on the main thread
            errors.append(error)
            stop.set()

    threads = [threading.Thread(target=write)]
    threads += [threading.Thread(target=call, args=(k,)) for k in range(CALLERS)]
    for thread in threads:
        thread.start()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return sum(wrong)


def bases(impl, seconds):
    class A:
        def m(self, *args, **kwargs):
            return "A"

        async def am(self, **kwargs):
            return "A"

    class B:
        def m(self, *args, **kwargs):
            return "B"

        async def am(self, **kwargs):
            return "B"

    class Host(A):
        pass

    host = Host()
    flip = [(B,), (A,)]

    def writer():
        Host.__bases__ = flip[0]
        flip.reverse()

    def caller():
        results = (impl.Drellin.s_e(host, "m", {"x": 1}), impl.Drellin.s_e(host, "m", "t"),
                   drive(impl.Drellin.a_e(host, "am", {"x": 1})))
        return sum(result not in ("A", "B") for result in results)

    return for_a_while(seconds, writer, caller)


def keywords(impl, seconds):
    first, second = {"a": 1, "b": 2}, {"c": 3, "d": 4, "e": 5, "f": 6}
    shared = dict(first)
    seen_whole = {frozenset(), frozenset(first.items()), frozenset(second.items())}
    fill = [second, first]

    class Host:
        def m(self, **kwargs):
            return frozenset(kwargs.items())

        async def am(self, **kwargs):
            return frozenset(kwargs.items())

    host = Host()

    def writer():
        shared.clear()
        shared.update(fill[0])
        fill.reverse()

    def caller():
        results = (impl.Drellin.s_e(host, "m", shared), drive(impl.Drellin.a_e(host, "am", shared)))
        return sum(result not in seen_whole for result in results)

    return for_a_while(seconds, writer, caller)


def close(impl, seconds):
    class Target:
        def m(self):
            return None

    target, name, value = Target(), "m", {"k": 1}
    before = [sys.getrefcount(o) for o in (target, value)]
    wrong = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        coroutines = [impl.Drellin.a_e(target, name, value) for _ in range(200)]
        start = threading.Barrier(2)

        def close_all():
            start.wait()
            for coro in coroutines:
                try:
                    coro.close()
                except ValueError:  # the other thread is closing it: "already executing"
                    pass

        threads = [threading.Thread(target=close_all) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        del coroutines
        wrong += [sys.getrefcount(o) for o in (target, value)] != before
    return wrong


def first_failure(impl, seconds):
    del seconds  # the first failure happens once in a process
    threads = 8
    start = threading.Barrier(threads)
    codes = {"s_e": set(), "a_e": set()}
    wrong = [0]

    def fail():
        start.wait()
        for member, call in (("s_e", lambda: impl.Drellin.s_e(object(), "missing", None)),
                             ("a_e", lambda: drive(impl.Drellin.a_e(object(), "missing")))):
            try:
                call()
            except AttributeError as error:
                tb, entries = error.__traceback__, []
                while tb:
                    if tb.tb_frame.f_code.co_name.rpartition(".")[2] == member:
                        entries.append(tb.tb_frame.f_code)
                    tb = tb.tb_next
                if len(entries) != 1:
                    wrong[0] += 1
                codes[member].update(map(id, entries))
            else:
                wrong[0] += 1

    workers = [threading.Thread(target=fail) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return wrong[0] + sum(len(found) - 1 for found in codes.values())


CASES = {f.__name__: f for f in (bases, keywords, close, first_failure)}
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def plain_survives(case):
    return not (case == "close" and FREE_THREADED)


if __name__ == "__main__":
    case, seconds = sys.argv[1], float(sys.argv[2])
    counts = [CASES[case](native, seconds), CASES[case](plain, seconds) if plain_survives(case) else "-"]
    print(f"{case} native {counts[0]} plain {counts[1]}", flush=True)
