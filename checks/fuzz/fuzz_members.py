"""Coverage-guided fuzzing of the members against their plain-Python rendering.

Each input is decoded into a recipe: plain data that says which member to call
and with what, including host objects whose methods return values, raise,
recurse through the member, return awaitables or mutate what they were given,
hosts whose attribute lookups fail once or change the value the member was
given, values that re-class themselves when compared, tested or formatted,
values that compare themselves through `v` again, mappings that are not dicts
(and say they are: repeated keys, a keys() or __getitem__ that raises), and
keys that are one name as text but distinct keys (a str subclass with a hash
of its own).
The recipe is built twice, once over the native module and once over the
plain-Python rendering, and both runs must agree: the same result (compared
structurally), the same changes to their inputs, or the same exception type
and message. Run under AddressSanitizer and UndefinedBehaviorSanitizer by
scripts/fuzz, so a memory error aborts the run as a finding too.
"""

import math
import os
import pathlib
import sys
import types
import warnings

import atheris

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "reference"))
sys.path.insert(0, str(ROOT / "tests"))

with atheris.instrument_imports(include=["plain"]):
    import plain

from drellintools.drellins import drellin as native_module  # noqa: E402
from support import Proxy  # noqa: E402

warnings.simplefilter("ignore")  # never-awaited coroutines, deprecated throw()

NATIVE = native_module.Drellin
PLAIN = plain.Drellin

NAMES = ["m", "id", "module", "k", "x", "put", "post", "select", "", "é"]
METHODS = [
    "m",
    "put",
    "post",
    "save_callback",
    "form_data_callback",
    "subordinate_callback",
    "get_product_module_label",
    "get",
]
MAX_LEVEL = 3


# --- recipes: plain data decoded from the fuzz bytes ------------------------------------------


MAPPING_MODES = ["plain", "repeated", "keys AttributeError", "keys LookupError", "getitem KeyError",
                 "getitem AttributeError", "pairs"]


def recipe_value(fdp, level=0):
    kind = fdp.ConsumeIntInRange(0, 15 if level < MAX_LEVEL else 4)
    if kind == 15:
        return ("eqrecurse",)
    if kind == 14:
        mode = MAPPING_MODES[fdp.ConsumeIntInRange(0, len(MAPPING_MODES) - 1)]
        n = fdp.ConsumeIntInRange(0, 2)
        return ("mapping", mode, [(recipe_key(fdp), recipe_value(fdp, level + 1)) for _ in range(n)])
    if kind == 13:
        return ("reclass", recipe_value(fdp, level + 1))
    if kind == 0:
        return ("none",)
    if kind == 1:
        return ("int", fdp.ConsumeIntInRange(-3, 12))
    if kind == 2:
        return ("str", NAMES[fdp.ConsumeIntInRange(0, len(NAMES) - 1)])
    if kind == 3:
        return ("float", [0.5, math.nan, 2.0][fdp.ConsumeIntInRange(0, 2)])
    if kind == 4:
        return ("bool", fdp.ConsumeBool())
    if kind == 5:
        n = fdp.ConsumeIntInRange(0, 3)
        return ("list", [recipe_value(fdp, level + 1) for _ in range(n)])
    if kind == 6:
        n = fdp.ConsumeIntInRange(0, 3)
        return ("dict", [(recipe_key(fdp), recipe_value(fdp, level + 1)) for _ in range(n)])
    if kind == 7:
        n = fdp.ConsumeIntInRange(0, 2)
        return ("tuple", [recipe_value(fdp, level + 1) for _ in range(n)])
    if kind == 8:
        return ("proxy", ["str", "dict", "list"][fdp.ConsumeIntInRange(0, 2)], recipe_value(fdp, level + 1))
    if kind == 9:
        return ("dictsub", [(recipe_key(fdp), recipe_value(fdp, level + 1)) for _ in range(fdp.ConsumeIntInRange(0, 2))])
    if kind == 10:
        return ("strsub", NAMES[fdp.ConsumeIntInRange(0, len(NAMES) - 1)])
    if kind == 11:
        return ("host", recipe_host(fdp, level + 1))
    return ("entries", [recipe_entry(fdp, level + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))])


def recipe_key(fdp):
    kind = fdp.ConsumeIntInRange(0, 7)
    if kind == 0:
        return ("int", fdp.ConsumeIntInRange(0, 3))
    if kind == 1:
        return ("ownhash", NAMES[fdp.ConsumeIntInRange(0, len(NAMES) - 1)])
    return ("str", NAMES[fdp.ConsumeIntInRange(0, len(NAMES) - 1)])


def recipe_behaviour(fdp, level):
    kind = fdp.ConsumeIntInRange(0, 7)
    if kind == 0:
        return ("return", recipe_value(fdp, level + 1))
    if kind == 1:
        return ("raise", ["ValueError", "KeyError", "StopIteration", "AttributeError"][fdp.ConsumeIntInRange(0, 3)])
    if kind == 2:
        return ("recurse", fdp.ConsumeIntInRange(0, 6), recipe_value(fdp, level + 1))
    if kind == 3:
        return ("async", recipe_value(fdp, level + 1))
    if kind == 4:
        return ("awaitable", fdp.ConsumeIntInRange(0, 3), recipe_value(fdp, level + 1))
    if kind == 5:
        return ("mutate", recipe_value(fdp, level + 1))
    if kind == 6:
        return ("a_e", NAMES[fdp.ConsumeIntInRange(0, 1)], recipe_value(fdp, level + 1))
    return ("echo",)


def recipe_host(fdp, level):
    methods = {}
    for name in METHODS:
        if fdp.ConsumeIntInRange(0, 2):
            methods[name] = recipe_behaviour(fdp, level)
    form = [recipe_entry(fdp, level) for _ in range(fdp.ConsumeIntInRange(0, 3))] if fdp.ConsumeBool() else None
    return {"methods": methods, "form": form, "fail_once": fdp.ConsumeIntInRange(0, 3) == 0,
            "lookup_changes": recipe_value(fdp, MAX_LEVEL) if fdp.ConsumeIntInRange(0, 3) == 0 else None}


def recipe_entry(fdp, level):
    select = recipe_behaviour(fdp, level) if fdp.ConsumeBool() else recipe_value(fdp, MAX_LEVEL)
    return {
        "key": recipe_key(fdp),
        "select": select,
        "callable": isinstance(select[0], str) and select[0] in ("return", "raise", "recurse", "echo", "mutate"),
        "subordinate": [("none",), ("str", "module"), ("str", "k"), ("str", "x"), ("int", 0)][
            fdp.ConsumeIntInRange(0, 4)
        ],
    }


def recipe_call(fdp):
    member = ["v", "s_e", "a_e", "add_from_data", "edit_form_data", "put_save_data", "post_save_data"][
        fdp.ConsumeIntInRange(0, 6)
    ]
    host = ("host", recipe_host(fdp, 1))
    if member == "v":
        args = [recipe_value(fdp)] + ([recipe_value(fdp)] if fdp.ConsumeBool() else [])
    elif member in ("s_e", "a_e"):
        name = ("str", METHODS[fdp.ConsumeIntInRange(0, len(METHODS) - 1)]) if fdp.ConsumeIntInRange(0, 7) else recipe_value(fdp)
        args = [host, name] + ([recipe_value(fdp)] if fdp.ConsumeBool() else [])
    elif member == "add_from_data":
        args = [host]
    elif member == "edit_form_data":
        args = [host, recipe_value(fdp), ("entries", [recipe_entry(fdp, 1) for _ in range(fdp.ConsumeIntInRange(0, 3))]), host]
    elif member == "put_save_data":
        args = [host, recipe_value(fdp), recipe_value(fdp)]
    else:
        args = [host, recipe_value(fdp)]
    steps = [(fdp.ConsumeIntInRange(0, 3), recipe_value(fdp, MAX_LEVEL)) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    return member, args, steps


# --- building a recipe over one implementation -------------------------------------------------


class DictSub(dict):
    pass


class StrSub(str):
    pass


class OwnHash(str):
    """Equal to a plain str as text, yet a distinct dictionary key."""

    def __hash__(self):
        return 12345


class Shifted:
    pass


class Shifting:
    """Becomes a Shifted the first time it is compared, tested or formatted."""

    def _shift(self):
        self.__class__ = Shifted

    def __eq__(self, other):
        self._shift()
        return True

    __hash__ = object.__hash__

    def __bool__(self):
        self._shift()
        return True

    def __format__(self, format_spec):
        self._shift()
        return "shifted"


class FailOnce:
    """A host whose first lookup of each attribute fails: a member that looks
    a name up twice where Python looks once takes another branch."""

    def __getattribute__(self, name):
        if not name.startswith("__"):
            failed = object.__getattribute__(self, "__dict__").setdefault("_failed", set())
            if name not in failed and name != "_failed":
                failed.add(name)
                raise AttributeError(name)
        return object.__getattribute__(self, name)


class Mapping:
    """Says it is a dict (isinstance answers through __class__) without being one."""

    def __init__(self, mode, items):
        self.mode, self.items = mode, items

    @property
    def __class__(self):
        return dict

    def keys(self):
        if self.mode == "keys AttributeError":
            raise AttributeError("keys")
        if self.mode == "keys LookupError":
            raise LookupError("keys")
        keys = [k for k, _ in self.items]
        return keys + keys[:1] if self.mode == "repeated" else keys

    def __getitem__(self, key):
        if self.mode == "getitem KeyError":
            raise KeyError(key)
        if self.mode == "getitem AttributeError":
            raise AttributeError(key)
        return dict(self.items)[key]


class Pairs(Mapping):
    def __iter__(self):
        return iter(self.items)

    keys = __getitem__ = None


class EqualThroughV:
    """Compared with itself, asks `v` about itself again: recursion with no end."""

    def __init__(self, impl):
        self.impl = impl

    def __eq__(self, other):
        return self.impl.v(self)

    __hash__ = object.__hash__


class Awaitable:
    def __init__(self, yields, value):
        self.yields, self.value = yields, value

    def __await__(self):
        for i in range(self.yields):
            yield ("yielded", i)
        return self.value


class Builder:
    def __init__(self, impl):
        self.impl = impl

    def value(self, r):
        kind = r[0]
        if kind == "none":
            return None
        if kind in ("int", "str", "float", "bool"):
            return r[1]
        if kind == "list":
            return [self.value(x) for x in r[1]]
        if kind == "tuple":
            return tuple(self.value(x) for x in r[1])
        if kind == "dict":
            return {self.value(k): self.value(v) for k, v in r[1]}
        if kind == "dictsub":
            return DictSub({self.value(k): self.value(v) for k, v in r[1]})
        if kind == "strsub":
            return StrSub(r[1])
        if kind == "ownhash":
            return OwnHash(r[1])
        if kind == "eqrecurse":
            return EqualThroughV(self.impl)
        if kind == "mapping":
            items = [(self.value(k), self.value(v)) for k, v in r[2]]
            return Pairs(r[1], items) if r[1] == "pairs" else Mapping(r[1], items)
        if kind == "reclass":
            shifting = Shifting()
            shifting.inner = self.value(r[1])
            return shifting
        if kind == "proxy":
            return Proxy({"str": str, "dict": dict, "list": list}[r[1]], self.value(r[2]))
        if kind == "host":
            return self.host(r[1])
        if kind == "entries":
            return [self.entry(e) for e in r[1]]
        raise AssertionError(kind)

    def behaviour(self, b, name):
        impl = self.impl
        builder = self
        kind = b[0]

        def method(this, *args, **kwargs):
            if kind == "return":
                return builder.value(b[1])
            if kind == "raise":
                raise {"ValueError": ValueError, "KeyError": KeyError, "StopIteration": StopIteration,
                       "AttributeError": AttributeError}[b[1]](name)
            if kind == "recurse":
                depth = getattr(this, "_depth", 0)
                if b[1] and depth >= b[1]:
                    return depth
                this._depth = depth + 1
                return impl.s_e(this, name, builder.value(b[2]))
            if kind == "async":
                async def coroutine():
                    return builder.value(b[1])
                return coroutine()
            if kind == "awaitable":
                return Awaitable(b[1], builder.value(b[2]))
            if kind == "mutate":
                for arg in list(args) + list(kwargs.values()):
                    if isinstance(arg, dict):
                        arg.clear()
                        arg["added"] = builder.value(b[1])
                    elif isinstance(arg, list):
                        arg.append(builder.value(b[1]))
                return len(args)
            if kind == "a_e":
                return impl.a_e(this, b[1], builder.value(b[2]))
            return args, kwargs

        return method

    def host(self, r):
        namespace = {name: self.behaviour(b, name) for name, b in r["methods"].items()}
        if r.get("lookup_changes") is not None:
            # Each method is found through a property that first changes the
            # value the member was given (run() hands it over as `given`).
            builder, change = self, r["lookup_changes"]

            def changing(method):
                def lookup(this):
                    given = this.__dict__.get("given")
                    if isinstance(given, dict):
                        given.clear()
                        given["changed"] = builder.value(change)
                    return method.__get__(this)

                return property(lookup)

            namespace = {name: changing(method) for name, method in namespace.items()}
        host = type("Host", (FailOnce,) if r.get("fail_once") else (), namespace)()
        if r["form"] is not None:
            host.form_data = [self.entry(e) for e in r["form"]]
        return host

    def entry(self, e):
        cls = type("Entry", (), {"select": self.behaviour(e["select"], "select")} if e["callable"] else {})
        entry = cls()
        entry.key = self.value(e["key"])
        entry.subordinate = self.value(e["subordinate"])
        if not e["callable"]:
            entry.select = self.value(e["select"]) if e["select"][0] in ("none", "int", "str", "float", "bool", "list", "dict", "tuple") else None
        return entry


# --- running and comparing ---------------------------------------------------------------------


def describe(obj, seen=None, level=0):
    """A structure that two runs over different implementations share when
    they did the same thing."""
    if level > 6:
        return "..."
    if obj is None or isinstance(obj, (bool, int, str)) and type(obj) in (bool, int, str):
        return obj
    if isinstance(obj, float):
        return "nan" if math.isnan(obj) else obj
    if type(obj) in (list, tuple):
        return (type(obj).__name__, [describe(x, seen, level + 1) for x in obj])
    if type(obj) in (dict, DictSub):
        items = (((type(k).__name__, repr(k)), describe(v, seen, level + 1)) for k, v in obj.items())
        return (type(obj).__name__, sorted(items, key=lambda item: item[0]))
    if type(obj) in (StrSub, OwnHash):
        return (type(obj).__name__, str(obj))
    if isinstance(obj, types.CoroutineType) or type(obj).__name__ == "a_e_coroutine":
        obj.close()
        return "<coroutine>"
    name = type(obj).__name__
    if name == "Entry":
        return ("Entry", {k: describe(v, seen, level + 1) for k, v in sorted(vars(obj).items())})
    if isinstance(obj, Mapping):
        return ("Mapping", obj.mode, [(repr(k), describe(v, seen, level + 1)) for k, v in obj.items])
    if name in ("Host", "Proxy", "Awaitable", "function", "method", "drellin_function"):
        return "<" + name + ">"
    return "<" + name + ">"


def outcome_of(error):
    if isinstance(error, RecursionError):
        return ("raised", "RecursionError")
    text = str(error)
    return ("raised", type(error).__name__, text)


def drive(coroutine, steps):
    """Steps a coroutine as an event loop would, with throws where the
    recipe says; returns what it yielded and how it ended."""
    yielded = []
    try:
        value = coroutine.send(None)
        for action, payload in steps:
            yielded.append(describe(value))
            if action == 1:
                value = coroutine.throw(ValueError("thrown"))
            elif action == 2:
                coroutine.close()
                return yielded, ("closed",)
            else:
                value = coroutine.send(None)
        coroutine.close()
        return yielded + [describe(value)], ("suspended",)
    except StopIteration as stop:
        return yielded, ("returned", describe(stop.value))
    except Exception as error:  # the outcome is what is compared
        return yielded, outcome_of(error)


def run(impl, recipe):
    member, args_recipe, steps = recipe
    builder = Builder(impl)
    args = [builder.value(a) for a in args_recipe]
    if member in ("s_e", "a_e") and len(args) == 3 and type(args[0]).__name__ == "Host":
        args[0].given = args[2]
    before = [describe(a) for a in args]
    try:
        result = getattr(impl, member)(*args)
        if member == "a_e":
            outcome = ("coroutine", drive(result, steps))
        else:
            outcome = ("returned", describe(result))
    except Exception as error:  # the outcome is what is compared
        outcome = outcome_of(error)
    after = [describe(a) for a in args]
    return outcome, before, after


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    recipe = recipe_call(fdp)
    if recipe[0] == "v":
        # v prints on success; the output itself is covered by the tests.
        sys.stdout = open(os.devnull, "w")
    try:
        native = run(NATIVE, recipe)
        reference = run(PLAIN, recipe)
    finally:
        if sys.stdout is not sys.__stdout__:
            sys.stdout.close()
            sys.stdout = sys.__stdout__
    # Where a recursion ran out of stack, how deep it got (and so how much of
    # its inputs it changed on the way) is the implementation's own: only
    # the outcome is compared.
    if "RecursionError" in repr(native[0]) and "RecursionError" in repr(reference[0]):
        native, reference = native[0], reference[0]
    if native != reference:
        raise AssertionError(f"native and plain Python differ for {recipe!r}:\n{native!r}\n{reference!r}")


def main():
    atheris.instrument_all() if os.environ.get("DRELLIN_FUZZ_INSTRUMENT_ALL") else None
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
