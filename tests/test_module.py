import builtins
import inspect
import math

import pytest

from support import run_python
import drellintools.drellins.drellin as drellin
from drellintools.drellins.drellin import Drellin

MODULE = "drellintools.drellins.drellin"

MEMBERS = [
    ("s", "(func, error, trace, username=None, *args, **kwargs)", (None,)),
    ("v", "(v, s=None)", (None,)),
    ("a_e", "(self, e, v=None)", (None,)),
    ("s_e", "(self, e, v=None)", (None,)),
    ("t", "()", None),
    ("add_from_data", "(self)", None),
    ("edit_form_data", "(self, row, form_data, methods)", None),
    ("put_save_data", "(self, row, data)", None),
    ("post_save_data", "(self, data)", None),
]


def test_module_surface():
    assert drellin.__name__ == MODULE
    assert drellin.__doc__ is None
    # Binding order, seen in a fresh interpreter (other tests rebind globals here).
    fresh = run_python(f"import {MODULE} as m; print([k for k in vars(m) if k[:2] != '__'])")
    assert fresh.stdout.strip() == repr([
        "asyncio", "copy", "json", "smtplib", "threading", "datetime",
        "MIMEMultipart", "MIMEText", "Thread", "test", "AsyncioThread", "Drellin",
        # private: for the operator's check, the test mail; for drellintools.flush, the
        # flush; the parsed mail settings
        "_send_test_mail", "_flush", "_mail_settings",
    ])
    import asyncio, copy, datetime, json, smtplib, threading
    from email.mime.multipart import MIMEMultipart
    from email.mime.text import MIMEText

    assert drellin.asyncio is asyncio and drellin.copy is copy and drellin.json is json
    assert drellin.smtplib is smtplib and drellin.threading is threading
    assert drellin.datetime is datetime.datetime
    assert drellin.MIMEMultipart is MIMEMultipart and drellin.MIMEText is MIMEText
    assert drellin.Thread is threading.Thread


def test_drellin_class():
    assert Drellin.__bases__ == (object,)
    assert Drellin.__module__ == MODULE and Drellin.__qualname__ == "Drellin"
    assert Drellin.__doc__ is None
    own = [k for k in vars(Drellin) if k not in ("__dict__", "__weakref__", "__doc__", "__module__")]
    assert own == [name for name, _, _ in MEMBERS]
    for name, _, _ in MEMBERS:
        assert isinstance(vars(Drellin)[name], staticmethod)


@pytest.mark.parametrize("name, signature, defaults", MEMBERS)
def test_member_attributes(name, signature, defaults):
    fn = getattr(Drellin, name)
    assert fn.__name__ == name
    assert fn.__qualname__ == f"Drellin.{name}"
    assert fn.__module__ == MODULE
    assert fn.__doc__ is None
    assert fn.__defaults__ == defaults
    assert str(inspect.signature(fn)) == signature
    assert repr(fn).startswith(f"<function Drellin.{name} at 0x")
    assert getattr(Drellin(), name) is fn  # never bound to an instance
    fn.extra = 1  # functions carry arbitrary attributes
    assert fn.__dict__["extra"] == 1
    del fn.extra


def test_test_function(capsys):
    assert drellin.test() == "测试函数"
    assert capsys.readouterr() == ("", "")
    t = drellin.test
    assert (t.__name__, t.__qualname__, t.__module__, t.__doc__) == ("test", "test", MODULE, None)


@pytest.mark.parametrize(
    "member, args, kwargs, message",
    [
        ("test", (1,), {}, "test() takes no arguments (1 given)"),
        ("test", (), {"x": 1}, "test() takes no keyword arguments"),
        ("t", (1, 2), {}, "t() takes no arguments (2 given)"),
        ("t", (), {"a": 1}, "t() takes no keyword arguments"),
        ("v", (), {}, "v() takes at least 1 positional argument (0 given)"),
        ("v", (1, 2, 3), {}, "v() takes at most 2 positional arguments (3 given)"),
        ("v", (1,), {"x": 2}, "v() got an unexpected keyword argument 'x'"),
        ("v", (1,), {"v": 2}, "v() got multiple values for keyword argument 'v'"),
        ("v", (), {"s": 1}, "v() takes at least 1 positional argument (0 given)"),
        ("s_e", (1,), {}, "s_e() takes at least 2 positional arguments (1 given)"),
        ("s_e", (1, 2, 3, 4), {}, "s_e() takes at most 3 positional arguments (4 given)"),
        ("s_e", (1,), {"v": 3}, "s_e() takes at least 2 positional arguments (1 given)"),
        ("a_e", (), {"self": 1, "v": 2}, "a_e() takes at least 2 positional arguments (1 given)"),
        ("a_e", (1, 2), {"e": 3}, "a_e() got multiple values for keyword argument 'e'"),
        ("edit_form_data", (1, 2), {}, "edit_form_data() takes exactly 4 positional arguments (2 given)"),
        ("edit_form_data", (1, 2), {"row": 3}, "edit_form_data() takes exactly 4 positional arguments (2 given)"),
        ("edit_form_data", (1, 2, 3, 4, 5), {}, "edit_form_data() takes exactly 4 positional arguments (5 given)"),
        ("add_from_data", (), {}, "add_from_data() takes exactly 1 positional argument (0 given)"),
        ("add_from_data", (1,), {"x": 1}, "add_from_data() got an unexpected keyword argument 'x'"),
        ("put_save_data", (1, 2), {}, "put_save_data() takes exactly 3 positional arguments (2 given)"),
        ("post_save_data", (1, 2), {"data": 3}, "post_save_data() got multiple values for keyword argument 'data'"),
        ("s", (1, 2), {}, "s() takes at least 3 positional arguments (2 given)"),
        ("s", (1,), {"error": 2}, "s() takes at least 3 positional arguments (2 given)"),
        ("s", (1, 2, 3), {"func": 4}, "s() got multiple values for keyword argument 'func'"),
    ],
)
def test_binding_errors(member, args, kwargs, message):
    fn = drellin.test if member == "test" else getattr(drellin.Drellin, member)
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message


def test_keywords_bind_like_python(capsys):
    Drellin.v(s="yes", v=1)
    assert capsys.readouterr().out == "测试通过\n"


def test_asyncio_thread_methods():
    cls = drellin.AsyncioThread
    assert cls.__init__.__qualname__ == "AsyncioThread.__init__"
    assert cls.run.__qualname__ == "AsyncioThread.run"
    assert cls.run.__annotations__ == {"return": "None"}
    assert str(inspect.signature(cls.__init__)) == "(self, loop)"
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 2 positional arguments \(1 given\)$"):
        cls()


class Weird:
    def __init__(self, result):
        self.result = result

    def __eq__(self, other):
        return self.result


class Falsy:
    def __bool__(self):
        return False


class Exploding:
    def __bool__(self):
        raise ZeroDivisionError


@pytest.mark.parametrize(
    "args, kwargs, printed",
    [
        ((1,), {}, ""),
        ((1, True), {}, "测试通过\n"),
        ((), {"v": 1, "s": "x"}, "测试通过\n"),
        ((1, 0), {}, ""),
        ((1, []), {}, ""),
        ((Weird(NotImplemented), 1), {}, "测试通过\n"),
        ((Weird([1]), 1), {}, "测试通过\n"),
        ((object(), 1), {}, "测试通过\n"),
        (("a", Falsy()), {}, ""),
    ],
)
def test_v_passes(capsys, args, kwargs, printed):
    assert Drellin.v(*args, **kwargs) is None
    assert capsys.readouterr().out == printed


@pytest.mark.parametrize("value", [math.nan, Weird(False), Weird(None), Weird([]), Weird(Falsy())])
def test_v_fails(capsys, value):
    with pytest.raises(Exception) as info:
        Drellin.v(value, True)
    assert type(info.value) is Exception and info.value.args == ("",)
    assert capsys.readouterr().out == ""


def test_v_propagates_errors():
    with pytest.raises(ZeroDivisionError):
        Drellin.v(Weird(Exploding()))
    with pytest.raises(ZeroDivisionError):
        Drellin.v(1, Exploding())


def test_v_uses_print_kept_at_import(capsys, monkeypatch):
    seen = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: seen.append(a))
    Drellin().v(1, True)
    monkeypatch.undo()
    assert seen == [] and capsys.readouterr().out == "测试通过\n"


def test_v_traceback_names_the_member():
    with pytest.raises(Exception) as info:
        Drellin.v(math.nan)
    assert "Drellin.v" in [entry.name for entry in info.traceback]


class FakeAsyncio:
    def __init__(self):
        self.calls = 0

    def new_event_loop(self):
        self.calls += 1
        raise LookupError("fake loop")


def test_globals_are_read_at_call_time(monkeypatch):
    fake = FakeAsyncio()
    monkeypatch.setattr(drellin, "asyncio", fake)
    with pytest.raises(LookupError, match="fake loop"):
        drellin.Drellin.t()
    assert fake.calls == 1
    monkeypatch.delattr(drellin, "asyncio")
    with pytest.raises(NameError, match=r"^name 'asyncio' is not defined$"):
        drellin.Drellin.t()


def test_builtins_fallback(monkeypatch):
    class View:
        form_data = [1, 2]

    copied = []

    class FakeCopy:
        @staticmethod
        def deepcopy(x):
            copied.append(x)
            return []

    monkeypatch.delattr(drellin, "copy")
    monkeypatch.setattr(builtins, "copy", FakeCopy, raising=False)
    assert drellin.Drellin.add_from_data(View()) == []
    assert copied == [[1, 2]]


@pytest.mark.parametrize(
    "breakage, error",
    [
        ("sys.modules['json'] = None", "ModuleNotFoundError: import of json halted; None in sys.modules"),
        (
            "import types; m = types.ModuleType('email.mime.text'); sys.modules['email.mime.text'] = m",
            "ImportError: cannot import name MIMEText",
        ),
    ],
)
def test_failed_import_leaves_nothing(breakage, error):
    result = run_python(
        f"""
        import importlib, sys
        saved = dict(sys.modules)
        {breakage}
        try:
            import {MODULE}
        except ImportError as e:
            print(type(e).__name__ + ": " + str(e))
        print("{MODULE}" in sys.modules)
        sys.modules.clear(); sys.modules.update(saved)
        import {MODULE} as m
        print(m.test())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [error, "False", "测试函数"]


def test_nothing_crashes_on_odd_calls():
    with pytest.raises(TypeError):
        Drellin.v(**{"v": 1, "s": 2, "q": 3})
    with pytest.raises(TypeError):
        Drellin.s_e(*range(10))
    assert Drellin.s_e(object(), "__class__", 5) is None


def test_asyncio_thread_follows_the_metaclass_of_thread():
    result = run_python(
        f"""
        import threading

        class Meta(type):
            prepared = []

            @classmethod
            def __prepare__(mcls, name, bases):
                Meta.prepared.append((name, bases))
                return {{"from_prepare": True}}

        class CustomThread(threading.Thread, metaclass=Meta):
            pass

        threading.Thread = CustomThread
        import {MODULE} as m
        cls = m.AsyncioThread
        print(type(cls) is Meta, cls.__bases__ == (CustomThread,), cls.from_prepare)
        print(Meta.prepared[-1][0], cls.__qualname__, list(vars(cls))[:4])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "True True True",
        "AsyncioThread AsyncioThread ['from_prepare', '__module__', '__init__', 'run']",
    ]


def test_function_attributes_are_writable_like_a_python_function():
    import copy
    import pickle

    fn = Drellin.v
    saved = fn.__name__, fn.__qualname__
    try:
        fn.__name__, fn.__qualname__ = "renamed", "Drellin.renamed"
        assert (fn.__name__, fn.__qualname__) == ("renamed", "Drellin.renamed")
        assert repr(fn).startswith("<function Drellin.renamed at 0x")
        for attr in ("__name__", "__qualname__"):
            with pytest.raises(TypeError, match=f"{attr} must be set to a string object"):
                setattr(fn, attr, 3)
    finally:
        fn.__name__, fn.__qualname__ = saved
    with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
        fn.__annotations__ = 5
    fn.__annotations__ = {"v": "int"}
    assert fn.__annotations__ == {"v": "int"}
    fn.__annotations__ = None
    assert fn.__annotations__ == {}
    # Shared by copies and pickled by reference, as a module-level Python function is.
    assert copy.deepcopy(fn) is fn and copy.copy(fn) is fn
    assert pickle.loads(pickle.dumps(fn)) is fn


def test_function_binds_as_a_method_outside_staticmethod():
    class Host:
        check = Drellin.__dict__["v"].__func__  # a plain class attribute, not a staticmethod

    host = Host()
    bound = host.check
    assert bound.__self__ is host and bound.__func__ is Drellin.v
    assert bound() is None  # v(host): the host equals itself
    assert Host.check is Drellin.v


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
