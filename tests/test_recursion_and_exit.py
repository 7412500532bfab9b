"""The hostile host: code that recurses through a member, drops long chains,
exits while a member is running, or hands over objects that lie about their
class. Where the same members written in Python raise or exit cleanly, so
must the module. Anything that could crash runs in a child interpreter."""

import platform
import re
import sys

import pytest

from drellintools.drellins.drellin import Drellin
from support import run_python

MODULE = "drellintools.drellins.drellin"

def on_thread(kib):
    return (
        "import threading\n"
        f"threading.stack_size({kib} * 1024)\n"
        "t = threading.Thread(target=run, args=(body,)); t.start(); t.join()"
    )


# Runs `body` on the main thread, or on a thread with a stack of that size.
STACKS = {"main thread": "run(body)"} | {
    f"{kib} KiB thread": on_thread(kib) for kib in (256, 384, 640, 2048)
}

# What the running interpreter says when it refuses to go deeper: 3.13
# counts calls, 3.14 and later measure the C stack.
RECURSION_MESSAGE = re.compile(r"RecursionError: (maximum recursion depth exceeded|Stack overflow \(used \d+ kB\))")

RECURSION_PRELUDE = f"""
import functools, sys
from {MODULE} import Drellin
class View: pass
view = View()
def run(body):
    try:
        body()
    except RecursionError as e:
        print("RecursionError:", e)
"""

# Each host method is the member itself through a partial: no Python frame
# between one call and the next.
SELF_CALLS = {
    "s_e": "view.m = functools.partial(Drellin.s_e, view, 'm')\ndef body(): Drellin.s_e(view, 'm')",
    "put_save_data": (
        "view.put = functools.partial(Drellin.put_save_data, view, {})\n"
        "def body(): Drellin.put_save_data(view, {}, {})"
    ),
    "post_save_data": (
        "view.post = functools.partial(Drellin.post_save_data, view)\n"
        "def body(): Drellin.post_save_data(view, {})"
    ),
    "v through __bool__": (
        "class Truth:\n    def __eq__(self, other): return self\n"
        "truth = Truth()\nTruth.__bool__ = staticmethod(functools.partial(Drellin.v, truth))\n"
        "def body(): Drellin.v(truth)"
    ),
    "v through print": (
        "import sys, types\n"
        "out = types.SimpleNamespace(write=functools.partial(Drellin.v, s=True), flush=lambda: None)\n"
        "def body():\n    sys.stdout, saved = out, sys.stdout\n"
        "    try: Drellin.v(1, True)\n    finally: sys.stdout = saved"
    ),
    "v through __eq__": (
        "class Same:\n    def __eq__(self, other): return Drellin.v(self)\n"
        "def body(): Drellin.v(Same())"
    ),
    "v through __eq__, no frame between": (
        "class Same: pass\nSame.__eq__ = staticmethod(functools.partial(Drellin.v))\n"
        "same = Same()\ndef body(): Drellin.v(same)"
    ),
    "a_e through a def": (
        "def m(): return Drellin.a_e(view, 'm')\nview.m = m\n"
        "def body(): Drellin.a_e(view, 'm').send(None)"
    ),
    "a_e through a partial": (
        "view.m = functools.partial(Drellin.a_e, view, 'm')\n"
        "def body(): Drellin.a_e(view, 'm').send(None)"
    ),
}


@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize("case", SELF_CALLS)
def test_self_recursion_raises_recursion_error(case, stack):
    result = run_python(RECURSION_PRELUDE + SELF_CALLS[case] + "\n" + STACKS[stack])
    assert result.returncode == 0, result.stderr[-2000:]
    assert RECURSION_MESSAGE.match(result.stdout), result.stdout


def test_deep_chains_recover_and_unwind():
    # A delegation chain that fits stays usable: throw and close travel its
    # whole depth, and the value comes back up through every level.
    depth = 300

    class Node:
        def __init__(self, n):
            self.n = n

        def m(self):
            return Drellin.a_e(Node(self.n - 1), "m") if self.n else Leaf()

    class Leaf:
        def __await__(self):
            received = yield "leaf"
            return received

    coro = Drellin.a_e(Node(depth), "m")
    assert coro.send(None) == "leaf"
    with pytest.raises(StopIteration) as stop:
        coro.send(42)
    assert stop.value.value == 42

    coro = Drellin.a_e(Node(depth), "m")
    coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError("x"))
    coro = Drellin.a_e(Node(depth), "m")
    coro.send(None)
    coro.close()


def test_long_chain_of_coroutines_is_dropped_safely():
    result = run_python(
        f"""
        import warnings
        from {MODULE} import Drellin
        warnings.simplefilter("ignore")
        chain = None
        for _ in range(200_000):
            chain = Drellin.a_e(None, "m", chain)
        del chain
        print("dropped")
        """
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout == "dropped\n"


def test_dropping_coroutines_gives_back_the_recursion_budget():
    # Each suspended coroutine is dropped through the trashcan, which takes a
    # unit of the thread's recursion budget and must give it back.
    class Once:
        def __await__(self):
            yield

    class Deep:
        depth = 0

        def m(self):
            self.depth += 1
            Drellin.s_e(self, "m")

    def reachable_depth():
        deep = Deep()
        with pytest.raises(RecursionError):
            deep.m()
        return deep.depth

    host = type("Host", (), {"m": lambda self: Once()})()
    before = reachable_depth()
    for _ in range(50_000):
        Drellin.a_e(host, "m").send(None)
    assert reachable_depth() == before


# --- exit while a daemon thread is inside a member ---------------------------------------------

# `Slow` is dropped by the module's own code inside the member; its finaliser
# releases the GIL, and the interpreter finalizes meanwhile (held up by
# `Linger`), so the daemon thread is ended inside the member's frames.
EXIT_PRELUDE = f"""
import sys, threading, time
from {MODULE} import Drellin, AsyncioThread
entered = threading.Event()

class Slow:
    def __del__(self, sleep=time.sleep):
        entered.set()
        sleep(0.5)

class Linger:
    def __del__(self, sleep=time.sleep):
        sleep(1.5)

sys.modules["zz_linger"] = Linger()

class Host:
    @property
    def slow(self):
        return Slow()
    def save_callback(self, data, flag):
        return Slow()
    def form_data_callback(self, entry):
        return 1
    @property
    def __name__(self):
        return Slow()

class Entry:
    key = "k"
    subordinate = None
    @property
    def select(self):
        return Slow()

class Data(dict):
    def __setitem__(self, key, value):
        pass

class Row(dict):
    def get(self, key):
        return Slow()

class Loop:
    def run_forever(self):
        return Slow()

host = Host()
host.form_data = [Entry()]
"""

IN_MEMBER = {
    "v": "class Eq:\n    def __eq__(self, other): return Slow()\n    def __bool__(self): return True\n"
    "def body(): Drellin.v(Eq())",
    "s_e": "def body(): Drellin.s_e(host, 'slow', 0)",
    "a_e": "def body(): Drellin.a_e(host, 'slow', 0).send(None)",
    "add_from_data": "def body(): Drellin.add_from_data(host)",
    "edit_form_data": "def body(): Drellin.edit_form_data(host, {'k': 1}, [Entry()], None)",
    "put_save_data": "def body(): Drellin.put_save_data(host, Row(), Data())",
    "post_save_data": "def body(): Drellin.post_save_data(host, {})",
    "s": "def body(): Drellin.s(host, ValueError('x'), 'trace')",
    "AsyncioThread.run": "def body(): AsyncioThread(Loop()).run()",
}


@pytest.mark.parametrize("member", IN_MEMBER)
def test_exit_while_a_daemon_thread_is_inside_a_member(member):
    result = run_python(
        EXIT_PRELUDE
        + IN_MEMBER[member]
        + "\nthreading.Thread(target=body, daemon=True).start()\nentered.wait()\n"
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert "terminate" not in result.stderr


# --- a set-up that fails part-way --------------------------------------------------------------


# --- lookup order and instance tests ----------------------------------------------------------


# --- attributes and tracebacks ------------------------------------------------------------------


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
