"""Awaitables, targets and send/throw/close scripts that drive an `a_e`
coroutine and its `async def` reference side by side; shared by the tests
and the property checks."""

import types

import plain

reference_a_e = plain.Drellin.a_e


class Yielder:
    def __init__(self, *values):
        self.values = values or ("a", "b")

    def __await__(self):
        received = []
        for value in self.values:
            received.append((yield value))
        return tuple(received)


class BareIterator:
    """An iterator without send, throw or close."""

    def __init__(self):
        self.left = 2

    def __iter__(self):
        return self

    def __next__(self):
        if self.left == 0:
            raise StopIteration("bare done")
        self.left -= 1
        return f"bare {self.left}"


class ThrowingIterator(BareIterator):
    def throw(self, *args):
        raise StopIteration(("caught", len(args)))

    def close(self):
        raise KeyError("close failed")


class RecoveringIterator(BareIterator):
    """Handles what is thrown into it and yields again."""

    def throw(self, *args):
        return ("recovered", len(args))


class Awaitable:
    def __init__(self, iterator):
        self.iterator = iterator

    def __await__(self):
        return self.iterator


@types.coroutine
def generator_based(value):
    got = yield ("gen", value)
    return ("gen result", got)


class Target:
    def __init__(self, a_e):
        self.a_e = a_e

    async def native(self, x="n"):
        got = await Yielder("first", "second")
        return ("native", x, got)

    def custom(self, x="c"):
        return Yielder(x)

    def generator(self, x="g"):
        return generator_based(x)

    def bare(self, x=None):
        return Awaitable(BareIterator())

    def throwing(self, x=None):
        return Awaitable(ThrowingIterator())

    def recovering(self, x=None):
        return Awaitable(RecoveringIterator())

    def nested(self, x=None):
        return self.a_e(self, "native", x)

    def plain(self, x=None):
        return 42

    def non_iterator(self, x=None):
        return Awaitable(object())

    def returns_coroutine(self, x=None):
        return Awaitable(Target.native(self))

    def raises(self, x=None):
        raise LookupError("from method")

    def raises_stop(self, x=None):
        raise StopIteration("stop")

    async def catches(self, x=None):
        try:
            await Yielder("c1")
        except ValueError as exc:
            return ("caught", str(exc))
        return "not thrown"


def outcome(action):
    try:
        return ("yield", action())
    except StopIteration as exc:
        return ("return", exc.value)
    except BaseException as exc:
        return ("raise", type(exc).__name__, str(exc))


def run_script(coro, script):
    steps = []
    for op, *arg in script:
        if op == "send":
            steps.append(outcome(lambda: coro.send(arg[0])))
        elif op == "throw":
            steps.append(outcome(lambda: coro.throw(*arg)))
        else:
            steps.append(outcome(lambda: coro.close()))
    return steps


SCRIPTS = {
    "run": [("send", None)] * 4,
    "send values": [("send", None), ("send", 1), ("send", 2), ("send", 3)],
    "bad first send": [("send", 5), ("send", None)],
    "throw suspended": [("send", None), ("throw", ValueError("boom")), ("send", None)],
    "throw class": [("send", None), ("throw", ValueError), ("send", None)],
    "throw at start": [("throw", KeyError("k")), ("send", None)],
    "throw stop at start": [("throw", StopIteration(3)), ("send", None)],
    "bad throw": [("throw", 1), ("send", None)],
    "throw nothing": [("send", None), ("throw",), ("send", None)],
    "throw four": [("send", None), ("throw", ValueError, ValueError("x"), None, None), ("send", None)],
    "close suspended": [("send", None), ("close",), ("send", None)],
    "close at start": [("close",), ("send", None)],
    "close twice": [("send", None), ("close",), ("close",)],
    "generator exit": [("send", None), ("throw", GeneratorExit()), ("send", None)],
    "after finish": [("send", None)] * 3 + [("throw", ValueError("late"))],
}

METHODS = [
    ("native", None),
    ("native", "text"),
    ("native", {"x": 5}),
    ("native", 7),
    ("custom", None),
    ("generator", None),
    ("bare", None),
    ("throwing", None),
    ("recovering", None),
    ("nested", None),
    ("plain", None),
    ("non_iterator", None),
    ("returns_coroutine", None),
    ("raises", None),
    ("raises_stop", None),
    ("missing", 3),
    ("catches", None),
]
