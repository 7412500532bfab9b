"""The hostile host: code that recurses through a member, drops long chains,
exits while a member is running, or hands over objects that lie about their
class. Where the same members written in Python raise or exit cleanly, so
must the module. Anything that could crash runs in a child interpreter."""

import collections
import functools
import inspect
import re
import sys
import traceback
import unittest.mock

import plain
import pytest

from drellintools.drellins import drellin as drellin_module
from drellintools.drellins.drellin import Drellin
from support import Proxy, run_python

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


def test_functions_escaping_a_failed_set_up_work_on_what_it_bound():
    # As the functions of a Python module whose import raised part-way: they
    # keep the module's globals as the set-up left them.
    result = run_python(
        f"""
        import builtins, sys, threading
        import asyncio, copy, json, smtplib, datetime, email.mime.multipart, email.mime.text
        escaped = {{}}
        real = builtins.staticmethod

        def hostile(fn):
            escaped[fn.__name__] = fn
            if fn.__name__ == "post_save_data":
                raise RuntimeError("set-up broken")
            return real(fn)

        class Meta(type):
            def __new__(mcls, name, bases, ns):
                if name == "AsyncioThread":  # called before the class exists
                    try:
                        ns["__init__"](object(), None)
                    except RuntimeError as e:
                        print("early __init__:", e)
                return super().__new__(mcls, name, bases, ns)

        class HostThread(threading.Thread, metaclass=Meta):
            pass

        builtins.staticmethod = hostile
        threading.Thread = HostThread
        try:
            import {MODULE}
        except RuntimeError as e:
            print("import:", e)
        builtins.staticmethod = real

        class View:
            form_data = []
            def m(self): return "m"
            def put(self, data): return "put"
            def post(self, data): return "post"

        view = View()
        calls = {{
            "v": lambda f: f(1),
            "s_e": lambda f: f(view, "m"),
            "a_e": lambda f: f(view, "m").close(),
            "t": lambda f: type(f()).__name__,
            "add_from_data": lambda f: f(view),
            "edit_form_data": lambda f: f(view, {{}}, [], None),
            "put_save_data": lambda f: f(view, {{}}, {{}}),
            "post_save_data": lambda f: f(view, {{}}),
            "s": lambda f: f(len, ValueError(), ""),
        }}
        for name, call in calls.items():
            try:
                print(name, "->", call(escaped[name]))
            except Exception as e:
                print(name, "!", type(e).__name__, e)
        import {MODULE} as m
        print(m.test(), m.Drellin.v(1))
        """
    )
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stdout.splitlines()
    assert lines[:2] == ["early __init__: super(): empty __class__ cell", "import: set-up broken"]
    assert lines[2:] == [
        "v -> None",
        "s_e -> m",
        "a_e -> None",
        "t -> _UnixSelectorEventLoop",
        "add_from_data -> []",
        "edit_form_data -> []",
        "put_save_data -> put",
        "post_save_data -> post",
        "s -> None",
        "early __init__: super(): empty __class__ cell",  # the import that succeeds
        "测试函数 None",
    ]


# --- lookup order and instance tests ----------------------------------------------------------


class Target:
    def __init__(self):
        self.seen = []

    def m(self, *args, **kwargs):
        self.seen.append((args, kwargs))
        return "result"

    @property
    def prop(self):
        self.seen.append("prop read")
        return self.m


class StrictDict(dict):
    def keys(self):
        raise AssertionError("keys() before the method lookup")


def s_e_pair(v, name="m"):
    """(outcome, seen) from the module and from plain Python, for comparison."""
    outcomes = []
    for impl in (Drellin, plain.Drellin):
        target = Target()
        try:
            outcome = ("returned", impl.s_e(target, name, v))
        except Exception as e:
            outcome = ("raised", type(e), str(e))
        outcomes.append((outcome, target.seen))
    return outcomes


@pytest.mark.parametrize(
    "v, name",
    [
        (StrictDict(a=1), "missing"),
        ({1: 2}, "prop"),
        (StrictDict(), "missing"),
        (Proxy(str, None), "m"),
        (Proxy(dict, {"a": 1}), "m"),
        (Proxy(dict, {"a": 1}), "missing"),
        (Proxy(list, None), "m"),
        (unittest.mock.Mock(dict), "m"),  # a mock that imitates dict
        (collections.UserString("x"), "m"),
    ],
    ids=repr,
)
def test_s_e_looks_up_first_and_tests_instances_as_isinstance(v, name):
    native, reference = s_e_pair(v, name)
    assert native == reference


@pytest.mark.parametrize("v", [Proxy(str, None), Proxy(dict, {"b": 2}), StrictDict(c=3)], ids=repr)
def test_a_e_tests_instances_as_isinstance(v):
    async def reference(self, e, v):  # awaits what the method returns
        return await plain.Drellin.a_e(self, e, v)

    class AsyncTarget:
        async def m(self, *args, **kwargs):
            return args, sorted(kwargs)

    def drive(coro):
        try:
            coro.send(None)
        except StopIteration as stop:
            return stop.value
        except Exception as e:
            return type(e), str(e)

    assert drive(Drellin.a_e(AsyncTarget(), "m", v)) == drive(reference(AsyncTarget(), "m", v))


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


# --- attributes and tracebacks ------------------------------------------------------------------


def test_function_type_belongs_to_the_module():
    function_type = type(Drellin.v)
    assert function_type.__module__ == MODULE
    assert inspect.getmodule(function_type) is drellin_module
    assert Drellin.v.__module__ == MODULE and Drellin.v.__doc__ is None
    assert inspect.getmodule(Drellin.v) is drellin_module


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


class RowItem:
    """A row item that reports `cls` through __class__, with a dict's get."""

    def __init__(self, cls):
        self._cls = cls

    @property
    def __class__(self):
        return self._cls

    def get(self, key, default=None):
        return 5


@pytest.mark.parametrize("cls", [dict, list, tuple])
def test_edit_form_data_tests_row_items_as_isinstance(cls):
    class Entry:
        key, select, subordinate = "k", None, None

    outcomes = []
    for impl in (Drellin, plain.Drellin):
        try:
            outcomes.append(("value", type(impl.edit_form_data(None, {"k": RowItem(cls)}, [Entry()], None)[0].value)))
        except Exception as e:
            outcomes.append((type(e), str(e)))
    assert outcomes[0] == outcomes[1]
