"""Calls per second of `s_e` and `a_e` on one thread and on two at once, each
thread with a target of its own: on a free-threaded CPython the two run in
parallel, and the second thread should nearly double the rate; with the GIL
it cannot. Prints the best of ROUNDS runs of CALLS calls a thread.

    python bench/scaling.py [CALLS] [ROUNDS]"""

import sys
import sysconfig
import threading
import time

from drellintools.drellins.drellin import Drellin

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5


class Target:
    def m(self, x):
        return x

    async def am(self, x):
        return x


def s_e(target, calls):
    call = Drellin.s_e
    for _ in range(calls):
        call(target, "m", "x")


def a_e(target, calls):
    call = Drellin.a_e
    for _ in range(calls):
        try:
            call(target, "am", "x").send(None)
        except StopIteration:
            pass


def rate(work, threads):
    """Calls a second of `threads` threads each making CALLS calls, started together."""
    start = threading.Barrier(threads + 1)
    workers = [threading.Thread(target=lambda: (start.wait(), work(Target(), CALLS))) for _ in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    began = time.perf_counter()
    for w in workers:
        w.join()
    return threads * CALLS / (time.perf_counter() - began)


def main():
    free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    print(f"CPython {sys.version.split()[0]}{' free-threaded' if free else ''}, GIL enabled: "
          f"{getattr(sys, '_is_gil_enabled', lambda: True)()}, {CALLS} calls a thread, best of {ROUNDS}")
    print("| member | 1 thread (calls/s) | 2 threads (calls/s) | scaling |")
    print("|---|---|---|---|")
    for name, work in (("s_e", s_e), ("a_e", a_e)):
        work(Target(), 1000)  # warm up
        one = max(rate(work, 1) for _ in range(ROUNDS))
        two = max(rate(work, 2) for _ in range(ROUNDS))
        print(f"| `{name}` | {one:,.0f} | {two:,.0f} | {two / one:.2f}x |")


if __name__ == "__main__":
    main()
