"""Random input: argument lists, form descriptions and rows, awaitables."""

import copy
import inspect
import warnings

import plain
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import drellintools.drellins.drellin as drellin
from drellintools.drellins.drellin import Drellin
from coroutine_cases import METHODS, Target, reference_a_e, run_script

EXAMPLES = settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])

# --- argument binding ------------------------------------------------------------------------

MEMBERS = ["s", "v", "a_e", "s_e", "t", "add_from_data", "edit_form_data", "put_save_data",
           "post_save_data", "test"]


def function(name):
    return drellin.test if name == "test" else getattr(Drellin, name)


def binding_error(fn, nargs, keywords):
    """The TypeError message binding gives for a call, or None when it binds."""
    sig = inspect.signature(fn)
    params = [p for p in sig.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    varargs = any(p.kind is p.VAR_POSITIONAL for p in sig.parameters.values())
    varkw = any(p.kind is p.VAR_KEYWORD for p in sig.parameters.values())
    name = fn.__name__
    if not params and not varargs and not varkw:
        if keywords:
            return f"{name}() takes no keyword arguments"
        if nargs:
            return f"{name}() takes no arguments ({nargs} given)"
        return None
    required = sum(p.default is p.empty for p in params)
    exact = required == len(params) and not varargs

    def count(given):
        if given < required:
            bound, expected = "at least", required
        else:
            bound, expected = "at most", len(params)
        if exact:
            bound = "exactly"
        plural = "" if expected == 1 else "s"
        return f"{name}() takes {bound} {expected} positional argument{plural} ({given} given)"

    if nargs > len(params) and not varargs:
        return count(nargs)
    names = [p.name for p in params]
    if not keywords:
        return count(nargs) if nargs < required else None
    for i in range(nargs, required):
        if names[i] not in keywords:
            return count(i)
    for key in keywords:
        if key in names[nargs:]:
            continue
        if key in names[:nargs]:
            return f"{name}() got multiple values for keyword argument '{key}'"
        if not varkw:
            return f"{name}() got an unexpected keyword argument '{key}'"
    return None


class Sentinel(Exception):
    pass


class Poison:
    """Any use of it raises Sentinel, so that a call that binds stops at once."""

    def __getattr__(self, name):
        raise Sentinel(name)

    def __eq__(self, other):
        raise Sentinel("==")

    __hash__ = object.__hash__


@EXAMPLES
@given(
    member=st.sampled_from(MEMBERS),
    nargs=st.integers(0, 6),
    keywords=st.lists(
        st.sampled_from(["self", "e", "v", "s", "func", "error", "trace", "username", "row", "data",
                         "form_data", "methods", "loop", "x", "args", "kwargs", "content"]),
        unique=True, max_size=5,
    ),
)
def test_binding_matches_python(member, nargs, keywords):
    with pytest.MonkeyPatch.context() as patch:
        for name in ("asyncio", "copy", "threading"):
            patch.setattr(drellin, name, Poison())
        check_binding(member, nargs, keywords)


def check_binding(member, nargs, keywords):
    fn = function(member)
    args = [Poison() for _ in range(nargs)]
    kwargs = {k: Poison() for k in keywords}
    try:
        inspect.signature(fn).bind(*args, **kwargs)
        python_binds = True
    except TypeError:
        python_binds = False
    expected = binding_error(fn, nargs, kwargs)
    assert (expected is None) == python_binds
    try:
        result = fn(*args, **kwargs)
    except TypeError as exc:
        if expected is not None:
            assert str(exc) == expected
        else:  # a body that got this far: getattr with a non-text name
            assert str(exc).startswith("attribute name must be string")
        return
    except Sentinel:
        assert expected is None
        return
    assert expected is None
    if member == "a_e":
        result.close()
    else:
        assert member == "test" and result == "测试函数"


# --- form helpers against the plain Python baseline ------------------------------------------


# The model of the helpers is the plain-Python baseline of the benchmarks.
model_add = plain.Drellin.add_from_data
model_edit = plain.Drellin.edit_form_data


class Entry:
    def __init__(self, key, select, subordinate):
        self.key, self.select, self.subordinate, self.value = key, select, subordinate, "unset"


LOG = []


def make_select(tag):
    def select():
        LOG.append(("select", tag))
        if tag == "boom":
            raise RuntimeError("select failed")
        return [tag, "选项"]

    return select


class View:
    def __init__(self, form_data):
        self.form_data = form_data

    def subordinate_callback(self, entry):
        LOG.append(("subordinate_callback", entry.key, repr(entry.value)))
        return ["sub", entry.key]


class CallbackView(View):
    def form_data_callback(self, entry):
        LOG.append(("form_data_callback", entry.key, repr(entry.value)))
        return ["cb", entry.key]


class Methods:
    def get_product_module_label(self, product):
        LOG.append(("label", product))
        return ["modules of", product]


KEYS = ["a", "b", "module", "产品"]
scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-5, 20), st.sampled_from(["7", "x", "", "二"]),
    st.floats(allow_nan=False, allow_infinity=False, width=16),
)
json_values = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=3), st.dictionaries(st.sampled_from(["id", "name", "名"]), inner, max_size=3)
), max_leaves=6)
row_items = st.one_of(scalars, json_values, st.tuples(scalars), st.just([object()]))
entries = st.builds(
    Entry,
    key=st.sampled_from(KEYS),
    select=st.one_of(st.none(), st.just(["fixed"]), st.sampled_from(["p", "q", "boom"]).map(make_select)),
    subordinate=st.one_of(st.none(), st.just(""), st.sampled_from(KEYS + ["zz"])),
)


def result_of(fn):
    LOG.clear()
    try:
        form = fn()
        outcome = [(e.key, repr(e.value), repr(e.select), e.subordinate) for e in form]
    except Exception as exc:
        outcome = (type(exc).__name__, str(exc))
    return outcome, list(LOG)


@EXAMPLES
@given(
    form=st.lists(entries, max_size=5),
    row=st.dictionaries(st.sampled_from(KEYS), row_items, min_size=2, max_size=4),
    with_callback=st.booleans(),
)
def test_forms_match_the_model(form, row, with_callback):
    view_class = CallbackView if with_callback else View
    snapshot = copy.deepcopy(form)
    for helper, model in ((lambda v: Drellin.add_from_data(v), model_add),):
        assert result_of(lambda: helper(view_class(form))) == result_of(lambda: model(view_class(form)))
    native = result_of(lambda: Drellin.edit_form_data(view_class([]), row, form, Methods()))
    python = result_of(lambda: model_edit(view_class([]), row, form, Methods()))
    event("edit: " + (native[0][0] if isinstance(native[0], tuple) else "filled"))
    assert native == python
    # The caller's description is never written.
    assert [(e.key, e.value, e.subordinate) for e in form] == [
        (e.key, e.value, e.subordinate) for e in snapshot
    ]


# --- a_e against an async def ------------------------------------------------------------------

ops = st.one_of(
    st.tuples(st.just("send"), st.sampled_from([None, 1, "x"])),
    st.tuples(st.just("throw"), st.sampled_from([ValueError("v"), KeyError, GeneratorExit(), StopIteration(2)])),
    st.tuples(st.just("close")),
)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@EXAMPLES
@given(method=st.sampled_from(METHODS), script=st.lists(ops, min_size=1, max_size=6))
def test_a_e_matches_async_def(method, script):
    name, value = method
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        native = run_script(Drellin.a_e(Target(Drellin.a_e), name, value), script)
        python = run_script(reference_a_e(Target(reference_a_e), name, value), script)
    assert native == python
