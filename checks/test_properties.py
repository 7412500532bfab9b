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

import hosts
from hosts import Entry, Methods

EXAMPLES = settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])

# --- argument binding ------------------------------------------------------------------------

MEMBERS = ["s", "v", "a_e", "s_e", "t", "add_from_data", "edit_form_data", "put_save_data",
           "post_save_data", "test"]


def function(name):
    return drellin.test if name == "test" else getattr(Drellin, name)


def binding_faults(fn, nargs, keywords):
    """The message of each fault the call has, each found on its own: which
    one a call with several reports is the binder's order, which the example
    tests fix; this check holds the binder to reporting one that is there."""
    sig = inspect.signature(fn)
    params = [p.name for p in sig.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    kinds = {p.kind for p in sig.parameters.values()}
    varargs, varkw = inspect.Parameter.VAR_POSITIONAL in kinds, inspect.Parameter.VAR_KEYWORD in kinds
    name = fn.__name__
    if not params and not varargs and not varkw:
        return {f"{name}() takes no keyword arguments"} if keywords else (
            {f"{name}() takes no arguments ({nargs} given)"} if nargs else set())
    required = sum(p.default is p.empty for p in sig.parameters.values()
                   if p.kind is p.POSITIONAL_OR_KEYWORD)

    def count(given, too_few):
        if required == len(params) and not varargs:
            bound, n = "exactly", required
        else:
            bound, n = ("at least", required) if too_few else ("at most", len(params))
        return f"{name}() takes {bound} {n} positional argument{'' if n == 1 else 's'} ({given} given)"

    faults = set()
    if nargs > len(params) and not varargs:
        faults.add(count(nargs, False))
    missing = [i for i in range(required) if i >= nargs and params[i] not in keywords]
    if missing:
        faults.add(count(missing[0] if keywords else nargs, True))
    for key in keywords:
        if key in params[:nargs]:
            faults.add(f"{name}() got multiple values for keyword argument '{key}'")
        elif key not in params and not varkw:
            faults.add(f"{name}() got an unexpected keyword argument '{key}'")
    return faults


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
    faults = binding_faults(fn, nargs, kwargs)
    assert (not faults) == python_binds
    try:
        result = fn(*args, **kwargs)
    except TypeError as exc:
        if faults:
            assert str(exc) in faults
        else:  # a body that got this far: getattr with a non-text name
            assert str(exc).startswith("attribute name must be string")
        return
    except Sentinel:
        assert not faults
        return
    assert not faults
    if member == "a_e":
        result.close()
    else:
        assert member == "test" and result == "测试函数"


# --- form helpers against the plain Python baseline ------------------------------------------


# The model of the helpers is the plain-Python baseline of the benchmarks.
model_add = plain.Drellin.add_from_data
model_edit = plain.Drellin.edit_form_data


LOG = []


def make_select(tag):
    def select():
        LOG.append(("select", tag))
        if tag == "boom":
            raise RuntimeError("select failed")
        return [tag, "选项"]

    return select


def View(form_data):
    return hosts.View(form_data, log=LOG)


def CallbackView(form_data):
    return hosts.CallbackView(form_data, log=LOG)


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
    value=st.just("unset"),  # told apart from a value the helper set to None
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
    native = result_of(lambda: Drellin.edit_form_data(view_class([]), row, form, Methods(log=LOG)))
    python = result_of(lambda: model_edit(view_class([]), row, form, Methods(log=LOG)))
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
