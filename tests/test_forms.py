import json
from collections import UserList

import plain
import pytest
from drellintools.drellins.drellin import Drellin
from hosts import CallbackView, Entry, Methods, View


def choices(*items):
    """A callable select that records its calls."""

    def produce():
        produce.calls += 1
        return list(items)

    produce.calls = 0
    return produce


# --- add_from_data --------------------------------------------------------------------------


def test_add_resolves_callables_without_callback():
    produce = choices("a", "b")
    view = View([Entry("x", produce), Entry("y", ["fixed"]), Entry("z", None), Entry("w", "txt")])
    form = Drellin.add_from_data(view)
    assert [e.select for e in form] == [["a", "b"], ["fixed"], None, "txt"]
    assert produce.calls == 1
    assert form is not view.form_data and form[0] is not view.form_data[0]
    assert view.form_data[0].select is produce  # the view's own description is untouched
    again = Drellin.add_from_data(view)
    assert produce.calls == 2 and again is not form


def test_add_uses_callback_once_per_callable_entry():
    produce = choices("own")
    view = CallbackView([Entry("x", produce), Entry("y", [1]), Entry("z", produce)])
    form = Drellin.add_from_data(view)
    assert [e.select for e in form] == [["cb x"], [1], ["cb z"]]
    assert view.log == [("form_data_callback", "x"), ("form_data_callback", "z")]
    assert produce.calls == 0


def test_add_keeps_a_callable_result():
    inner = choices("never")
    view = View([Entry("x", lambda: inner)])
    [entry] = Drellin.add_from_data(view)
    assert entry.select is inner and inner.calls == 0


def test_add_empty_and_tuple_descriptions():
    view = View()
    form = Drellin.add_from_data(view)
    assert form == [] and form is not view.form_data
    view.form_data = (Entry("x", choices(1)),)
    form = Drellin.add_from_data(view)
    assert isinstance(form, tuple) and form[0].select == [1]


@pytest.mark.parametrize(
    "form_data, error",
    [
        (None, TypeError),  # not iterable
        ([object()], AttributeError),  # entry without select
        ([Entry("x", lambda: 1 / 0)], ZeroDivisionError),
    ],
)
def test_add_errors(form_data, error):
    view = View()
    view.form_data = form_data
    with pytest.raises(error):
        Drellin.add_from_data(view)


def test_add_without_form_data():
    with pytest.raises(AttributeError):
        Drellin.add_from_data(object())


def test_presence_test_errors_propagate():
    class Broken(View):
        @property
        def form_data_callback(self):
            raise KeyError("boom")

    view = Broken([Entry("x", choices(1))])
    with pytest.raises(KeyError):
        Drellin.add_from_data(view)


# --- edit_form_data: value step ------------------------------------------------------------


@pytest.mark.parametrize(
    "item, expected",
    [
        ({"id": 7, "name": "x"}, 7),
        ({"name": "产品", "n": [1, 2]}, json.dumps({"name": "产品", "n": [1, 2]}, ensure_ascii=False)),
        ({"id": None, "name": "x"}, '{"id": null, "name": "x"}'),
        ({}, None),
        ([], "[]"),
        ([1, "二", None], '[1, "二", null]'),
        ((1, 2), (1, 2)),
        ("text", "text"),
        (3.5, 3.5),
        (None, None),
    ],
)
def test_edit_value_step(item, expected):
    row = {"f": item}
    [entry] = Drellin.edit_form_data(View(), row, [Entry("f")], Methods())
    assert entry.value == expected and type(entry.value) is type(expected)
    if not isinstance(item, (dict, list)):
        assert entry.value is item


def test_edit_value_of_dict_and_list_subclasses():
    class D(dict):
        pass

    class L(list):
        pass

    row = {"a": D(id=3), "b": L([1]), "c": UserList([1])}
    form = Drellin.edit_form_data(View(), row, [Entry("a"), Entry("b"), Entry("c")], Methods())
    assert [e.value for e in form] == [3, "[1]", row["c"]]


class CountingRow(dict):
    def __init__(self, *a, **k):
        super().__init__(*a, **k)
        self.reads = 0

    def __getitem__(self, key):
        self.reads += 1
        return super().__getitem__(key)


@pytest.mark.parametrize(
    "item, reads", [({"id": 1}, 2), ({"x": 1}, 4), ({}, 3), ([1], 3), ("s", 3)]
)
def test_edit_reads_row_afresh_at_each_mention(item, reads):
    row = CountingRow(f=item)
    Drellin.edit_form_data(View(), row, [Entry("f")], Methods())
    assert row.reads == reads


# --- edit_form_data: choices and dependencies -------------------------------------------------


def test_edit_choices_step():
    produce = choices("p")
    form = [Entry("a", produce), Entry("b", ["keep"])]
    row = {"a": 1, "b": 2}
    plain = Drellin.edit_form_data(View(), row, form, Methods())
    assert [e.select for e in plain] == [["p"], ["keep"]]
    view = CallbackView()
    via_callback = Drellin.edit_form_data(view, row, form, Methods())
    assert [e.select for e in via_callback] == [["cb a"], ["keep"]]
    assert produce.calls == 1 and view.log == [("form_data_callback", "a")]


@pytest.mark.parametrize("product", ["12", {"id": 12}, 12, 12.9, {"id": "12"}])
def test_edit_module_dependency(product):
    methods = Methods()
    view = View()
    form = [Entry("module", ["old"]), Entry("product", subordinate="module"), Entry("other")]
    row = {"module": 5, "product": product, "other": None}
    result = Drellin.edit_form_data(view, row, form, methods)
    assert methods.log == [("label", 12)] and type(methods.log[0][1]) is int
    assert result[0].select == ["module of 12"]
    assert view.log == []  # subordinate_callback is not used for "module"


def test_edit_module_dependency_without_dependent():
    methods = Methods()
    form = [Entry("product", subordinate="module")]
    with pytest.raises(AttributeError):
        Drellin.edit_form_data(View(), {"product": 3}, form, methods)
    assert methods.log == [("label", 3)]  # called before the assignment fails


@pytest.mark.parametrize("value", [None, "abc", {"x": 1}])
def test_edit_module_dependency_bad_value(value):
    methods = Methods()
    form = [Entry("module"), Entry("product", subordinate="module")]
    with pytest.raises((TypeError, ValueError)):
        Drellin.edit_form_data(View(), {"module": 1, "product": value}, form, methods)
    assert methods.log == []


def test_edit_other_dependency_gets_controlling_entry():
    view = View()
    form = [
        Entry("plan", subordinate="case"),
        Entry("case", choices("called later")),
        Entry("case", ["second"]),
    ]
    row = {"plan": {"id": 4}, "case": "c"}
    result = Drellin.edit_form_data(view, row, form, None)
    assert view.log == [("subordinate_callback", "plan", 4)]
    # The first entry keyed "case" got the computed choices, then its own choices step ran.
    assert result[1].select == ["for 4"] and result[2].select == ["second"]


@pytest.mark.parametrize("container", [tuple, UserList], ids=["tuple", "other sequence"])
def test_edit_walks_and_searches_any_sequence(container):
    view = View()
    form = container([Entry("plan", subordinate="case"), Entry("case"), Entry("case", ["second"])])
    result = Drellin.edit_form_data(view, {"plan": {"id": 4}, "case": "c"}, form, None)
    assert type(result) is container and view.log == [("subordinate_callback", "plan", 4)]
    assert [(e.value, e.select) for e in result] == [(4, None), ("c", ["for 4"]), ("c", ["second"])]


def test_edit_dependent_after_controller_with_callable_choices():
    produced = choices("made by callable")

    class V(View):
        def subordinate_callback(self, entry):
            return produced

    result = Drellin.edit_form_data(V(), {"a": 1, "b": 2}, [Entry("a", subordinate="b"), Entry("b")], None)
    assert result[1].select == ["made by callable"] and produced.calls == 1


def test_edit_dependent_before_controller_is_overwritten():
    result = Drellin.edit_form_data(
        View(), {"a": 1, "b": 2}, [Entry("b", ["own"]), Entry("a", subordinate="b")], None
    )
    assert result[0].select == ["for 1"]  # computed from the controlling entry "a"


def test_edit_self_dependent():
    result = Drellin.edit_form_data(View(), {"a": 1}, [Entry("a", subordinate="a")], None)
    assert result[0].select == ["for 1"]


@pytest.mark.parametrize("subordinate", [None, "", 0, []])
def test_edit_falsy_subordinate(subordinate):
    view = View()
    Drellin.edit_form_data(view, {"a": 1}, [Entry("a", subordinate=subordinate)], None)
    assert view.log == []


def test_edit_empty_description_touches_nothing():
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(name)

        def __getitem__(self, key):
            raise AssertionError(key)

    assert Drellin.edit_form_data(Untouchable(), Untouchable(), [], Untouchable()) == []


def test_edit_leaves_caller_objects_unchanged_on_error():
    class Failing(CallbackView):
        def form_data_callback(self, entry):
            if entry.key == "c":
                raise RuntimeError("third")
            return super().form_data_callback(entry)

    produce = choices(1)
    form = [Entry(k, produce, value="old") for k in "abc"]
    row = {"a": [1], "b": {"id": 2}, "c": 3}
    with pytest.raises(RuntimeError, match="third"):
        Drellin.edit_form_data(Failing(), row, form, None)
    assert [(e.value, e.select) for e in form] == [("old", produce)] * 3
    assert row == {"a": [1], "b": {"id": 2}, "c": 3}


def test_edit_missing_row_item_and_json_errors():
    with pytest.raises(KeyError):
        Drellin.edit_form_data(View(), {}, [Entry("f")], None)
    with pytest.raises(TypeError):
        Drellin.edit_form_data(View(), {"f": [object()]}, [Entry("f")], None)


def test_edit_recursive_description():
    looped = Entry("f")
    looped.select = [looped]
    [entry] = Drellin.edit_form_data(View(), {"f": 1}, [looped], None)
    assert entry.select[0] is entry  # deepcopy kept the cycle


@pytest.mark.parametrize("change", ["grow", "shrink"])
def test_callbacks_that_change_the_copied_description(change):
    """An entry can reach the copied list (deepcopy copies its reference to the
    list too); a callback that changes it must not upset the walk."""

    class Mutating(View):
        def form_data_callback(self, entry):
            owner = entry.owner
            if change == "grow" and len(owner) < 5:
                added = Entry(f"k{len(owner)}", choices("new"))
                added.owner = owner
                owner.append(added)
            elif change == "shrink":
                owner.clear()
            return ["changed"]

    form = [Entry("k0", choices(1)), Entry("k1", choices(2))]
    for entry in form:
        entry.owner = form
    row = {f"k{i}": i for i in range(5)}
    result = Drellin.edit_form_data(Mutating(), row, form, None)
    if change == "grow":
        assert [e.key for e in result] == ["k0", "k1", "k2", "k3", "k4"]
        assert [e.value for e in result] == [0, 1, 2, 3, 4]
    else:
        assert result == []
    assert len(form) == 2  # the caller's list is untouched


# --- save helpers ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "row, data, expected_id",
    [({"id": 7}, {}, 7), ({"id": 7}, {"id": 9}, 7), ({}, {"x": 1}, None)],
)
def test_put_save_data_stamps_id(row, data, expected_id):
    view = View()
    assert Drellin.put_save_data(view, row, data) == "put-result"
    assert data["id"] == expected_id
    assert view.log == [("put", data)] and view.log[0][1] is data


def test_save_callback_takes_precedence():
    view = CallbackView()
    data = {"x": 1}
    assert Drellin.put_save_data(view, {"id": 3}, data) is None
    assert Drellin.post_save_data(view, data) is None
    assert view.log == [("save_callback", data, False), ("save_callback", data, True)]
    assert view.log[0][2] is False and view.log[1][2] is True


def test_post_save_data_adds_no_id():
    view = View()
    data = {"x": 1}
    assert Drellin.post_save_data(view, data) == "post-result"
    assert data == {"x": 1}


def test_callback_changes_are_visible():
    class Mutating(CallbackView):
        def save_callback(self, data, new):
            data["seen"] = new

    data = {}
    Drellin.put_save_data(Mutating(), {"id": 1}, data)
    assert data == {"id": 1, "seen": False}


def test_put_save_data_errors_before_the_view():
    view = View()
    with pytest.raises(AttributeError):
        Drellin.put_save_data(view, object(), {})
    with pytest.raises(TypeError):
        Drellin.put_save_data(view, {"id": 1}, ())
    assert view.log == []
    with pytest.raises(AttributeError):
        Drellin.post_save_data(object(), {})


def test_put_save_data_asks_the_rows_own_get():
    class Row(dict):
        def get(self, key):
            return ("own get", key)

    data = {}
    Drellin.put_save_data(View(), Row(id=1), data)
    assert data["id"] == ("own get", "id")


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
