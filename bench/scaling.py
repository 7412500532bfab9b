"""The members on one thread and on two at once, each thread with a target of
its own: CPU time per call (`time.thread_time` around each thread's calls)
and calls per second. On a free-threaded CPython the two threads run in
parallel: a call should cost each of them what it costs one thread alone,
and the second thread should nearly double the rate; with the GIL it cannot.
A bare call (a Python function of the same three arguments) is the
interpreter's own figure. Prints the best of ROUNDS runs of CALLS calls a
thread.

    python bench/scaling.py [CALLS] [ROUNDS]"""

import sys
import sysconfig
import threading
import time

from drellintools.drellins.drellin import Drellin

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5


class Target:
    def m(self, x=None, **kwargs):
        return x

    async def am(self, x):
        return x


def bare(self, e, v=None):
    return v


def s_e_text(target, calls):
    call = Drellin.s_e
    for _ in range(calls):
        call(target, "m", "x")


def s_e_dict(target, calls):
    call = Drellin.s_e
    for _ in range(calls):
        call(target, "m", {"a": 1, "b": 2})


def a_e(target, calls):
    call = Drellin.a_e
    for _ in range(calls):
        try:
            call(target, "am", "x").send(None)
        except StopIteration:
            pass


def v(target, calls):
    call = Drellin.v
    for _ in range(calls):
        call(target)


def bare_call(target, calls):
    call = bare
    for _ in range(calls):
        call(target, "m", "x")


def run(work, threads):
    """(CPU seconds per call, calls a second) of `threads` threads each making
    CALLS calls, started together."""
    start = threading.Barrier(threads + 1)
    cpu = [0.0] * threads

    def worker(k):
        target = Target()
        start.wait()
        began = time.thread_time()
        work(target, CALLS)
        cpu[k] = time.thread_time() - began

    workers = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    began = time.perf_counter()
    for w in workers:
        w.join()
    wall = time.perf_counter() - began
    return sum(cpu) / (threads * CALLS), threads * CALLS / wall


def main():
    free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    print(f"CPython {sys.version.split()[0]}{' free-threaded' if free else ''}, GIL enabled: "
          f"{getattr(sys, '_is_gil_enabled', lambda: True)()}, {CALLS} calls a thread, best of {ROUNDS}")
    print("| call | CPU ns/call, 1 thread | CPU ns/call, 2 threads | ratio | calls/s, 1 thread | "
          "calls/s, 2 threads | scaling |")
    print("|---|---|---|---|---|---|---|")
    cases = (("`s_e` text", s_e_text), ("`s_e` dict", s_e_dict), ("`a_e`", a_e), ("`v`", v),
             ("bare call", bare_call))
    for name, work in cases:
        work(Target(), 1000)  # warm up
        one = [run(work, 1) for _ in range(ROUNDS)]
        two = [run(work, 2) for _ in range(ROUNDS)]
        cpu_one, cpu_two = min(c for c, _ in one), min(c for c, _ in two)
        rate_one, rate_two = max(r for _, r in one), max(r for _, r in two)
        print(f"| {name} | {cpu_one * 1e9:.0f} | {cpu_two * 1e9:.0f} | {cpu_two / cpu_one:.2f} | "
              f"{rate_one:,.0f} | {rate_two:,.0f} | {rate_two / rate_one:.2f}x |")


if __name__ == "__main__":
    main()
