"""Calling a host's method by name, as `Drellin.s_e` does and `Drellin.a_e`
does on its first step: the call each kind of value selects, `**` as the
running interpreter unpacks it, the lookup made first, values tested as
isinstance tests them, and keyword names that nothing outlives."""

import asyncio
import collections
import collections.abc
import gc
import sys
import types
import unittest.mock
import weakref

import plain
import pytest
from coroutine_cases import Target

from drellintools.drellins.drellin import Drellin
from support import Proxy, Recorder, outcome_of, run_to_end


# --- s_e ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, call",
    [
        ((), ((), {})),
        ((None,), ((), {})),
        (("",), (("",), {})),
        (("text",), (("text",), {})),
        (({},), ((), {})),
        (({"a": 1, "b": 2},), ((), {"a": 1, "b": 2})),
        ((collections.OrderedDict(z=1),), ((), {"z": 1})),
        ((0,), None),
        (([1, 2],), None),
        ((("x",),), None),
        ((b"x",), None),
        ((types.MappingProxyType({"a": 1}),), None),
        ((collections.UserDict(a=1),), None),
    ],
)
def test_s_e_call_forms(args, call):
    target = Recorder()
    result = Drellin.s_e(target, "m", *args)
    if call is None:
        assert result is None and target.calls == []
    else:
        assert target.calls == [call] and result == ("m", *call)


def test_s_e_str_subclass_and_keywords():
    class S(str):
        pass

    target = Recorder()
    value = S("x")
    Drellin.s_e(self=target, e="m", v=value)
    assert target.calls[0][0][0] is value


def test_s_e_keyword_dictionary_is_a_copy():
    class Greedy:
        def m(self, **kwargs):
            kwargs["added"] = True
            kwargs.pop("a")
            return kwargs

    original = {"a": 1}
    assert Drellin.s_e(Greedy(), "m", original) == {"added": True}
    assert original == {"a": 1}

    class CallableClass:  # a callee that takes the keyword dictionary itself
        def __init__(self, **kwargs):
            kwargs["added"] = True

    class Holder:
        m = CallableClass

    Drellin.s_e(Holder(), "m", original)
    assert original == {"a": 1}


def test_s_e_emptying_the_dictionary_during_the_call():
    shared = {"a": object(), "b": object()}

    class Target:
        def m(self, a, b):
            shared.clear()
            return a, b

    a, b = shared["a"], shared["b"]
    assert Drellin.s_e(Target(), "m", shared) == (a, b)


def test_s_e_many_keywords():
    values = {f"k{i}": i for i in range(20)}
    assert Drellin.s_e(Recorder(), "m", values)[2] == values


class Unreadable:
    """Says it is a dict; reading it fails."""

    @property
    def __class__(self):
        return dict

    def keys(self):
        raise LookupError("unreadable")


@pytest.mark.parametrize(
    "target, name, value, error",
    [
        (Recorder(), "missing", 0, AttributeError),
        (Recorder(), "missing", None, AttributeError),
        (Recorder(), 5, None, TypeError),
        (types.SimpleNamespace(m=3), "m", None, TypeError),
        (Recorder(), "am", {"y": 1}, TypeError),
        (Recorder(), "m", Unreadable(), LookupError),  # keys() raised it
    ],
)
def test_s_e_errors(target, name, value, error):
    with pytest.raises(error):
        Drellin.s_e(target, name, value)


def test_s_e_non_string_keys_message():
    with pytest.raises(TypeError, match="keywords must be strings"):
        Drellin.s_e(Recorder(), "m", {1: 2})


# --- ** as the running interpreter unpacks it ----------------------------------------------


class SaysDict:
    """Answers isinstance(x, dict) through __class__ without being one."""

    @property
    def __class__(self):
        return dict


class Pairs(SaysDict):
    def __iter__(self):
        return iter([("a", 1)])


class Keyed(SaysDict):
    def __init__(self, keys, get=lambda key: 1):
        self._keys, self._get = keys, get

    def keys(self):
        return self._keys() if callable(self._keys) else self._keys

    def __getitem__(self, key):
        return self._get(key)


def raises(error):
    def fail(*args):
        raise error

    return fail


class KeysOwnIteration(dict):
    def __iter__(self):
        return iter(["a", "a"])

    def keys(self):
        return ["a", "a"]


class KeysOnlyOverridden(dict):
    def keys(self):
        return ["ignored"]


UNPACKED = {
    "iterable of pairs": lambda: Pairs(),
    "repeated key": lambda: Keyed(["a", "a"]),
    "repeated key, not text": lambda: Keyed([1, 1]),
    "keys raises AttributeError": lambda: Keyed(raises(AttributeError("keys"))),
    "keys raises another error": lambda: Keyed(raises(LookupError("keys"))),
    "keys not iterable": lambda: Keyed(5),
    "getitem raises KeyError": lambda: Keyed(["late"], raises(KeyError("late"))),
    "getitem raises AttributeError": lambda: Keyed(["a"], raises(AttributeError("a"))),
    "key not text": lambda: Keyed([1]),
    "mapping": lambda: Keyed(["a", "b"], str.upper),
    "dict with its own iteration": lambda: KeysOwnIteration(a=1),
    "dict with keys() alone": lambda: KeysOnlyOverridden(a=1),
}


class Keywords:
    def m(self, **kwargs):
        return kwargs

    async def am(self, **kwargs):
        return kwargs


@pytest.mark.parametrize("make", UNPACKED.values(), ids=list(UNPACKED))
def test_keywords_are_unpacked_as_the_interpreter_does(make):
    target = Keywords()
    expected = outcome_of(lambda: plain.Drellin.s_e(target, "m", make()))
    assert outcome_of(lambda: Drellin.s_e(target, "m", make())) == expected
    expected = outcome_of(lambda: run_to_end(plain.Drellin.a_e(target, "am", make())))
    assert outcome_of(lambda: run_to_end(Drellin.a_e(target, "am", make()))) == expected


# What the method's lookup does to the dict it is about to be called with.
LOOKUP_CHANGES = {
    "update": lambda v: v.update(b=2),
    "clear": lambda v: v.clear(),
    "pop": lambda v: v.pop("a"),
    "set": lambda v: v.__setitem__("a", "changed"),
    "many": lambda v: v.update({f"k{i}": i for i in range(12)}),
    "non-text key": lambda v: v.__setitem__(1, 1),
}


def host_whose_lookup(change, value, how, asynchronous):
    """A host whose method `m`, when looked up, first changes `value`: through
    a property or __getattr__, or through a key of the instance's or the
    class's dictionary that hashes as "m" and runs the change when compared."""

    async def coroutine_method(*self, **kwargs):
        return kwargs

    def method(*self, **kwargs):
        return kwargs

    def lookup(self, name="m"):
        change(value)
        return coroutine_method if asynchronous else method

    armed = []  # compared while the host is built, the key changes nothing

    class Colliding(str):
        def __hash__(self):
            return hash("m")

        def __eq__(self, other):
            if armed:
                change(value)
            return False

    m = coroutine_method if asynchronous else method
    if how in ("class dict key", "instance dict key"):
        if how == "class dict key":
            host = type("Host", (), {Colliding("zz"): 0, "m": m})()
        else:
            host = type("Host", (), {"m": m})()
            host.__dict__[Colliding("zz")] = 0
        armed.append(True)
        return host
    namespace = {"m": property(lookup)} if how == "property" else {"__getattr__": lookup}
    return type("Host", (), namespace)()


@pytest.mark.parametrize("asynchronous", [False, True], ids=["s_e", "a_e"])
@pytest.mark.parametrize("how", ["property", "__getattr__", "instance dict key", "class dict key"])
@pytest.mark.parametrize("change", LOOKUP_CHANGES.values(), ids=list(LOOKUP_CHANGES))
def test_the_method_is_looked_up_before_the_keywords_are_read(change, how, asynchronous):
    def run(member):
        value = {"a": 1}
        target = host_whose_lookup(change, value, how, asynchronous)
        if asynchronous:
            return outcome_of(lambda: run_to_end(member.a_e(target, "m", value)))
        return outcome_of(lambda: member.s_e(target, "m", value))

    assert run(Drellin) == run(plain.Drellin)


def test_s_e_returns_unawaited_coroutine():
    coro = Drellin.s_e(Recorder(), "am")
    assert asyncio.iscoroutine(coro)
    assert asyncio.run(coro) == 2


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
    ids=lambda v: "Mock(dict)" if isinstance(v, unittest.mock.Mock) else repr(v),
)
def test_s_e_looks_up_first_and_tests_instances_as_isinstance(v, name):
    native, reference = s_e_pair(v, name)
    assert native == reference


class Hashed:
    """A name whose hashing is counted and may raise the first time."""

    def __init__(self, raise_first=False):
        self.hashes, self.raise_first = 0, raise_first

    def __call__(self, base):
        hashed = self

        class Name(base):
            def __hash__(self):
                hashed.hashes += 1
                if hashed.raise_first and hashed.hashes == 1:
                    raise ValueError("hash")
                return base.__hash__(self)

            def __eq__(self, other):
                return base.__eq__(self, other)

        return Name("m") if base is str else Name()


@pytest.mark.parametrize("base", [str, object], ids=["str subclass", "not a str"])
@pytest.mark.parametrize("raise_first", [False, True], ids=["hashes", "hash raises once"])
def test_s_e_hashes_the_name_as_getattr_does(base, raise_first):
    # The method of a plain class: the lookup that could skip the bound method.
    class Target:
        def m(self, **kwargs):
            return kwargs

    outcomes = []
    for member in (Drellin.s_e, plain.Drellin.s_e):
        hashed = Hashed(raise_first)
        outcomes.append((outcome_of(lambda: member(Target(), hashed(base), {"a": 1})), hashed.hashes))
    assert outcomes[0] == outcomes[1]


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
